// The page's icon in headless Chromium, with the page as the relay double serves it (dist/): the page
// declares its icon, so a load asks for no /favicon.ico, and the declared icon loads under the page's
// content security policy. The browser fetches a tab's icon itself, past the page's own requests, so the
// requests are recorded by a pass-through in front of the relay.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer, request, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { connect } from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium } from "./chromium";
import { TestRelay } from "./peers";

const web = process.cwd();
const waitMs = 30000;
const iconPath = "/org.velarn.Velarn.svg";

/** Passes every request and WebSocket on to `port` and records the paths asked for. */
async function recordingFront(port: number): Promise<{ server: Server; port: number; paths: string[] }> {
  const paths: string[] = [];
  const server = createServer((req, res) => {
    paths.push(new URL(req.url ?? "/", "http://front").pathname);
    const upstream = request({ host: "127.0.0.1", port, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      });
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  server.on("upgrade", (req, socket, head) => {
    const upstream = connect(port, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(`${lines.join("\r\n")}\r\n\r\n`);
      upstream.write(head);
      socket.pipe(upstream).pipe(socket);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, port: (server.address() as AddressInfo).port, paths };
}

describe("the page's icon", () => {
  let relay: TestRelay;
  let front: Awaited<ReturnType<typeof recordingFront>>;
  let browser: Awaited<ReturnType<typeof launchChromium>>;

  before(async () => {
    relay = await TestRelay.start(["--serve", path.join(web, "dist")]);
    front = await recordingFront(relay.port);
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    front?.server.closeAllConnections();
    front?.server.close();
    await relay?.stop();
  });

  test("a load asks for the declared icon and no /favicon.ico, and the icon loads", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(waitMs);
    const refused: string[] = [];
    page.on("console", (message) => {
      if (message.type() === "error" && message.text().includes("Content Security Policy")) refused.push(message.text());
    });
    await page.goto(`http://127.0.0.1:${front.port}/`);
    // The browser asks for the tab's icon once the page has loaded: the declared one, never the default.
    const asked = () => front.paths.filter((p) => p === iconPath || p === "/favicon.ico");
    const until = Date.now() + waitMs;
    while (asked().length === 0 && Date.now() < until) await page.waitForTimeout(50);
    assert.deepEqual(asked(), [iconPath], front.paths.join(" "));

    const declared = await page.locator('link[rel="icon"]').getAttribute("href");
    assert.equal(new URL(declared!, page.url()).pathname, iconPath);
    // Drawn as an image under the page's own policy, as the browser draws the tab's icon.
    const size = await page.evaluate(async (href) => {
      const image = new Image();
      image.src = href;
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    }, declared!);
    assert.deepEqual(size, [128, 128]);
    const served = await page.request.get(new URL(iconPath, page.url()).href);
    assert.equal(served.headers()["content-type"], "image/svg+xml");
    assert.deepEqual(await served.body(), readFileSync(path.join(web, "src/shared/org.velarn.Velarn.svg")));
    await page.close();
    assert.deepEqual(front.paths.filter((p) => p === "/favicon.ico"), []);
    assert.deepEqual(refused, []);
  });
});
