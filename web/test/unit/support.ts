// Fakes at the module's seams: the relay socket, the page reference, the frame decoder and the file picker.
import { afterEach } from "node:test";
import { Window } from "happy-dom";
import type { DecodedFrame, ScriptEnvironment, SocketLike } from "../../src/script/environment";
import { WorkspaceScript } from "../../src/script/workspace";
import type { Message } from "../../src/shared/message";
import { ScreenSurfaceId } from "../../src/shared/script-contract";

export class FakeSocket implements SocketLike {
  readyState = 0;
  binaryType = "";
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code?: number }) => void) | null = null;
  sent: string[] = [];
  closedWith: number | undefined | null = null;

  constructor(readonly url: string) {}

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(data: string | ArrayBuffer | object): void {
    this.onmessage?.({ data: typeof data === "object" && !(data instanceof ArrayBuffer) ? JSON.stringify(data) : data });
  }
  send(data: string): void {
    if (this.readyState !== 1) throw new Error("socket not open");
    this.sent.push(data);
  }
  close(code?: number): void {
    if (this.closedWith === null) this.closedWith = code;
    this.readyState = 3;
  }
  /** The socket closes: with a close code, dropped without a closing handshake (1006), or after an error. */
  drop(failed = false, code = 1006): void {
    this.readyState = 3;
    if (failed) this.onerror?.({});
    this.onclose?.({ code });
  }
  get messages(): Message[] {
    return this.sent.map((s) => JSON.parse(s) as Message);
  }
  last(): Message {
    return this.messages[this.messages.length - 1]!;
  }
}

export interface PageCall {
  name: string;
  args: unknown[];
}

export class FakePage {
  calls: PageCall[] = [];
  invokeMethodAsync(name: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ name, args });
    return Promise.resolve(null);
  }
  last(name: string): unknown[] | undefined {
    for (let i = this.calls.length - 1; i >= 0; i--) if (this.calls[i]!.name === name) return this.calls[i]!.args;
    return undefined;
  }
  /** The last ViewerChanged as named values. */
  viewer() {
    const a = this.last("ViewerChanged");
    if (!a) return undefined;
    return { status: a[0] as string, connected: a[1] as boolean, control: a[2] as boolean, name: a[3] as string,
      active: a[4] as boolean };
  }
  files() {
    const a = this.last("FilesChanged");
    if (!a) return undefined;
    return { status: a[0] as string, offerName: a[1] as string, offerSize: a[2] as number, busy: a[3] as boolean,
      done: a[4] as number, total: a[5] as number, ready: a[6] as boolean };
  }
}

/** Waits for a condition without sleeping: yields to the event loop until it holds or the deadline passes. */
export async function until(condition: () => boolean, what = "condition", deadlineMs = 3000): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

export interface Harness {
  window: Window;
  script: WorkspaceScript;
  page: FakePage;
  sockets: FakeSocket[];
  socket(): FakeSocket;
  drawn: number;
  picked: File | null;
  copied: string[];
  canvas: HTMLCanvasElement;
  /** How often the surface was scrolled into view. */
  scrolled: number;
}

export interface HarnessOptions {
  timeoutMs?: number;
  decodeFails?: boolean;
  /** The keep-alive interval and time-out, each (long unless a test looks at silence). */
  keepAliveMs?: number;
}

// Harnesses still in use. A session a test leaves started keeps its keep-alive watch pending, which would hold
// the test file's process open for the whole bound: each is ended once its test is over.
const live = new Set<Harness>();
afterEach(async () => {
  const ending = [...live];
  live.clear();
  for (const h of ending) await h.script.dispose();
});

export function harness(options: HarnessOptions = {}): Harness {
  const window = new Window({ url: "https://relay.example/workspace?secret=1#x" });
  const document = window.document as unknown as Document;
  document.body.innerHTML = `<canvas id="${ScreenSurfaceId}"></canvas>`;
  const canvas = document.getElementById(ScreenSurfaceId) as HTMLCanvasElement;
  placeSurface(canvas, { left: 10, top: 20, width: 200, height: 100 });
  const h = {
    window, page: new FakePage(), sockets: [] as FakeSocket[], drawn: 0, picked: null as File | null,
    copied: [] as string[], canvas, scrolled: 0,
  } as Harness;
  canvas.scrollIntoView = () => { h.scrolled++; };
  const env: ScriptEnvironment = {
    openSocket: (url) => {
      const s = new FakeSocket(url);
      h.sockets.push(s);
      return s;
    },
    document,
    decodeFrame: async (): Promise<DecodedFrame> => {
      if (options.decodeFails) throw new Error("not a JPEG");
      return { width: 4, height: 2 };
    },
    drawFrame: () => { h.drawn++; },
    pickFile: async () => h.picked,
    copyText: async (text) => { h.copied.push(text); },
    pageAddress: () => window.location.origin + window.location.pathname,
    wideScreen: () => true,
    now: () => Date.now(),
    timeoutMs: options.timeoutMs ?? 2000,
    moveIntervalMs: 0,
    keepAliveIntervalMs: options.keepAliveMs ?? 60000,
    keepAliveTimeoutMs: options.keepAliveMs ?? 60000,
  };
  h.script = new WorkspaceScript(env);
  live.add(h);
  h.script.init(h.page);
  h.socket = () => h.sockets[h.sockets.length - 1]!;
  return h;
}

/** Puts the surface's box at a place in the viewport (the test DOM lays nothing out). */
export function placeSurface(canvas: HTMLCanvasElement, box: { left: number; top: number; width: number;
  height: number }): void {
  const rect = { ...box, x: box.left, y: box.top, right: box.left + box.width, bottom: box.top + box.height };
  canvas.getBoundingClientRect = () => rect as DOMRect;
}

export const RelayAddress = "ws://127.0.0.1:9/ws";
export const GoodJoin = { kind: "join", id: "123456789", secret: "correct-horse", name: "Helper", control: true };

/** Connects, lets the socket open, and returns once the join was sent. */
export async function joined(h: Harness, join: object = GoodJoin): Promise<FakeSocket> {
  const pending = h.script.connect(RelayAddress, join);
  await until(() => h.sockets.length > 0, "socket");
  h.socket().open();
  await pending;
  return h.socket();
}

/** Joined, started with control granted, and one frame seen: input is allowed from here. */
export async function controlling(h: Harness): Promise<FakeSocket> {
  const socket = await joined(h);
  socket.receive({ kind: "started", control: true, details: null });
  socket.receive(new Uint8Array([0xff, 0xd8, 0xff]).buffer);
  await until(() => h.drawn > 0, "first frame");
  return socket;
}
