import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { drawnArea, fractionIn, type Area } from "../../src/script/picture";
import * as T from "../../src/script/texts";
import { controlling, GoodJoin, harness, joined, settle, until } from "./support";
import { ToolbarId } from "../../src/shared/script-contract";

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

describe("the picture inside the surface", () => {
  const box: Area = { left: 10, top: 20, width: 200, height: 100 };
  // A square picture in a wide box leaves bars left and right; a wide one in a tall box, above and below.
  const areas: [string, number, number, string, Area][] = [
    ["square, contain", 50, 50, "contain", { left: 60, top: 20, width: 100, height: 100 }],
    ["wide, contain", 400, 100, "contain", { left: 10, top: 45, width: 200, height: 50 }],
    ["square, fill", 50, 50, "fill", box],
    ["square, no fit given", 50, 50, "", box],
    ["square, none", 50, 50, "none", { left: 85, top: 45, width: 50, height: 50 }],
    ["small square, scale-down", 50, 50, "scale-down", { left: 85, top: 45, width: 50, height: 50 }],
    ["large square, scale-down", 500, 500, "scale-down", { left: 60, top: 20, width: 100, height: 100 }],
    ["square, cover", 50, 50, "cover", { left: 10, top: -30, width: 200, height: 200 }],
    ["no picture yet", 0, 0, "contain", box],
  ];
  for (const [what, width, height, fit, expected] of areas) {
    test(`is drawn where CSS draws it: ${what}`, () => assert.deepEqual(drawnArea(box, width, height, fit), expected));
  }

  test("a point's fraction: its edges included, outside none or the nearest edge", () => {
    const area = { left: 60, top: 20, width: 100, height: 100 };
    assert.deepEqual(fractionIn(area, 60, 20, false), { x: 0, y: 0 });
    assert.deepEqual(fractionIn(area, 160, 120, false), { x: 1, y: 1 });
    assert.deepEqual(fractionIn(area, 85.5, 70, false), { x: 0.255, y: 0.5 });
    assert.equal(fractionIn(area, 59.9, 70, false), null);
    assert.equal(fractionIn(area, 110, 120.1, false), null);
    assert.deepEqual(fractionIn(area, 30, 200, true), { x: 0, y: 1 });
  });
});

describe("pointer actions on a letterboxed surface", () => {
  /** Controlling, with a square picture fitted into the 200x100 box at (10, 20): bars of 50 left and right. */
  async function letterboxed() {
    const h = harness();
    const socket = await controlling(h);
    h.canvas.width = 100;
    h.canvas.height = 100;
    h.canvas.style.objectFit = "contain";
    return { h, socket, inputs: () => socket.messages.slice(1) };
  }
  function pointer(h: ReturnType<typeof harness>, type: string, x: number, y: number, button = 0) {
    h.canvas.dispatchEvent(new h.window.PointerEvent(type, { clientX: x, clientY: y, button, bubbles: true }) as never);
  }
  /** A context-menu or wheel event as browsers make them: whole pixels; whether the page may handle it. */
  function mouse(h: ReturnType<typeof harness>, type: "contextmenu" | "wheel", x: number, y: number): boolean {
    const ev = type === "wheel"
      ? new h.window.WheelEvent("wheel", { deltaY: 100, cancelable: true, bubbles: true })
      : new h.window.MouseEvent("contextmenu", { cancelable: true, bubbles: true });
    Object.defineProperties(ev, { clientX: { value: Math.round(x) }, clientY: { value: Math.round(y) } });
    return h.canvas.dispatchEvent(ev as never);
  }

  test("over the bars nothing is sent, and the page keeps its own right click and scrolling", async () => {
    const { h, inputs } = await letterboxed();
    for (const [x, y] of [[30, 70], [185, 30], [59, 119]] as const) {
      pointer(h, "pointermove", x, y);
      pointer(h, "pointerdown", x, y);
      pointer(h, "pointerup", x, y);
      assert.equal(mouse(h, "contextmenu", x, y), true, "the browser's own menu");
      assert.equal(mouse(h, "wheel", x, y), true, "the page scrolls");
    }
    await settle();
    assert.deepEqual(inputs(), []);
  });

  test("on the picture every action maps against the picture, not the box", async () => {
    const { h, inputs } = await letterboxed();
    pointer(h, "pointermove", 85, 45);
    pointer(h, "pointerdown", 60, 20);
    pointer(h, "pointerup", 60, 20);
    pointer(h, "pointerdown", 160, 120, 2);
    assert.equal(mouse(h, "contextmenu", 160, 120), false);
    pointer(h, "pointerup", 160, 120, 2);
    pointer(h, "pointermove", 110, 70);
    assert.equal(mouse(h, "wheel", 110, 70), false);
    // Pressed on the picture and let go over a bar: the drag ends on the picture's edge.
    pointer(h, "pointerdown", 85, 95);
    pointer(h, "pointerup", 200, 95);
    assert.deepEqual(inputs().map((m) => [m.action, m.x, m.y, ...(m.action === "drag" ? [m.endX, m.endY] : [])]), [
      ["move", 0.25, 0.25],
      ["click", 0, 0],
      ["rightclick", 1, 1],
      ["move", 0.5, 0.5],
      ["scroll", 0.5, 0.5],
      ["drag", 0.25, 0.75, 1, 0.75],
    ]);
  });

  test("a right click and a wheel take the fractions of the pointer event at the same spot", async () => {
    const { h, inputs } = await letterboxed();
    pointer(h, "pointerdown", 60.4, 45.6, 2);
    mouse(h, "contextmenu", 60.4, 45.6);
    pointer(h, "pointermove", 159.6, 100.4);
    mouse(h, "wheel", 159.6, 100.4);
    // Elsewhere than the latest pointer event: the event's own whole pixels.
    mouse(h, "wheel", 110, 70);
    const at = inputs().filter((m) => m.action !== "move").map((m) => [m.action, m.x, m.y]);
    const expected = [["rightclick", 0.004, 0.256], ["scroll", 0.996, 0.804], ["scroll", 0.5, 0.5]];
    assert.equal(at.length, expected.length);
    at.forEach(([action, x, y], i) => {
      const [a, ex, ey] = expected[i]!;
      assert.equal(action, a);
      assert.ok(Math.abs((x as number) - (ex as number)) < 1e-9 && Math.abs((y as number) - (ey as number)) < 1e-9,
        `${action} at ${x}, ${y}`);
    });
  });

  test("a key the remote screen took goes no further; one it did not take reaches the page", async () => {
    const { h } = await letterboxed();
    const reached: string[] = [];
    h.window.document.body.addEventListener("keydown", (ev) => reached.push((ev as unknown as KeyboardEvent).key));
    const key = (k: string, more: object = {}) => h.canvas.dispatchEvent(
      new h.window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...more }) as never);
    key("Escape");
    key("a");
    key("F5");
    key("c", { ctrlKey: true });
    assert.deepEqual(reached, ["F5", "c"]);
  });

  // Every key the host needs stays the host's (Tab, Escape among them); Ctrl, Alt and Shift held together is
  // the one way back to the page, whichever of them comes last, and sends nothing.
  test("Ctrl, Alt and Shift together take the keyboard from the screen to the viewer's toolbar, sending nothing",
    async () => {
      for (const [last, held] of [["Shift", { ctrlKey: true, altKey: true }], ["Control", { altKey: true, shiftKey: true }],
        ["Alt", { ctrlKey: true, shiftKey: true }], ["Meta", { ctrlKey: true, shiftKey: true }]] as const) {
        const h = harness();
        const socket = await controlling(h);
        const doc = h.window.document;
        doc.body.insertAdjacentHTML("afterbegin",
          `<div id="${ToolbarId}"><button disabled>gone</button><button>Full screen</button></div>`);
        const reached: string[] = [];
        doc.body.addEventListener("keydown", (ev) => reached.push((ev as unknown as KeyboardEvent).key));
        h.canvas.focus();
        const key = (k: string, more: object = {}) => h.canvas.dispatchEvent(
          new h.window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...more }) as never);
        key("Tab");
        key("Escape");
        const sent = socket.sent.length;
        const ev = new h.window.KeyboardEvent("keydown", { key: last, bubbles: true, cancelable: true, ...held,
          ...{ [last === "Control" ? "ctrlKey" : last === "Shift" ? "shiftKey" : "altKey"]: true } });
        h.canvas.dispatchEvent(ev as never);
        assert.equal(ev.defaultPrevented, true, last);
        assert.equal(socket.sent.length, sent, `${last}: nothing reached the host`);
        assert.equal(doc.activeElement?.textContent, "Full screen", last);
        assert.deepEqual(socket.messages.slice(-2).map((m) => m.key), ["Tab", "Escape"], last);
        assert.deepEqual(reached, [], `${last}: the page around the screen heard nothing`);
      }
      // Two of the three, or the three with another key, are not the way out.
      const h = harness();
      await controlling(h);
      h.window.document.body.insertAdjacentHTML("afterbegin", `<div id="${ToolbarId}"><button>Full screen</button></div>`);
      h.canvas.focus();
      for (const more of [{ key: "Shift", ctrlKey: true, shiftKey: true }, { key: "Alt", altKey: true, shiftKey: true },
        { key: "A", ctrlKey: true, altKey: true, shiftKey: true }]) {
        h.canvas.dispatchEvent(new h.window.KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...more }) as never);
        assert.equal(h.window.document.activeElement, h.canvas, JSON.stringify(more));
      }
    });
});
