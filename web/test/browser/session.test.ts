// The built module in headless Chromium against the relay double and a real host (the scripted test host
// running the core's host session) over loopback: joining and its refusals, frames, input reaching the host's
// platform, view-only sessions, files both ways, cancel and decline, history and the connection test, and a
// relay that falls silent during a session.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import * as ScriptTexts from "../../src/script/texts";
import { launchChromium } from "./chromium";
import { callScript, openHarness, untilCallback, type HarnessWindow } from "./harness";
import { TestHost, TestRelay, type HostEvent } from "./peers";
import { harnessFiles, serveFiles } from "./static-server";

const web = process.cwd();
const frame = path.join(web, "test/browser/frame.jpg");

// The module's own texts and the relay double's, as the page shows them.
const WrongPasswordText = "The device number or password is not right.";
const DeclinedText = "The host declined the request.";
const InputNotAllowedText = "Input is not allowed now.";
const ControllingText = "Controlling the other device.";
const ViewingText = "Viewing the other device.";
const DeliveredText = "The file was delivered.";
const SavedText = "The file was received.";
const CancelledText = "The file transfer was cancelled.";
const HostCancelledText = "File transfer cancelled.";
const SignInText = "Sign in to see your devices.";
// The core's viewer session: a ping after 20 s without traffic, given up 20 s later without an answer.
const KeepAliveBoundMs = 40000;
// Moving several MiB in 4096-byte acknowledged chunks against a debug build on a busy two-core machine.
const TransferWaitMs = 120000;

async function must(page: Page, name: string, ...args: unknown[]): Promise<unknown> {
  const outcome = await callScript(page, name, ...args);
  if (!outcome.ok) throw new Error(`${name} failed: ${outcome.error}`);
  return outcome.value;
}

const digest = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");
const near = (a: unknown, b: number) => typeof a === "number" && Math.abs(a - b) < 0.02;

describe("the viewer module with a real host through the relay double", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "velarn-session-"));
  const receiveDir = path.join(dir, "received");
  let relay: TestRelay;
  let host: TestHost;
  let device: { id: string; secret: string };
  let files: Server;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  before(async () => {
    relay = await TestRelay.start();
    mkdirSync(path.join(dir, "state"), { mode: 0o700 });
    mkdirSync(receiveDir, { mode: 0o700 });
    host = TestHost.start({ relay, stateDir: path.join(dir, "state"), frame, receiveDir });
    device = await host.registered();
    const served = await serveFiles(harnessFiles(web));
    files = served.server;
    browser = await launchChromium();
    page = await openHarness(browser.context, `http://127.0.0.1:${served.port}/harness.html`);
  });

  after(async () => {
    await browser?.close();
    await new Promise<void>((resolve) => (files ? files.close(() => resolve()) : resolve()));
    await host?.stop();
    await relay?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  /** A fresh module instance, joined to the host and accepted by it; returns the host's event index. */
  async function join(control: boolean): Promise<number> {
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      h.calls.length = 0;
      return h.script.init!(h.page);
    });
    const since = host.events.length;
    await must(page, "connect", relay.socketAddress, { kind: "join", id: device.id, secret: device.secret,
      name: "Browser viewer", control, token: null });
    const request = await host.next((e) => e.event === "state" && e.requester === "Browser viewer",
      "the join request at the host", since);
    assert.equal(request.requestedControl, control);
    host.command("accept");
    await untilCallback(page, "ViewerChanged", `args[0] === ${JSON.stringify(control ? ControllingText : ViewingText)}`,
      "the session start");
    return since;
  }

  /** Leaves the session from the page and waits until the host has stopped sharing. */
  async function leave(since: number): Promise<void> {
    await must(page, "stop");
    await host.next((e) => e.event === "stop", "the host stopping the session", since);
    await host.next((e) => e.event === "state" && e.sharing === false && e.requester === null,
      "the host back to waiting", since);
  }

  async function frameDrawn(): Promise<void> {
    await page.waitForFunction(() => {
      const canvas = document.getElementById("velarn-screen") as HTMLCanvasElement;
      if (canvas.width !== 32 || canvas.height !== 16) return false;
      const [r, g, b] = canvas.getContext("2d")!.getImageData(16, 8, 1, 1).data;
      return r! > 180 && g! < 80 && b! < 80;
    }, undefined, { timeout: 20000 });
  }

  test("a wrong password is refused with the relay's text, a declined join with its own", async () => {
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      return h.script.init!(h.page);
    });
    const wrong = device.secret === "999999999999" ? "888888888888" : "999999999999";
    await must(page, "connect", relay.socketAddress, { kind: "join", id: device.id, secret: wrong,
      name: "Browser viewer", control: true, token: null });
    // The viewer is free again: the status is the relay's and nothing is under way.
    await untilCallback(page, "ViewerChanged", `args[0] === ${JSON.stringify(WrongPasswordText)} && args[4] === false`,
      "the refusal");
    assert.equal(await page.evaluate(() => document.getElementById("status")!.textContent), WrongPasswordText);

    const since = host.events.length;
    await must(page, "connect", relay.socketAddress, { kind: "join", id: device.id, secret: device.secret,
      name: "Browser viewer", control: true, token: null });
    await host.next((e) => e.event === "state" && e.requester === "Browser viewer", "the join request", since);
    host.command("deny");
    await untilCallback(page, "ViewerChanged", `args[0] === ${JSON.stringify(DeclinedText)} && args[4] === false`,
      "the host's refusal");
    await host.next((e) => e.event === "state" && e.requester === null, "the host forgetting the request", since);
    assert.equal(host.of("prepare", since).length, 0);
  });

  test("a controlled session draws frames and its pointer, wheel, key and text input reach the host", async () => {
    const since = await join(true);
    assert.deepEqual(host.of("prepare", since).map((e) => e.control), [true]);
    await frameDrawn();

    const box = (await page.locator("#velarn-screen").boundingBox())!;
    const at = (x: number, y: number) => [box.x + box.width * x, box.y + box.height * y] as const;
    const input = (action: string, match: (e: HostEvent) => boolean = () => true) =>
      host.next((e) => e.event === "input" && e.action === action && match(e), `${action} at the host`, since);

    await page.mouse.click(...at(0.25, 0.5));
    const click = await input("click");
    assert.ok(near(click.x, 0.25) && near(click.y, 0.5), JSON.stringify(click));

    await page.mouse.click(...at(0.75, 0.25), { button: "right" });
    const right = await input("rightclick");
    assert.ok(near(right.x, 0.75) && near(right.y, 0.25), JSON.stringify(right));

    await page.mouse.move(...at(0.1, 0.2));
    await page.mouse.down();
    await page.mouse.move(...at(0.6, 0.8), { steps: 5 });
    await page.mouse.up();
    const drag = await input("drag");
    assert.ok(near(drag.x, 0.1) && near(drag.y, 0.2) && near(drag.endX, 0.6) && near(drag.endY, 0.8),
      JSON.stringify(drag));

    await page.mouse.move(...at(0.5, 0.5));
    const move = await input("move", (e) => near(e.x, 0.5) && near(e.y, 0.5));
    assert.equal(move.action, "move");

    await page.mouse.wheel(0, 100);
    assert.equal((await input("scroll", (e) => (e.delta as number) > 0)).delta, 1);
    await page.mouse.wheel(0, -300);
    const up = await input("scroll", (e) => (e.delta as number) < 0);
    assert.ok(near(up.x, 0.5) && near(up.y, 0.5));
    assert.equal(up.delta, -3);

    // The canvas took the focus with the first press, so typed keys go to it.
    await page.keyboard.press("Enter");
    assert.equal((await input("key")).key, "Enter");
    await page.keyboard.press("q");
    assert.equal((await input("text", (e) => e.text === "q")).text, "q");
    await must(page, "sendKey", "Tab");
    await input("key", (e) => e.key === "Tab");
    await must(page, "typeText", "Grüße, 世界 ✓");
    await input("text", (e) => e.text === "Grüße, 世界 ✓");

    // Names outside the eleven keys never leave the page.
    const refused = await callScript(page, "sendKey", "F13");
    assert.deepEqual(refused, { ok: false, error: InputNotAllowedText });

    await leave(since);
    assert.equal(host.of("input", since).filter((e) => e.key === "F13").length, 0);
  });

  test("a view-only session draws frames but no input reaches the host", async () => {
    const since = await join(false);
    assert.deepEqual(host.of("prepare", since).map((e) => e.control), [false]);
    await frameDrawn();
    assert.deepEqual(await callScript(page, "typeText", "nope"), { ok: false, error: InputNotAllowedText });
    assert.deepEqual(await callScript(page, "sendKey", "Enter"), { ok: false, error: InputNotAllowedText });
    const box = (await page.locator("#velarn-screen").boundingBox())!;
    await page.mouse.click(box.x + 10, box.y + 10);
    await page.mouse.wheel(0, 100);
    await page.keyboard.press("Enter");
    // Leaving goes through the same socket after anything the page might have sent, so once the host has
    // stopped, every input would have arrived.
    await leave(since);
    assert.deepEqual(host.of("input", since), []);
  });

  test("files go both ways byte-identical, several MiB included", async () => {
    const since = await join(true);

    const outgoing = path.join(dir, "from-page.bin");
    const sent = randomBytes(5 * 1024 * 1024 + 123);
    writeFileSync(outgoing, sent);
    const chooser = page.waitForEvent("filechooser");
    const offering = callScript(page, "sendFile");
    await (await chooser).setFiles(outgoing);
    assert.deepEqual(await offering, { ok: true, value: undefined });
    await host.next((e) => e.event === "files" && e.pending === "from-page.bin", "the offer at the host", since);
    host.command("accept-file");
    const saved = await host.next((e) => e.event === "files" && typeof e.completed === "string",
      "the file saved at the host", since, TransferWaitMs);
    assert.equal(digest(readFileSync(saved.completed as string)), digest(sent));
    await untilCallback(page, "FilesChanged", `args[0] === ${JSON.stringify(DeliveredText)}`, "the delivery");

    const incoming = path.join(dir, "from-host.bin");
    const offered = randomBytes(3 * 1024 * 1024 + 7);
    writeFileSync(incoming, offered);
    host.command(`offer ${incoming}`);
    const pending = await untilCallback(page, "FilesChanged", "args[1] === 'from-host.bin'", "the host's offer");
    assert.equal(pending[2], offered.length);
    await must(page, "acceptFile");
    await untilCallback(page, "FilesChanged", `args[0] === ${JSON.stringify(SavedText)} && args[6] === true`,
      "the file received in the page", TransferWaitMs);
    const download = page.waitForEvent("download");
    await must(page, "downloadFile");
    const file = await download;
    assert.equal(file.suggestedFilename(), "from-host.bin");
    assert.equal(digest(readFileSync((await file.path())!)), digest(offered));

    await leave(since);
  });

  test("a transfer cancelled midway leaves nothing behind; offers can be declined on either side", async () => {
    const since = await join(true);
    const before = new Set(readdirSync(receiveDir));

    const outgoing = path.join(dir, "big.bin");
    writeFileSync(outgoing, randomBytes(16 * 1024 * 1024));
    let chooser = page.waitForEvent("filechooser");
    let offering = callScript(page, "sendFile");
    await (await chooser).setFiles(outgoing);
    assert.equal((await offering).ok, true);
    await host.next((e) => e.event === "files" && e.pending === "big.bin", "the big offer", since);
    host.command("accept-file");
    await host.next((e) => e.event === "files" && (e.transferred as number) >= 64 * 1024, "the first chunks", since);
    await must(page, "cancelFile");
    await untilCallback(page, "FilesChanged", `args[0] === ${JSON.stringify(CancelledText)} && args[3] === false`,
      "the cancel in the page");
    await host.next((e) => e.event === "files" && e.status === HostCancelledText && e.busy === false,
      "the cancel at the host", since);
    assert.deepEqual(readdirSync(receiveDir).filter((f) => !before.has(f)), []);

    // The page declines the host's offer.
    const small = path.join(dir, "small.txt");
    writeFileSync(small, "a small file\n");
    let mark = host.events.length;
    host.command(`offer ${small}`);
    await untilCallback(page, "FilesChanged", "args[1] === 'small.txt'", "the host's offer");
    await must(page, "cancelFile");
    await host.next((e) => e.event === "files" && e.status === HostCancelledText && e.busy === false,
      "the host hearing the page decline", mark);

    // The host declines the page's offer.
    mark = host.events.length;
    chooser = page.waitForEvent("filechooser");
    offering = callScript(page, "sendFile");
    await (await chooser).setFiles(small);
    assert.equal((await offering).ok, true);
    await host.next((e) => e.event === "files" && e.pending === "small.txt", "the page's offer", mark);
    host.command("cancel-file");
    await untilCallback(page, "FilesChanged", `args[0] === ${JSON.stringify(CancelledText)} && args[3] === false`,
      "the page hearing the host decline");
    assert.deepEqual(readdirSync(receiveDir).filter((f) => !before.has(f)), []);

    await leave(since);
  });

  test("full screen and the link copy use the browser's own facilities", async () => {
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      return h.script.init!(h.page);
    });
    await must(page, "fullscreen");
    assert.equal(await page.evaluate(() => document.fullscreenElement?.id ?? null), "velarn-screen");
    await must(page, "fullscreen");
    assert.equal(await page.evaluate(() => document.fullscreenElement), null);

    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.evaluate(() => history.replaceState(null, "", "harness.html?secret=1#part"));
    await must(page, "copyLink");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, new URL("/harness.html", page.url()).href);
  });

  test("history with and without devices, and the connection test", async () => {
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      return h.script.init!(h.page);
    });
    const empty = await TestRelay.start();
    try {
      const none = (await must(page, "history", empty.socketAddress, "operator-token")) as Record<string, unknown>;
      assert.equal(none.kind, "history");
      assert.deepEqual(none.devices, []);
      const refused = (await must(page, "history", empty.socketAddress, null)) as Record<string, unknown>;
      assert.deepEqual([refused.kind, refused.text], ["error", SignInText]);
    } finally {
      await empty.stop();
    }

    const listed = (await must(page, "history", relay.socketAddress, "operator-token")) as Record<string, unknown>;
    assert.equal(listed.kind, "history");
    const devices = listed.devices as Record<string, unknown>[];
    assert.equal(devices.length, 1);
    assert.deepEqual([devices[0]!.id, devices[0]!.name, devices[0]!.online], [device.id, "Browser test host", true]);

    const passed = await must(page, "testConnection", relay.address);
    assert.match(passed as string, /^The relay answered in \d+ ms\.$/);
    // The empty relay has gone, so its port refuses.
    const failed = await callScript(page, "testConnection", `http://127.0.0.1:${empty.port}/`);
    assert.deepEqual(failed, { ok: false, error: ScriptTexts.ConnectFailedText });
  });

  // Last: the relay double reads nothing more afterwards.
  test("a relay that falls silent in a started session is noticed after the keep-alive bound; the session ends as lost",
    async () => {
      await join(true);
      await frameDrawn();
      await relay.command("stop-reading");
      const silentAt = Date.now();
      // One more message from the page, so that its own connection stops being read as well: no frame reaches
      // the page any more, and no ping would be answered.
      await must(page, "sendKey", "Tab");
      const ended = await untilCallback(page, "ViewerChanged", "args[4] === false", "the session's end",
        3 * KeepAliveBoundMs);
      const after = Date.now() - silentAt;
      const lost = ScriptTexts.RelaySilentText;
      assert.deepEqual(ended.slice(0, 3), [lost, false, false]);
      // Frames already on their way may arrive just after the relay fell silent.
      assert.ok(after >= KeepAliveBoundMs - 2000, `ended ${after} ms after the relay fell silent`);
      assert.equal(await page.textContent("#status"), lost);
      assert.deepEqual(await callScript(page, "sendKey", "Tab"), { ok: false, error: InputNotAllowedText });
    });
});
