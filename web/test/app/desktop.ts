// The application as whole-program tests drive it, inside the private desktop session that CTest starts for
// each test file (tests/support/desktop-session.sh): the relay double, the real program started directly or
// by WebKitWebDriver, its processes, its status item on the session bus, and the page's own bridge channel.
import { execFile, spawn, type ChildProcess, type ChildProcessByStdio } from "node:child_process";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";
import type { Readable, Writable } from "node:stream";
import { promisify } from "node:util";
import WebSocket from "ws";
import { Changes } from "../browser/harness";

const build = path.resolve(process.cwd(), "../build/debug");
export const AppProgram = process.env.VELARN_APP ?? path.join(build, "bin/velarn");
const relayProgram = process.env.VELARN_TEST_RELAY ?? path.join(build, "tests/velarn-test-relay");
const closeProgram = process.env.VELARN_TEST_CLOSE ?? path.join(build, "tests/velarn-test-close");

/** A generous bound for what a loaded two-core machine does in seconds. */
export const Deadline = 90_000;

/** The sanitizers of the debug build, quiet about what the toolkit keeps until exit. */
export function programEnvironment(): NodeJS.ProcessEnv {
  return { ...process.env, ASAN_OPTIONS: "detect_leaks=0", UBSAN_OPTIONS: "print_stacktrace=1" };
}

export const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

type Falsy = null | undefined | false | "" | 0;

/** Polls `condition` (which may be async) until it gives a truthy value, which it returns; bounded. */
export async function eventually<T>(condition: () => T | Promise<T>, what: string,
  deadlineMs = Deadline): Promise<Exclude<T, Falsy>> {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const value = await condition();
    if (value) return value as Exclude<T, Falsy>;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await pause(50);
  }
}

export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** The relay double with the device numbers (and their one-time passwords) it handed out as they come; the
 * program's commands (see tests/support/relay/test_relay_main.cc) wait for its acknowledgement. */
export class Relay {
  readonly registrations: string[] = [];
  readonly passwords = new Map<string, string>();
  private acknowledged = 0;
  private sent = 0;
  private readonly changes = new Changes();

  private constructor(private readonly child: ChildProcessByStdio<Writable, Readable, null>, readonly port: number) {}

  static async start(args: string[] = []): Promise<Relay> {
    const child = spawn(relayProgram, args, { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    let relay: Relay | null = null;
    const started = new Promise<Relay>((resolve, reject) => {
      child.once("exit", () => reject(new Error("the relay double did not start")));
      lines.on("line", (line) => {
        const event = JSON.parse(line) as { port?: number; event?: string; device?: string; password?: string };
        if (relay === null && event.port !== undefined) resolve((relay = new Relay(child, event.port)));
        else if (relay !== null && event.event === "registered" && event.device) {
          relay.registrations.push(event.device);
          relay.passwords.set(event.device, event.password ?? "");
          relay.changes.notify();
        } else if (relay !== null && (event.event === "done" || event.event === "refused")) {
          if (event.event === "refused") process.stderr.write(`relay double refused a command: ${line}\n`);
          relay.acknowledged++;
          relay.changes.notify();
        }
      });
    });
    return started;
  }

  get address(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  /** Waits until `count` hosts registered; the latest device number. */
  async registered(count = 1): Promise<string> {
    await this.changes.until(() => this.registrations.length >= count, `${count} registrations`, Deadline);
    return this.registrations[this.registrations.length - 1]!;
  }

  /** One command of the program; resolves once it holds. */
  async command(line: string): Promise<void> {
    const number = ++this.sent;
    this.child.stdin.write(`${line}\n`);
    await this.changes.until(() => this.acknowledged >= number, `the relay double's "${line.slice(0, 40)}"`, Deadline);
  }

  /** Whether the relay holds `device`'s host connection now (its history, as an operator sees it). */
  async online(device: string): Promise<boolean> {
    const socket = new WebSocket(`ws://127.0.0.1:${this.port}/ws`);
    await once(socket, "open");
    socket.send(JSON.stringify({ kind: "history", token: "operator" }));
    const [data] = (await once(socket, "message")) as [Buffer];
    socket.close();
    const reply = JSON.parse(data.toString()) as { devices?: { id: string; online: boolean }[] };
    return reply.devices?.some((d) => d.id === device && d.online) ?? false;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = once(this.child, "exit");
    this.child.stdin.end();
    await exited;
  }
}

/** A process's descendants, nearest first. */
export function descendants(pid: number): number[] {
  const found: number[] = [];
  const visit = (parent: number) => {
    let tasks: string[] = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {
      return;
    }
    for (const task of tasks) {
      let children = "";
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, "utf8");
      } catch {
        continue;
      }
      for (const child of children.split(" ").filter(Boolean).map(Number)) {
        found.push(child);
        visit(child);
      }
    }
  };
  visit(pid);
  return found;
}

export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/\) Z /.test(stat);  // a zombie has ended
  } catch {
    return false;
  }
}

export function commandName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

/** The page's web processes under `pid`. */
export function webProcesses(pid: number): number[] {
  return descendants(pid).filter((child) => commandName(child).startsWith("WebKitWebProces"));
}

/** The program started directly, as a user starts it. */
export class App {
  stderr = "";
  readonly exited: Promise<number | null>;

  private constructor(private readonly child: ChildProcess) {
    child.stderr?.on("data", (chunk: Buffer) => {
      this.stderr += chunk.toString();
      process.stderr.write(chunk);
    });
    this.exited = once(child, "exit").then(([code]) => code as number | null);
  }

  /** `environment` changes the program's environment: a value replaces, undefined removes. */
  static start(relay: Relay, args: string[] = [], program = AppProgram,
    environment: Record<string, string | undefined> = {}): App {
    const env = { ...programEnvironment(), ...environment };
    for (const [name, value] of Object.entries(environment)) if (value === undefined) delete env[name];
    const child = spawn(program, ["--relay", relay.address, ...args], { stdio: ["ignore", "ignore", "pipe"], env });
    return new App(child);
  }

  get pid(): number {
    return this.child.pid!;
  }

  signal(name: NodeJS.Signals): void {
    this.child.kill(name);
  }

  /** Waits for the exit: its code, or "running" when it has not ended by the deadline. */
  async exit(deadlineMs = Deadline): Promise<number | null | "running"> {
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<"running">((resolve) => (timer = setTimeout(() => resolve("running"), deadlineMs)));
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Ends it however it is (for the clean-up of a failed test). */
  async kill(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGKILL");
    await this.exited;
  }
}

const run = promisify(execFile);

/** Asks the window manager to close window `id`, as a taskbar or the window's close button does. */
export async function closeWindow(id: string): Promise<void> {
  await run(closeProgram, [id]);
}

export async function gdbus(...args: string[]): Promise<string> {
  const { stdout } = await run("gdbus", args);
  return stdout;
}

/** The unique bus name of process `pid`, when it has one. */
export async function busNameOf(pid: number): Promise<string | null> {
  const names = (await gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames")).match(/':[0-9.]+'/g) ?? [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    try {
      const owner = await gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name);
      if (owner.match(/uint32 (\d+)/)?.[1] === String(pid)) return name;
    } catch {
      // The name left meanwhile.
    }
  }
  return null;
}

export const TrayPath = "/org/ayatana/NotificationItem/velarn";

/** The status item's menu: label and id of each item. */
export async function trayMenu(name: string): Promise<{ id: number; label: string }[]> {
  const layout = await gdbus("call", "--session", "--dest", name, "--object-path", `${TrayPath}/Menu`, "--method",
    "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']");
  return [...layout.matchAll(/\((\d+), \{'label': <'([^']*)'>\}/g)].map((m) => ({ id: Number(m[1]), label: m[2]! }));
}

export async function clickTrayItem(name: string, id: number): Promise<void> {
  await gdbus("call", "--session", "--dest", name, "--object-path", `${TrayPath}/Menu`, "--method",
    "com.canonical.dbusmenu.Event", "--", String(id), "clicked", "<''>", "0");
}

export async function trayTitle(name: string): Promise<string> {
  const reply = await gdbus("call", "--session", "--dest", name, "--object-path", TrayPath, "--method",
    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title");
  return reply.match(/<'(.*)'>/)?.[1] ?? "";
}

/** The program started by WebKitWebDriver, whose session drives its window's page. */
/** The member that names a web element in the driver's answers, and the driver's code of the Enter key. */
const WebElementKey = "element-6066-11e4-a52e-4f735466cecf";
export const EnterKey = "\uE007";

export class Driven {
  private constructor(private readonly driver: ChildProcess, private readonly base: string,
    private readonly session: string) {}

  static async start(relay: Relay, args: string[] = [], program = AppProgram): Promise<Driven> {
    const port = await freePort();
    // VELARN_DRIVER_STDERR=1 shows what the driver and the program print (a sanitizer's report among it);
    // otherwise its last lines are kept for a start that fails.
    const inherit = Boolean(process.env.VELARN_DRIVER_STDERR);
    const driver = spawn("WebKitWebDriver", [`--port=${port}`],
      { stdio: ["ignore", "ignore", inherit ? "inherit" : "pipe"], env: programEnvironment() });
    let told = "";
    driver.stderr?.on("data", (chunk: Buffer) => { told = (told + chunk.toString()).slice(-4096); });
    const base = `http://127.0.0.1:${port}`;
    try {
      await eventually(() => fetch(`${base}/status`).then((r) => r.ok, () => false), "the web driver");
      const created = await request(base, "POST", "/session", { capabilities: { alwaysMatch: {
        "webkitgtk:browserOptions": { binary: program, args: ["--automation", "--relay", relay.address, ...args] } } } },
      Deadline);
      const session = (created as { sessionId: string }).sessionId;
      return new Driven(driver, base, session);
    } catch (error) {
      // Left running, the driver and its program would hold this test process until its time-out.
      for (const pid of descendants(driver.pid!)) process.kill(pid, "SIGKILL");
      // A driver that already ended (by a signal too) sends no more "exit" to wait for.
      if (driver.exitCode === null && driver.signalCode === null) {
        driver.kill("SIGKILL");
        await once(driver, "exit");
      }
      throw new Error(`the program did not start under the web driver: ${String(error)}\n${told}`);
    }
  }

  private command(method: string, path: string, body?: unknown): Promise<unknown> {
    return request(this.base, method, `/session/${this.session}${path}`, body);
  }

  navigate(url: string): Promise<unknown> {
    return this.command("POST", "/url", { url });
  }
  async url(): Promise<string> {
    return (await this.command("GET", "/url")) as string;
  }
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.command("POST", "/execute/sync", { script, args }) as Promise<T>;
  }
  rect(): Promise<{ width: number; height: number }> {
    return this.command("GET", "/window/rect") as Promise<{ width: number; height: number }>;
  }
  setRect(width: number, height: number): Promise<{ width: number; height: number }> {
    return this.command("POST", "/window/rect", { width, height }) as Promise<{ width: number; height: number }>;
  }
  windowHandles(): Promise<string[]> {
    return this.command("GET", "/window/handles") as Promise<string[]>;
  }
  /** The web element at `selector` (a CSS selector), as the driver names it. */
  async element(selector: string): Promise<string> {
    const found = await this.command("POST", "/element", { using: "css selector", value: selector });
    return (found as Record<string, string>)[WebElementKey]!;
  }
  /** The driver's click at the element's middle: the web view's own pointer events. */
  async click(element: string): Promise<void> {
    await this.command("POST", `/element/${element}/click`, {});
  }
  /** The driver's keys into the element, which it focuses first: the web view's own key events. */
  async sendKeys(element: string, text: string): Promise<void> {
    await this.command("POST", `/element/${element}/value`, { text });
  }

  /** The page's text, once it holds `text`. */
  async pageText(text: string): Promise<string> {
    return eventually(async () => {
      const body = await this.execute<string>("return document.body ? document.body.innerText : ''");
      return body.includes(text) ? body : "";
    }, `the page to show ${text}`);
  }

  /** Sends `message` (any value) over the page's own bridge channel and gives back the reply as sent. */
  post(message: unknown): Promise<unknown> {
    return this.command("POST", "/execute/async", {
      script: `const done = arguments[1];
        window.webkit.messageHandlers.velarn.postMessage(arguments[0]).then(
          (reply) => done(typeof reply === "string" ? JSON.parse(reply) : { raw: String(reply) }),
          (error) => done({ rejected: String(error) }));`,
      args: [message],
    });
  }

  private next = 1000;
  /** One call of the bridge protocol from the page. */
  call(method: string, ...args: unknown[]): Promise<BridgeReply> {
    return this.post(JSON.stringify({ id: this.next++, method, args })) as Promise<BridgeReply>;
  }

  /** The program's process (the driver's child). */
  appPid(): number {
    const pid = descendants(this.driver.pid!).find((child) => commandName(child) === "velarn");
    if (pid === undefined) throw new Error("the program is not running");
    return pid;
  }

  /** Ends the session and the program (in order: the termination signal), and waits until it is gone. */
  async close(): Promise<void> {
    let pid: number | null = null;
    try {
      pid = this.appPid();
    } catch {
      // Already gone.
    }
    if (pid !== null) process.kill(pid, "SIGTERM");
    if (pid !== null) await eventually(() => !alive(pid!), "the program to end");
    try {
      await this.command("DELETE", "");
    } catch {
      // The session ended with its program.
    }
    this.driver.kill("SIGTERM");
    if (this.driver.exitCode === null) await once(this.driver, "exit");
  }
}

export interface BridgeReply {
  id: number | null;
  ok: boolean;
  result?: unknown;
  error?: { kind: string; message: string };
}

async function request(base: string, method: string, path: string, body?: unknown,
  limitMs?: number): Promise<unknown> {
  const response = await fetch(base + path, { method, headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: limitMs === undefined ? undefined : AbortSignal.timeout(limitMs) });
  const answer = (await response.json()) as { value: unknown };
  const value = answer.value as { error?: string; message?: string } | null;
  if (!response.ok) throw new Error(`${method} ${path}: ${value?.error ?? response.status} ${value?.message ?? ""}`);
  return answer.value;
}
