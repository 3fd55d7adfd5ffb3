// Fakes at the workspace page's seams: the script module (every call recorded, each answer scriptable, held
// answers released by the test), the host session, the poll's clock and the page's render turns. `mount`
// renders the page into a happy-dom document and drives it one turn at a time.
import { Window } from "happy-dom";
import { render } from "preact";
import { ScriptFunctions, type PageReference } from "../../src/shared/script-contract";
import { AgentError, type Agent, type AgentErrorKind, type AgentState } from "../../src/shared/pages/agent";
import { Home, type HomeProps } from "../../src/shared/pages/home";
import { idleAgent } from "../../src/shared/pages/idle-agent";
import type { Clock } from "../../src/shared/pages/periodic-timer";

export interface ModuleCall {
  name: string;
  args: unknown[];
}

/** A function's answer: a value, a failure, or a hold that the test releases. */
export type Answer = (...args: unknown[]) => unknown;

export class Held<T = unknown> {
  readonly promise: Promise<T>;
  resolve!: (value: T) => void;
  reject!: (error: unknown) => void;
  constructor() {
    this.promise = new Promise<T>((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}

export class FakeModule {
  readonly calls: ModuleCall[] = [];
  page: PageReference | null = null;
  private readonly answers = new Map<string, Answer>();

  constructor() {
    this.answer(ScriptFunctions.init, (page) => { this.page = page as PageReference; });
    this.answer(ScriptFunctions.sidebarState, () => true);
    this.answer(ScriptFunctions.history, () => ({ kind: ScriptFunctions.history, devices: [] }));
    this.answer(ScriptFunctions.test, () => "The relay answered in 3 ms.");
  }

  answer(name: string, answer: Answer): this {
    this.answers.set(name, answer);
    return this;
  }

  /** Makes `name` fail with `message`. */
  fail(name: string, message: string): this {
    return this.answer(name, () => { throw new Error(message); });
  }

  /** Holds the next calls of `name` until the test settles them. */
  hold(name: string): Held[] {
    const held: Held[] = [];
    this.answer(name, () => {
      const h = new Held();
      held.push(h);
      return h.promise;
    });
    return held;
  }

  get exports(): Record<string, unknown> {
    const exports: Record<string, unknown> = {};
    for (const name of Object.values(ScriptFunctions)) {
      exports[name] = (...args: unknown[]) => {
        this.calls.push({ name, args });
        const answer = this.answers.get(name);
        return answer ? answer(...args) : undefined;
      };
    }
    return exports;
  }

  of(name: string): unknown[][] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  /** The module calls one of the page's callbacks. */
  callback(name: string, ...args: unknown[]): Promise<unknown> {
    return this.page!.invokeMethodAsync(name, ...args);
  }
}

/** Records calls with their arguments and answers each as the test scripted it; a call without an answer
 * fails as one that the test did not expect. Answers settle as promises, as the bridge's do. */
export class Recorder {
  readonly calls: ModuleCall[] = [];
  private readonly answers = new Map<string, Answer>();

  answer(name: string, answer: Answer): this {
    this.answers.set(name, answer);
    return this;
  }

  /** Makes `name` fail as the bridge reports a failure of the program: `kind` and `message`. */
  fail(name: string, kind: AgentErrorKind, message: string): this {
    return this.answer(name, () => Promise.reject(new AgentError(kind, message)));
  }

  /** Holds the next calls of `name` until the test settles them. */
  hold(name: string): Held[] {
    const held: Held[] = [];
    this.answer(name, () => {
      const h = new Held();
      held.push(h);
      return h.promise;
    });
    return held;
  }

  of(name: string): unknown[][] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  protected record<T>(name: string, args: unknown[]): Promise<T> {
    this.calls.push({ name, args });
    const answer = this.answers.get(name);
    if (answer === undefined) return Promise.reject(new AgentError("Bridge", `${name} is not part of these tests`));
    try {
      return Promise.resolve(answer(...args) as T);
    } catch (error) {
      return Promise.reject(error);
    }
  }
}

/** The host session's seam. */
export class FakeAgent extends Recorder implements Agent {
  state: AgentState;
  private listeners = new Set<() => void>();

  constructor(changes: Partial<AgentState> = {}) {
    super();
    this.state = { ...idleAgent().state, ...changes };
  }

  get subscribers(): number {
    return this.listeners.size;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  change(changes: Partial<AgentState>): void {
    this.state = { ...this.state, ...changes };
    for (const listener of [...this.listeners]) listener();
  }

  connect = (...a: unknown[]) => this.record<void>("connect", a);
  disconnect = (...a: unknown[]) => this.record<void>("disconnect", a);
  decide = (...a: unknown[]) => this.record<void>("decide", a);
  end = (...a: unknown[]) => this.record<void>("end", a);
  setPassword = (...a: unknown[]) => this.record<void>("setPassword", a);
  webDeviceLink = (...a: unknown[]) => this.record<string>("webDeviceLink", a);
  cancelFile = (...a: unknown[]) => this.record<void>("cancelFile", a);
  signIn = (...a: unknown[]) => this.record<string>("signIn", a);
  signOut = (...a: unknown[]) => this.record<void>("signOut", a);
}

/** The application's six callbacks, as the page's parameters; no sign-in is remembered unless scripted. */
export class FakeShell extends Recorder {
  constructor() {
    super();
    this.answer("LoadSavedLogin", () => null);
  }

  get props(): Partial<HomeProps> {
    return {
      LoadSavedLogin: (relay) => this.record("LoadSavedLogin", [relay]),
      SaveLogin: (relay, credentials) => this.record("SaveLogin", [relay, credentials]),
      SendHostFile: () => this.record("SendHostFile", []),
      ReceiveHostFile: (offer) => this.record("ReceiveHostFile", [offer]),
      OpenReceivedFile: (path) => this.record("OpenReceivedFile", [path]),
      OpenDevicePanel: (link) => this.record("OpenDevicePanel", [link]),
    };
  }
}

export class ManualClock implements Clock {
  now = 0;
  private timers = new Map<number, { at: number; work: () => void }>();
  private next = 1;

  setTimeout(work: () => void, ms: number): unknown {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, work });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  get pending(): number {
    return this.timers.size;
  }

  /** Moves time on, running every timer that falls due, in order. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let first: [number, { at: number; work: () => void }] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!first || entry[1].at < first[1].at)) first = entry;
      if (!first) break;
      this.timers.delete(first[0]);
      this.now = first[1].at;
      first[1].work();
    }
    this.now = end;
  }
}

export interface Mounted {
  window: Window;
  document: Document;
  root: HTMLElement;
  home: Home;
  module: FakeModule;
  agent: FakeAgent;
  clock: ManualClock;
  /** Lets the page's queued turns (its work and its renders) run. */
  settle(): Promise<void>;
  $(selector: string): HTMLElement;
  $$(selector: string): HTMLElement[];
  /** The button whose text is `text` (the first one). */
  button(text: string): HTMLButtonElement;
  click(element: Element): Promise<void>;
  /** Types into an input: an input event per call, and a change event when `commit`. */
  type(input: HTMLInputElement, value: string, commit?: boolean): Promise<void>;
  unmount(): Promise<void>;
}

export interface MountOptions extends Partial<HomeProps> {
  module?: FakeModule;
  agent?: FakeAgent;
  /** The page's own address (browser mode takes its relay from it). */
  address?: string;
  /** The import fails with this message. */
  importFails?: string;
  /** The import waits for this. */
  importGate?: Promise<unknown>;
  /** Settle before returning (the first render runs to its end). */
  started?: boolean;
  /** Whether the window has the wide layout, as the page follows it. */
  layout?: MediaQueryList;
}

export async function mount(options: MountOptions = {}): Promise<Mounted> {
  const { module = new FakeModule(), agent = new FakeAgent(), address = "http://127.0.0.1:8080/", importFails,
    importGate, started = true, layout = null, ...props } = options;
  const window = new Window({ url: address });
  const document = window.document as unknown as Document;
  Object.assign(globalThis, { document });
  const root = document.createElement("div");
  document.body.append(root);
  const clock = new ManualClock();
  let home: Home | null = null;
  // Components take no instance refs, so the test's own subclass hands the page over.
  class MountedHome extends Home {
    constructor(p: HomeProps) {
      super(p);
      home = this;
    }
  }
  render(
    <MountedHome Agent={agent} {...props}
      Environment={{
        importScript: async () => {
          await importGate;
          if (importFails !== undefined) throw new Error(importFails);
          return module.exports;
        },
        baseAddress: () => address,
        clock,
        post: (work) => setImmediate(work),
        wideLayout: () => layout,
      }} />,
    root,
  );
  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
  };
  const m: Mounted = {
    window, document, root, home: home!, module, agent, clock, settle,
    $: (selector) => {
      const found = root.ownerDocument.querySelector(selector) as HTMLElement | null;
      if (!found) throw new Error(`no element ${selector}`);
      return found;
    },
    $$: (selector) => [...root.ownerDocument.querySelectorAll(selector)] as HTMLElement[],
    button: (text) => {
      const found = [...root.ownerDocument.querySelectorAll("button")].find((b) => b.textContent!.trim() === text);
      if (!found) throw new Error(`no button "${text}"`);
      return found as HTMLButtonElement;
    },
    click: async (element) => {
      (element as HTMLElement).click();
      await settle();
    },
    type: async (input, value, commit = false) => {
      input.value = value;
      input.dispatchEvent(new window.Event("input", { bubbles: true }) as unknown as Event);
      if (commit) input.dispatchEvent(new window.Event("change", { bubbles: true }) as unknown as Event);
      await settle();
    },
    unmount: async () => {
      render(null, root);
      await settle();
      await home!.disposal;
    },
  };
  if (started) await settle();
  return m;
}

export const HistoryKind = ScriptFunctions.history;

/** The window's wide layout as the page follows it: the test narrows and widens it. */
export class FakeLayout extends EventTarget {
  matches = true;
  listeners = 0;

  override addEventListener(...args: Parameters<EventTarget["addEventListener"]>): void {
    this.listeners++;
    super.addEventListener(...args);
  }

  override removeEventListener(...args: Parameters<EventTarget["removeEventListener"]>): void {
    this.listeners--;
    super.removeEventListener(...args);
  }

  set(wide: boolean): void {
    this.matches = wide;
    this.dispatchEvent(Object.assign(new Event("change"), { matches: wide }));
  }

  get query(): MediaQueryList {
    return this as unknown as MediaQueryList;
  }
}

export function device(id: string, name: string, online: boolean, more: Record<string, unknown> = {}) {
  return { id, name, online, platform: "Linux", lastConnected: "2024-05-06T07:08:09Z", details: null,
    version: "1.0.0", backgroundService: true, updateStatus: null, ...more };
}
