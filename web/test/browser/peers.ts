// The relay double and the scripted test host as child processes, for browser tests that run the module
// against a real host. CTest names the programs through VELARN_TEST_RELAY and VELARN_TEST_HOST; by hand they
// are taken from the debug build.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { createInterface } from "node:readline";
import { Changes } from "./harness";

const build = path.resolve(process.cwd(), "../build/debug/tests");
const relayProgram = process.env.VELARN_TEST_RELAY ?? path.join(build, "velarn-test-relay");
const hostProgram = process.env.VELARN_TEST_HOST ?? path.join(build, "velarn-test-host");

export type HostEvent = Record<string, unknown> & { event: string };

/** Ends a child by closing its input (it stops cleanly, so the sanitizers can check it); kills a stuck one. */
async function finish(child: ChildProcessWithoutNullStreams, what: string): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.stdin.end();
  const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
  const [code, signal] = (await exited) as [number | null, string | null];
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${what} ended with ${code ?? signal}`);
}

function start(program: string, args: string[]): ChildProcessWithoutNullStreams {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  // Sanitizer reports and usage errors belong in the test's output.
  child.stderr.on("data", (chunk: Buffer) => process.stderr.write(chunk));
  return child;
}

export class TestRelay {
  private acknowledged = 0;
  private sent = 0;
  private readonly changes = new Changes();

  private constructor(private readonly child: ChildProcessWithoutNullStreams, readonly port: number) {}

  /** `args`: --serve DIR (the built page) and --page-history, see the program. */
  static async start(args: string[] = []): Promise<TestRelay> {
    const child = start(relayProgram, args);
    const lines = createInterface({ input: child.stdout });
    let relay: TestRelay | null = null;
    return new Promise<TestRelay>((resolve, reject) => {
      child.once("exit", () => { if (relay === null) reject(new Error("the relay double did not start")); });
      lines.on("line", (line) => {
        const event = JSON.parse(line) as { port?: number; event?: string };
        if (relay === null && event.port !== undefined) resolve((relay = new TestRelay(child, event.port)));
        else if (relay !== null && (event.event === "done" || event.event === "refused")) {
          if (event.event === "refused") process.stderr.write(`the relay double refused a command: ${line}\n`);
          relay.acknowledged++;
          relay.changes.notify();
        }
      });
    });
  }

  /** One command of the program (see its usage); resolves once it holds. */
  async command(line: string): Promise<void> {
    const number = ++this.sent;
    this.child.stdin.write(`${line}\n`);
    await this.changes.until(() => this.acknowledged >= number, `the relay double's "${line}"`, 20000);
  }

  /** The relay address as a user types it. */
  get address(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  get socketAddress(): string {
    return `ws://127.0.0.1:${this.port}/ws`;
  }

  stop(): Promise<void> {
    return finish(this.child, "the relay double");
  }
}

export interface HostOptions {
  relay: TestRelay;
  stateDir: string;
  frame: string;
  receiveDir?: string;
  name?: string;
  acceptJoins?: boolean;
}

export class TestHost {
  readonly events: HostEvent[] = [];
  private readonly changes = new Changes();

  private constructor(private readonly child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on("line", (line) => {
      this.events.push(JSON.parse(line) as HostEvent);
      this.changes.notify();
    });
  }

  static start(options: HostOptions): TestHost {
    const args = ["--relay", options.relay.address, "--state", options.stateDir, "--frame", options.frame,
      "--name", options.name ?? "Browser test host"];
    if (options.receiveDir) args.push("--receive", options.receiveDir);
    if (options.acceptJoins) args.push("--accept");
    return new TestHost(start(hostProgram, args));
  }

  /** The host's latest state report. */
  get state(): HostEvent {
    for (let i = this.events.length - 1; i >= 0; i--) if (this.events[i]!.event === "state") return this.events[i]!;
    return { event: "state" };
  }

  of(kind: string, since = 0): HostEvent[] {
    return this.events.slice(since).filter((e) => e.event === kind);
  }

  /** Waits until an event at or after index `since` satisfies `match`, and returns it. */
  async next(match: (e: HostEvent) => boolean, what: string, since = 0, deadlineMs = 20000): Promise<HostEvent> {
    let found: HostEvent | undefined;
    await this.changes.until(() => (found = this.events.slice(since).find(match)) !== undefined, what, deadlineMs);
    return found!;
  }

  /** Waits for the registration and returns the device number and one-time password. */
  async registered(): Promise<{ id: string; secret: string }> {
    const state = await this.next((e) => e.event === "state" && typeof e.id === "string" && /^\d+$/.test(e.id),
      "the registration");
    return { id: state.id as string, secret: state.secret as string };
  }

  command(line: string): void {
    this.child.stdin.write(line + "\n");
  }

  stop(): Promise<void> {
    return finish(this.child, "the test host");
  }
}
