// The workspace page's Agent and the application's shell callbacks: every operation is a call over the bridge
// to the real host session or the application's shell, and the host session's state arrives as events.
import { AgentError, type Agent, type AgentState, type HostTransferState, type LoginCredentials } from "../../shared/pages";
import { messageObject, readBridgeMessage, type DeviceDetails, type Message } from "../../shared/message";
import type { BridgeClient } from "./bridge-client";

export const BadStateText = "The application sent a state the page does not know.";

/** What the program answers to the page's first call. */
export interface Welcome {
  machineName: string;
  initialServer: string;
  state: AgentState;
  sequence: number;
}

type Record = { [member: string]: unknown };

function isRecord(value: unknown): value is Record {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  if (typeof value !== "string") throw new AgentError("Bridge", BadStateText);
  return value;
}
function textOrNull(value: unknown): string | null {
  return value === null ? null : text(value);
}
function bool(value: unknown): boolean {
  if (typeof value !== "boolean") throw new AgentError("Bridge", BadStateText);
  return value;
}
function count(value: unknown): number {
  if (typeof value !== "number" || !Number.isSafeInteger(value)) throw new AgentError("Bridge", BadStateText);
  return value;
}

function details(value: unknown): DeviceDetails | null {
  if (value === null) return null;
  if (!isRecord(value)) throw new AgentError("Bridge", BadStateText);
  return {
    localAddresses: textOrNull(value.localAddresses),
    macAddresses: textOrNull(value.macAddresses),
    user: textOrNull(value.user),
    publicAddress: textOrNull(value.publicAddress),
  };
}

function files(value: unknown): HostTransferState | null {
  if (value === null) return null;
  if (!isRecord(value)) throw new AgentError("Bridge", BadStateText);
  return {
    status: text(value.status),
    busy: bool(value.busy),
    transferred: count(value.transferred),
    total: count(value.total),
    pending: value.pending === null ? null : readBridgeMessage(value.pending),
    completedPath: textOrNull(value.completedPath),
  };
}

/** Reads one state of the program, with its sequence number. Throws AgentError("Bridge") when malformed. */
export function readState(value: unknown): { state: AgentState; sequence: number } {
  if (!isRecord(value)) throw new AgentError("Bridge", BadStateText);
  const state: AgentState = {
    canHost: bool(value.canHost),
    canControl: bool(value.canControl),
    description: text(value.description),
    connectionEnabled: bool(value.connectionEnabled),
    connected: bool(value.connected),
    status: text(value.status),
    error: textOrNull(value.error),
    deviceId: textOrNull(value.deviceId),
    secret: textOrNull(value.secret),
    requester: textOrNull(value.requester),
    requestId: textOrNull(value.requestId),
    requestedControl: bool(value.requestedControl),
    passwordStatus: text(value.passwordStatus),
    fixedPassword: bool(value.fixedPassword),
    sharing: bool(value.sharing),
    details: details(value.details),
    files: files(value.files),
  };
  return { state, sequence: count(value.sequence) };
}

/** Asks the program for what the page starts with. */
export async function welcome(bridge: BridgeClient): Promise<Welcome> {
  const answer = await bridge.call("init");
  if (!isRecord(answer)) throw new AgentError("Bridge", BadStateText);
  return { machineName: text(answer.machineName), initialServer: text(answer.initialServer),
    ...readState(answer.state) };
}

export class NativeAgent implements Agent {
  private current: AgentState;
  private sequence: number;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly bridge: BridgeClient, start: Welcome) {
    this.current = start.state;
    this.sequence = start.sequence;
    bridge.on("state", (payload) => this.receive(payload));
  }

  get state(): AgentState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  connect(relay: string, name: string): Promise<void> {
    return this.bridge.call("connect", relay, name);
  }
  disconnect(): Promise<void> {
    return this.bridge.call("disconnect");
  }
  decide(accept: boolean, requestId: string, control: boolean): Promise<void> {
    return this.bridge.call("decide", accept, requestId, control);
  }
  end(): Promise<void> {
    return this.bridge.call("end");
  }
  setPassword(password: string): Promise<void> {
    return this.bridge.call("setPassword", password);
  }
  async webDeviceLink(relay: string): Promise<string> {
    return text(await this.bridge.call("webDeviceLink", relay));
  }
  cancelFile(): Promise<void> {
    return this.bridge.call("cancelFile");
  }
  async signIn(relay: string, user: string, password: string): Promise<string> {
    return text(await this.bridge.call("signIn", relay, user, password));
  }
  signOut(relay: string, token: string): Promise<void> {
    return this.bridge.call("signOut", relay, token);
  }

  // A state older than the one held (an answer that crossed a newer event) is dropped.
  private receive(payload: unknown): void {
    let next: { state: AgentState; sequence: number };
    try {
      next = readState(payload);
    } catch {
      return;
    }
    if (next.sequence <= this.sequence) return;
    this.sequence = next.sequence;
    this.current = next.state;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The shell's callbacks of the workspace page, and the application page's own call after its first render. */
export class NativeShell {
  constructor(private readonly bridge: BridgeClient, readonly machineName: string, readonly initialServer: string) {}

  async loadSavedLogin(relay: string): Promise<LoginCredentials | null> {
    const answer = await this.bridge.call("loadSavedLogin", relay);
    if (answer === null) return null;
    if (!isRecord(answer)) throw new AgentError("Bridge", BadStateText);
    return { username: text(answer.username), password: text(answer.password) };
  }
  saveLogin(relay: string, credentials: LoginCredentials | null): Promise<void> {
    const value = credentials === null ? null : { username: credentials.username, password: credentials.password };
    return this.bridge.call("saveLogin", relay, value);
  }
  sendHostFile(): Promise<void> {
    return this.bridge.call("sendHostFile");
  }
  receiveHostFile(offer: Message): Promise<void> {
    return this.bridge.call("receiveHostFile", messageObject(offer));
  }
  /** Null when a new offer reset the completed file meanwhile: the program refuses that as it refuses any
   * path other than the file just received. */
  openReceivedFile(path: string | null): Promise<void> {
    return this.bridge.call("openReceivedFile", path);
  }
  openDevicePanel(link: string): Promise<void> {
    return this.bridge.call("openDevicePanel", link);
  }
  /** Listens to the program's failures that no call waits for (a download it did not save); returns the
   * removal. */
  onFault(show: (text: string) => void): () => void {
    return this.bridge.on("fault", (payload) => {
      if (typeof payload === "string") show(payload);
    });
  }
  /** Listens to the downloads the program saved for the page: the file's name as saved (the next free one
   * when the offered one was taken) and its folder; returns the removal. A malformed report is dropped. */
  onDownloaded(saved: (name: string, folder: string) => void): () => void {
    return this.bridge.on("downloaded", (payload) => {
      if (!isRecord(payload) || typeof payload.name !== "string" || typeof payload.folder !== "string") return;
      saved(payload.name, payload.folder);
    });
  }
  /** The page has rendered for the first time: the status item is made when there is none. */
  ready(): Promise<void> {
    return this.bridge.call("ready");
  }
}
