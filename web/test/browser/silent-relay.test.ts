// The built module in headless Chromium, joined to a real host through the relay double, when the relay goes
// silent in the middle of a started session: it reads nothing more from either side, so no frame reaches the
// page and no ping would be answered. The page ends the session with the core's viewer session's bound.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import * as T from "../../src/script/texts";
import { launchChromium } from "./chromium";
import { callScript, openHarness, untilCallback, type HarnessWindow } from "./harness";
import { TestHost, TestRelay } from "./peers";
import { harnessFiles, serveFiles } from "./static-server";

const web = process.cwd();
// The core's viewer session: a ping after 20 s without traffic, given up 20 s later without an answer.
const BoundMs = 40000;

describe("a relay that goes silent during a session", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "velarn-silent-"));
  let relay: TestRelay;
  let host: TestHost;
  let files: Server;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  before(async () => {
    relay = await TestRelay.start();
    mkdirSync(path.join(dir, "state"), { mode: 0o700 });
    host = TestHost.start({ relay, stateDir: path.join(dir, "state"), frame: path.join(web, "test/browser/frame.jpg"),
      acceptJoins: true });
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

  test("is noticed after the keep-alive interval and time-out, and the session ends as lost", async () => {
    const device = await host.registered();
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      return h.script.init!(h.page);
    });
    const joined = await callScript(page, "connect", relay.socketAddress, { kind: "join", id: device.id,
      secret: device.secret, name: "Browser viewer", control: true, token: null });
    assert.deepEqual(joined, { ok: true, value: undefined });
    await untilCallback(page, "ViewerChanged", `args[0] === ${JSON.stringify(T.ControllingText)}`, "the session start");
    await page.waitForFunction(() => (document.getElementById("velarn-screen") as HTMLCanvasElement).width > 1);

    await relay.command("stop-reading");
    const silentAt = Date.now();
    // One more message from the page, so the page's own connection stops being read as well.
    assert.deepEqual(await callScript(page, "sendKey", "Tab"), { ok: true, value: undefined });
    const ended = await untilCallback(page, "ViewerChanged", "args[4] === false", "the session's end", 3 * BoundMs);
    const after = Date.now() - silentAt;
    assert.deepEqual(ended.slice(0, 3), [T.ErrorPrefixText + T.ConnectionLostText, false, false]);
    // Frames already on their way may arrive just after the relay fell silent.
    assert.ok(after >= BoundMs - 2000, `ended ${after} ms after the relay fell silent`);
    assert.equal(await page.textContent("#status"), T.ErrorPrefixText + T.ConnectionLostText);
    assert.deepEqual(await callScript(page, "sendKey", "Tab"), { ok: false, error: T.InputNotAllowedText });
  });
});
