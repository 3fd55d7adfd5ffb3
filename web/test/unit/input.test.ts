import assert from "node:assert/strict";
import { describe, test } from "node:test";
import * as T from "../../src/script/texts";
import { controlling, GoodJoin, harness, joined, settle, until } from "./support";

describe("input from the page's calls", () => {
  test("is refused before started, before the first frame, and in a view-only session", async () => {
    const h = harness();
    const socket = await joined(h);
    assert.throws(() => h.script.sendKey("Enter"), { message: T.InputNotAllowedText });
    socket.receive({ kind: "started", control: true });
    await until(() => h.page.viewer()?.control === true);
    assert.throws(() => h.script.typeText("a"), { message: T.InputNotAllowedText });

    const viewOnly = harness();
    const s2 = await joined(viewOnly, { ...GoodJoin, control: false });
    s2.receive({ kind: "started", control: true });
    s2.receive(new Uint8Array([1]).buffer);
    await until(() => viewOnly.drawn === 1);
    assert.throws(() => viewOnly.script.sendKey("Enter"), { message: T.InputNotAllowedText });
    assert.equal(socket.sent.length, 1);
    assert.equal(s2.sent.length, 1);
  });

  const keys: [string, boolean][] = [
    ["Enter", true], ["Backspace", true], ["ArrowLeft", true], ["Escape", true],
    ["enter", false], ["ENTER", false], [" Enter", false], ["Esc", false], ["F1", false], ["", false],
  ];
  for (const [key, sent] of keys) {
    test(`key "${key}" is ${sent ? "sent" : "refused"}`, async () => {
      const h = harness();
      const socket = await controlling(h);
      if (sent) {
        h.script.sendKey(key);
        assert.deepEqual([socket.last().kind, socket.last().action, socket.last().key], ["input", "key", key]);
      } else {
        assert.throws(() => h.script.sendKey(key), { message: T.InputNotAllowedText });
        assert.equal(socket.last().kind, "join");
      }
    });
  }

  const texts: [string, string, boolean][] = [
    ["one character", "a", true],
    ["500 code units", "x".repeat(500), true],
    ["250 characters outside the BMP", "😀".repeat(250), true],
    ["501 code units", "x".repeat(501), false],
    ["251 characters outside the BMP", "😀".repeat(251), false],
    ["the empty text", "", false],
  ];
  for (const [what, text, sent] of texts) {
    test(`text of ${what} is ${sent ? "sent" : "refused"}`, async () => {
      const h = harness();
      const socket = await controlling(h);
      if (sent) {
        h.script.typeText(text);
        assert.equal(socket.last().text, text);
      } else {
        assert.throws(() => h.script.typeText(text), { message: T.InputNotAllowedText });
      }
    });
  }

  test("after the session ends input is refused again", async () => {
    const h = harness();
    const socket = await controlling(h);
    socket.receive({ kind: "ended" });
    await until(() => h.page.viewer()?.active === false);
    assert.throws(() => h.script.sendKey("Enter"), { message: T.InputNotAllowedText });
  });
});

describe("input from the screen surface", () => {
  function pointer(h: ReturnType<typeof harness>, type: string, x: number, y: number, button = 0) {
    const Ctor = h.window.PointerEvent;
    h.canvas.dispatchEvent(new Ctor(type, { clientX: x, clientY: y, button, bubbles: true }) as unknown as Event);
  }

  test("pointer events before control send nothing", async () => {
    const h = harness();
    const socket = await joined(h);
    pointer(h, "pointermove", 50, 50);
    pointer(h, "pointerdown", 50, 50);
    pointer(h, "pointerup", 50, 50);
    await settle();
    assert.equal(socket.sent.length, 1);
  });

  test("a press and release in place clicks at the fraction of the surface", async () => {
    const h = harness();
    const socket = await controlling(h);
    pointer(h, "pointerdown", 110, 70);
    pointer(h, "pointerup", 111, 70);
    const m = socket.last();
    assert.deepEqual([m.action, m.x, m.y], ["click", 0.5, 0.5]);
  });

  test("a press moved over the edge drags, with the end clamped into the surface", async () => {
    const h = harness();
    const socket = await controlling(h);
    pointer(h, "pointerdown", 10, 20);
    pointer(h, "pointerup", 500, -40);
    const m = socket.last();
    assert.deepEqual([m.action, m.x, m.y, m.endX, m.endY], ["drag", 0, 0, 1, 0]);
  });

  test("moves, right clicks and keys typed on the surface", async () => {
    const h = harness();
    const socket = await controlling(h);
    pointer(h, "pointermove", 60, 45);
    assert.deepEqual([socket.last().action, socket.last().x, socket.last().y], ["move", 0.25, 0.25]);
    h.canvas.dispatchEvent(new h.window.MouseEvent("contextmenu", { clientX: 210, clientY: 120, cancelable: true }) as unknown as Event);
    assert.deepEqual([socket.last().action, socket.last().x, socket.last().y], ["rightclick", 1, 1]);
    h.canvas.dispatchEvent(new h.window.KeyboardEvent("keydown", { key: "Tab", cancelable: true }) as unknown as Event);
    assert.deepEqual([socket.last().action, socket.last().key], ["key", "Tab"]);
    h.canvas.dispatchEvent(new h.window.KeyboardEvent("keydown", { key: "é", cancelable: true }) as unknown as Event);
    assert.deepEqual([socket.last().action, socket.last().text], ["text", "é"]);
    const before = socket.sent.length;
    h.canvas.dispatchEvent(new h.window.KeyboardEvent("keydown", { key: "F5", cancelable: true }) as unknown as Event);
    h.canvas.dispatchEvent(new h.window.KeyboardEvent("keydown", { key: "c", ctrlKey: true }) as unknown as Event);
    assert.equal(socket.sent.length, before);
  });

  const wheels: [number, number, number][] = [
    [100, 0, 1], [-100, 0, -1], [30, 0, 1], [2000, 0, 5], [-2000, 0, -5], [3, 1, 3], [-9, 1, -5],
  ];
  for (const [deltaY, mode, delta] of wheels) {
    test(`a wheel of ${deltaY} (${mode ? "lines" : "pixels"}) scrolls by ${delta}`, async () => {
      const h = harness();
      const socket = await controlling(h);
      const wheel = new h.window.WheelEvent("wheel", { deltaY, deltaMode: mode, cancelable: true });
      // The test DOM's wheel events carry no pointer position; a browser's do.
      Object.defineProperties(wheel, { clientX: { value: 10 }, clientY: { value: 20 } });
      h.canvas.dispatchEvent(wheel as unknown as Event);
      assert.deepEqual([socket.last().action, socket.last().delta], ["scroll", delta]);
    });
  }
});
