// The built module in headless Chromium against a scripted relay on loopback: it joins, refuses input
// before the session starts, draws a frame into the page's surface, sends input after it, and shows remote
// markup as text.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { launchChromium } from "./chromium";
import { openHarness, type HarnessWindow } from "./harness";
import { ScriptedRelay } from "./scripted-relay";
import { harnessFiles } from "./static-server";

const web = process.cwd();
const frame = readFileSync(path.join(web, "test/browser/frame.jpg"));
const hostile = '<img src=x onerror="window.pwned=1"><b>bold</b>';

describe("the viewer module in Chromium", () => {
  let relay: ScriptedRelay;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  before(async () => {
    relay = await ScriptedRelay.start(harnessFiles(web));
    browser = await launchChromium();
    page = await openHarness(browser.context, `http://127.0.0.1:${relay.port}/harness.html`);
  });

  after(async () => {
    await browser?.close();
    await relay?.stop();
  });

  test("joins, refuses input before started, draws a frame, then sends input; remote markup stays text", async () => {
    const address = `ws://127.0.0.1:${relay.port}/ws`;
    await page.evaluate(async (address) => {
      const { script, page } = (window as unknown as HarnessWindow).harness;
      await script.init!(page);
      await script.connect!(address, { kind: "join", id: "123456789", secret: "correct-horse", name: "Helper",
        control: true, token: null });
    }, address);
    await relay.until(() => relay.received.length === 1, "join");
    assert.deepEqual([relay.received[0]!.kind, relay.received[0]!.id, relay.received[0]!.token],
      ["join", "123456789", null]);

    const refused = await page.evaluate(async () => {
      try {
        await (window as unknown as HarnessWindow).harness.script.sendKey!("Enter");
        return "sent";
      } catch (error) {
        return (error as Error).message;
      }
    });
    assert.match(refused, /not allowed/);

    relay.send({ kind: "status", text: hostile });
    await page.waitForFunction((t) => document.getElementById("status")!.textContent === t, hostile);

    relay.send({ kind: "started", control: true, details: { localAddresses: hostile, macAddresses: "m", user: "u",
      publicAddress: "p" } });
    await page.waitForFunction(() => document.getElementById("details")!.textContent!.includes("<img"));
    relay.sendFrame(frame);
    await page.waitForFunction(() => {
      const canvas = document.getElementById("velarn-screen") as HTMLCanvasElement;
      if (canvas.width !== 32 || canvas.height !== 16) return false;
      const [r, g, b] = canvas.getContext("2d")!.getImageData(16, 8, 1, 1).data;
      return r! > 180 && g! < 80 && b! < 80;
    });

    assert.equal(await page.evaluate(() => document.querySelectorAll("img, b").length), 0);
    assert.equal(await page.evaluate(() => (window as unknown as HarnessWindow).pwned), undefined);

    await page.evaluate(() => (window as unknown as HarnessWindow).harness.script.sendKey!("Enter"));
    await relay.until(() => relay.received.length === 2, "key input");
    assert.deepEqual([relay.received[1]!.kind, relay.received[1]!.action, relay.received[1]!.key],
      ["input", "key", "Enter"]);

    const box = (await page.locator("#velarn-screen").boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await relay.until(() => relay.received.some((m) => m.action === "click"), "click");
    const click = relay.received.find((m) => m.action === "click")!;
    assert.ok(Math.abs((click.x as number) - 0.25) < 0.02 && Math.abs((click.y as number) - 0.5) < 0.02,
      JSON.stringify(click));

    relay.send({ kind: "ended", text: "Host <i>left</i>" });
    await page.waitForFunction(() => document.getElementById("status")!.textContent === "Host <i>left</i>");
    await page.evaluate(() => (window as unknown as HarnessWindow).harness.script.dispose!());
  });
});
