// A viewer in headless Chromium joins the real program hosting this desktop session's screen: the join
// request reaches the program's page, its answer goes back over the page's own bridge channel naming the
// request as shown, and the viewer draws frames of the Xvfb screen.
import assert from "node:assert/strict";
import type { Server } from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import type { BrowserContext, Page } from "playwright-core";
import { launchChromium } from "../browser/chromium";
import { callScript, openHarness, type HarnessWindow } from "../browser/harness";
import { serveFiles } from "../browser/static-server";
import { Deadline, Driven, Relay, eventually } from "./desktop";

const web = process.cwd();
const assets = process.env.VELARN_APP_ASSETS ?? path.resolve(web, "../build/debug/src/app/assets");
// The session's Xvfb screen (tests/support/desktop-session.sh).
const Screen = { width: 1280, height: 1024 };

interface HostState {
  secret: string | null;
  requester: string | null;
  requestId: string | null;
  sharing: boolean;
}

describe("a viewer joining the program", { timeout: 4 * Deadline }, () => {
  let relay: Relay;
  let app: Driven;
  let browser: { context: BrowserContext; close(): Promise<void> };
  let files: Server;
  let page: Page;

  before(async () => {
    relay = await Relay.start();
    app = await Driven.start(relay);
    await app.navigate("velarn://app/");
    const served = await serveFiles({
      "/harness.html": path.join(web, "test/browser/harness.html"),
      "/dist/workspace-script.js": path.join(assets, "workspace-script.js"),
    });
    files = served.server;
    browser = await launchChromium();
    page = await openHarness(browser.context, `http://127.0.0.1:${served.port}/harness.html`);
  });
  after(async () => {
    await browser?.close();
    files?.close();
    await app?.close();
    await relay?.stop();
  });

  async function hostState(): Promise<HostState> {
    const welcome = await app.call("init");
    return (welcome.result as { state: HostState }).state;
  }

  it("is asked for, accepted from the page and sees the screen", async () => {
    const device = await relay.registered();
    const { secret } = await eventually(async () => {
      const state = await hostState();
      return state.secret && state.secret !== "---------" ? state : null;
    }, "the device password");
    await page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      return h.script.init!(h.page);
    });
    const connected = await callScript(page, "connect", `ws://127.0.0.1:${relay.port}/ws`,
      { kind: "join", id: device, secret, name: "Chromium viewer", control: true, token: null });
    assert.equal(connected.ok, true, JSON.stringify(connected));

    const request = await eventually(async () => {
      const state = await hostState();
      return state.requester === "Chromium viewer" && state.requestId ? state : null;
    }, "the join request at the program");
    const answer = await app.call("decide", true, request.requestId, true);
    assert.equal(answer.ok, true, JSON.stringify(answer));

    await page.waitForFunction(([width, height]) => {
      const canvas = document.getElementById("velarn-screen") as HTMLCanvasElement;
      return canvas.width === width && canvas.height === height;
    }, [Screen.width, Screen.height], { timeout: Deadline });
    await eventually(async () => (await hostState()).sharing, "the program sharing its screen");
    assert.equal((await callScript(page, "stop")).ok, true);
    await eventually(async () => !(await hostState()).sharing, "the program back to waiting");
  });
});
