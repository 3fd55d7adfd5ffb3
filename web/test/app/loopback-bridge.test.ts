// The application's page in headless Chromium against the loopback bridge program, which hosts the real core
// and answers exactly as the application does: only the page's own origin holding the run's secret may open
// the bridge, the shell's callbacks reach what the test answers in place of a person, and the native page's
// whole scenario (native-page.ts) runs against it: hosting, join requests, the fixed password, files both
// ways, the device's page, and the operator's sign-in across a restart.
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
import { NativeScenario, Viewer, type PageDriver, type ShellAnswers } from "./native-page";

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

  /** One command; resolves once the program has acted on it. */
  async command(line: string): Promise<void> {
    const since = this.events.length;
    this.child.stdin.write(`${line}\n`);
    await this.next("done", since);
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

/** The test in place of the person at the dialogs, and the bridge's reports of what it would launch or show. */
function shellOf(bridge: () => LoopbackBridge): ShellAnswers {
  return {
    mark: () => bridge().events.length,
    pick: async (file, since) => {
      await bridge().next("pick", since);
      await bridge().command(`pick ${file}`);
    },
    save: async (target, since) => {
      const asked = await bridge().next("save", since);
      await bridge().command(`save ${target}`);
      return asked.name as string;
    },
    launched: async (since) => (await bridge().next("open-link", since)).uri as string,
    launches: (since) => bridge().events.slice(since).filter((e) => e.event === "open-link").length,
    shown: async (file, since) => assert.equal((await bridge().next("reveal", since)).path, file),
    launcherFails: (fails) => bridge().command(fails ? "launcher-fails" : "launcher-works"),
  };
}

describe("the page over the loopback bridge", { timeout: 12 * Deadline }, () => {
  let relay: Relay;
  let bridge: LoopbackBridge;
  let browser: { context: BrowserContext; close(): Promise<void> };
  let page: Page;
  let viewer: Viewer;
  let scenario: NativeScenario;
  let next = 1;
  const driver: PageDriver = {
    run: (fn, ...args) => page.evaluate(`(${fn.toString()})(...${JSON.stringify(args)})`),
    // A person's click reaches a disabled button too (and does nothing there): no wait for it to be enabled.
    clickOn: (selector) => page.locator(selector).click({ force: true }),
    typeInto: (selector, text) => page.locator(selector).pressSequentially(text),
    pressEnter: (selector) => page.locator(selector).press("Enter"),
  };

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
    viewer = await Viewer.open(browser.context);
    scenario = new NativeScenario({
      relay, page: driver, viewer, shell: shellOf(() => bridge),
      restart: async () => {
        await bridge.stop();
        bridge = await LoopbackBridge.start(relay);
        await page.goto(bridge.page);
      },
      hostState: async () => JSON.stringify((await call("init")).result),
    });
  });
  after(async () => {
    await viewer?.close();
    await browser?.close();
    await bridge?.stop();
    await relay?.stop();
    scenario?.dispose();
  });

  it("shows the page, which registers this desktop's host session with its number and password", async () => {
    await scenario.registers(1);
    assert.ok(!page.url().includes(bridge.secret), "the secret stays out of the address");
    await bridge.next("status-bar", 0);
  });

  it("keeps the main column beside the sidebar with a fault line shown, at 1180x760 and the 900x620 minimum; " +
    "the skip link takes the focus to the heading", async () => {
    const size = page.viewportSize();
    for (const [width, height] of [[1180, 760], [900, 620]] as const) {
      await page.setViewportSize({ width, height });
      await scenario.frame(`${width}x${height}`);
    }
    if (size !== null) await page.setViewportSize(size);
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
    await bridge.command("pick-cancel");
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

  it("asks for a viewer using the fixed password, which it declines; the fixed password is cleared", async () => {
    await scenario.fixedPasswordAndDecline();
    await scenario.clearFixedPassword();
  });

  it("accepts a viewer, which sees the screen; a second request leaves that session running", async () => {
    await scenario.acceptAndSecondRequest();
  });

  it("sends and receives files from the host's panel, shows the received one and declines an offer", async () => {
    await scenario.filesBothWays();
  });

  it("stops the session from the host", async () => {
    await scenario.stopFromHost();
  });

  it("opens the device's page through the launcher, and shows every refusal as text, opening nothing", async () => {
    await scenario.deviceLink();
  });

  it("signs in: bad replies and a wrong password store nothing, the right one is remembered", async () => {
    await scenario.signInRemembered();
  });

  it("signs in again from the keyring after a restart, and signing out forgets it", async () => {
    await scenario.signedInAgainThenOut();
  });
});
