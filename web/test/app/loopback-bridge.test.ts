// The application's page in headless Chromium against the loopback bridge program, which hosts the real core
// and answers exactly as the application does: the page registers this desktop's host session, only the
// page's own origin holding the run's secret may open the bridge, and the shell's callbacks reach what the
// test answers in place of a person.
import assert from "node:assert/strict";
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import type { BrowserContext, Page } from "playwright-core";
import NodeSocket from "ws";
import { launchChromium } from "../browser/chromium";
import { Changes } from "../browser/harness";
import { Deadline, Relay, programEnvironment, type BridgeReply } from "./desktop";

const bridgeProgram = process.env.VELARN_TEST_BRIDGE ?? path.resolve("../build/debug/bin/velarn-test-bridge");

class LoopbackBridge {
  readonly events: Record<string, unknown>[] = [];
  private readonly changes = new Changes();

  private constructor(private readonly child: ChildProcessWithoutNullStreams, readonly port: number,
    readonly page: string) {
    createInterface({ input: child.stdout }).on("line", (line) => {
      this.events.push(JSON.parse(line) as Record<string, unknown>);
      this.changes.notify();
    });
  }

  static async start(relay: Relay): Promise<LoopbackBridge> {
    const child = spawn(bridgeProgram, ["--relay", relay.address], { env: programEnvironment() });
    child.stderr.on("data", (chunk: Buffer) => process.stderr.write(chunk));
    const lines = createInterface({ input: child.stdout });
    const [first] = (await once(lines, "line")) as [string];
    lines.close();
    const { port, page } = JSON.parse(first) as { port: number; page: string };
    return new LoopbackBridge(child, port, page);
  }

  get secret(): string {
    return new URLSearchParams(new URL(this.page).hash.slice(1)).get("bridge")!;
  }

  command(line: string): void {
    this.child.stdin.write(`${line}\n`);
  }

  async next(event: string, since: number): Promise<Record<string, unknown>> {
    const found = () => this.events.slice(since).find((e) => e.event === event);
    await this.changes.until(() => found() !== undefined, `the event ${event}`, Deadline);
    return found()!;
  }

  async stop(): Promise<void> {
    const exited = once(this.child, "exit");
    this.child.stdin.end();
    const [code] = (await exited) as [number];
    assert.equal(code, 0);
  }
}

/** Opens a bridge socket from `origin` (or none) with `secret`; the HTTP status of a refusal, or "open". */
async function openFrom(port: number, secret: string, origin: string | null): Promise<number | "open"> {
  const headers: Record<string, string> = origin === null ? {} : { Origin: origin };
  const socket = new NodeSocket(`ws://127.0.0.1:${port}/bridge?secret=${secret}`, { headers });
  const outcome = await Promise.race([
    once(socket, "open").then(() => "open" as const),
    once(socket, "unexpected-response").then(([, response]) => (response as { statusCode: number }).statusCode),
  ]);
  socket.terminate();
  return outcome;
}

describe("the page over the loopback bridge", { timeout: 4 * Deadline }, () => {
  let relay: Relay;
  let bridge: LoopbackBridge;
  let browser: { context: BrowserContext; close(): Promise<void> };
  let page: Page;
  let next = 1;

  /** One call of the bridge protocol from the page's origin, on a socket of its own. */
  function call(method: string, ...args: unknown[]): Promise<BridgeReply> {
    return send(JSON.stringify({ id: next++, method, args }));
  }
  function send(message: string): Promise<BridgeReply> {
    return page.evaluate(async ([address, text]) => {
      const socket = new WebSocket(address);
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = reject;
      });
      const reply = new Promise<string>((resolve) => {
        socket.onmessage = (event) => {
          const data = JSON.parse(event.data as string) as { event?: string };
          if (data.event === undefined) resolve(event.data as string);
        };
      });
      socket.send(text);
      const answer = JSON.parse(await reply) as BridgeReply;
      socket.close();
      return answer;
    }, [`ws://127.0.0.1:${bridge.port}/bridge?secret=${bridge.secret}`, message] as const);
  }

  before(async () => {
    relay = await Relay.start();
    bridge = await LoopbackBridge.start(relay);
    browser = await launchChromium();
    page = await browser.context.newPage();
    await page.goto(bridge.page);
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    await relay?.stop();
  });

  it("shows the page, which registers this desktop's host session", async () => {
    const device = await relay.registered();
    await page.waitForFunction((text) => document.body.innerText.includes(text), device, { timeout: Deadline });
    assert.ok(!page.url().includes(bridge.secret), "the secret stays out of the address");
    await bridge.next("status-bar", 0);
  });

  it("opens the bridge only to its own page holding the run's secret", async () => {
    const own = `http://127.0.0.1:${bridge.port}`;
    assert.equal(await openFrom(bridge.port, bridge.secret, own), "open");
    assert.equal(await openFrom(bridge.port, "0".repeat(48), own), 403);
    assert.equal(await openFrom(bridge.port, bridge.secret, "http://127.0.0.1:1"), 403);
    assert.equal(await openFrom(bridge.port, bridge.secret, "null"), 403);
    assert.equal(await openFrom(bridge.port, bridge.secret, null), 403);
  });

  it("refuses malformed calls and serves the shell's callbacks", async () => {
    assert.equal((await send("not json")).error?.kind, "Bridge");
    assert.equal((await call("relayUri", 5)).error?.kind, "Bridge");

    let since = bridge.events.length;
    const picking = call("sendHostFile");
    await bridge.next("pick", since);
    bridge.command("pick-cancel");
    assert.deepEqual(await picking, { id: next - 1, ok: true, result: null });

    since = bridge.events.length;
    assert.equal((await call("openDevicePanel", "file:///etc/passwd")).error?.kind, "InvalidArgument");
    assert.equal((await call("openDevicePanel", "https://relay.example/device")).ok, true);
    const opened = await bridge.next("open-link", since);
    assert.equal(opened.uri, "https://relay.example/device");
    assert.equal(bridge.events.slice(since).filter((e) => e.event === "open-link").length, 1);

    // The keyring of this session, through the status plug-in.
    const credentials = { username: "operator", password: "secret" };
    assert.equal((await call("saveLogin", relay.address, credentials)).ok, true);
    assert.deepEqual((await call("loadSavedLogin", relay.address)).result, credentials);
    assert.equal((await call("saveLogin", relay.address, null)).ok, true);
    assert.equal((await call("loadSavedLogin", relay.address)).result, null);
  });
});
