// The workspace page's one way to the host session; the shell's callbacks are the page's parameters
// (props.ts). In the application the page bridge serves it (every call crosses to C++ and back, so every
// operation is asynchronous and may fail with an AgentError that names the error kind); in a plain browser
// an idle stand-in serves it: never connected and unable to host, so the page offers no host actions there.
import type { DeviceDetails, Message } from "../message";

/** The error kinds of the core, as the bridge names them; "Bridge" is a failure of the bridge itself. */
export type AgentErrorKind =
  | "InvalidArgument" | "InvalidOperation" | "InvalidData" | "NotSupported" | "Io" | "WebSocket"
  | "HttpRequest" | "HttpStatus" | "Json" | "Cancelled" | "TimedOut" | "Cryptographic" | "Bridge";

/** A failed agent or shell operation; `message` is the text the page shows. */
export class AgentError extends Error {
  override name = "AgentError";
  constructor(readonly kind: AgentErrorKind, message: string) {
    super(message);
  }
}

/** The host session's file transfer at one moment. */
export interface HostTransferState {
  status: string;
  busy: boolean;
  transferred: number;
  total: number;
  /** The viewer's offer while it waits for the owner's answer. */
  pending: Message | null;
  completedPath: string | null;
}

/** The host session at one moment, as one consistent value. */
export interface AgentState {
  canHost: boolean;
  canControl: boolean;
  description: string;
  connectionEnabled: boolean;
  connected: boolean;
  status: string;
  error: string | null;
  deviceId: string | null;
  secret: string | null;
  /** The waiting join request: the viewer's name, the request's id and its control wish. */
  requester: string | null;
  requestId: string | null;
  requestedControl: boolean;
  passwordStatus: string;
  fixedPassword: boolean;
  sharing: boolean;
  details: DeviceDetails | null;
  /** Null before the host's first connection. */
  files: HostTransferState | null;
}

export interface Agent {
  /** The latest snapshot; replaced (never mutated) before each change notification. */
  readonly state: AgentState;
  /** Calls `listener` after every change of `state`, on the page's own event loop; returns the removal. */
  subscribe(listener: () => void): () => void;

  connect(relay: string, name: string): Promise<void>;
  disconnect(): Promise<void>;
  /** Answers the join request the owner saw: its id and control wish as shown. A request that replaced it
   * meanwhile is refused (InvalidOperation) and shown instead. */
  decide(accept: boolean, requestId: string, control: boolean): Promise<void>;
  end(): Promise<void>;
  setPassword(password: string): Promise<void>;
  webDeviceLink(relay: string): Promise<string>;
  cancelFile(): Promise<void>;

  /** Operator sign-in at `relay`; resolves to the operator token (kept by the page, never stored). */
  signIn(relay: string, user: string, password: string): Promise<string>;
  signOut(relay: string, token: string): Promise<void>;
}

export interface LoginCredentials {
  username: string;
  password: string;
}
