// The page's side of the bridge protocol: numbered calls whose replies settle them, and events.
//   call   {"id": n, "method": "...", "args": [...]}
//   reply  {"id": n, "ok": true, "result": ...} | {"id": n, "ok": false, "error": {"kind": K, "message": M}}
//   event  {"event": name, [name]: payload}
import { AgentError, type AgentErrorKind } from "../../shared/pages/agent";
import type { BridgeTransport } from "./transport";

const Kinds: readonly AgentErrorKind[] = [
  "InvalidArgument", "InvalidOperation", "InvalidData", "NotSupported", "Io", "WebSocket", "HttpRequest",
  "HttpStatus", "Json", "Cancelled", "TimedOut", "Cryptographic", "Bridge",
];

export const NoAnswerText = "The application did not answer.";
export const BadAnswerText = "The application answered in a form the page does not know.";

interface Pending {
  resolve(value: unknown): void;
  reject(error: AgentError): void;
}

export class BridgeClient {
  private next = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private readonly transport: BridgeTransport) {
    transport.listen((text) => this.receive(text), () => {
      for (const id of [...this.pending.keys()]) this.fail(id, NoAnswerText);
    });
  }

  /** Calls `method`; rejects with the AgentError that the program reports. */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    const id = this.next++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.transport.post(JSON.stringify({ id, method, args })).then(
        (reply) => {
          if (reply !== undefined) this.receive(reply);
          if (this.transport.direct) this.fail(id, NoAnswerText);
        },
        () => this.fail(id, NoAnswerText),
      );
    });
  }

  /** Listens to one kind of event; returns the removal. */
  on(event: string, listener: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (set === undefined) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  private receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const record = message as Record<string, unknown>;
    if (typeof record.event === "string") {
      for (const listener of this.listeners.get(record.event) ?? []) listener(record[record.event]);
      return;
    }
    if (typeof record.id === "number") this.settle(record.id, record);
  }

  private settle(id: number, reply: Record<string, unknown>): void {
    const pending = this.pending.get(id);
    if (pending === undefined) return;
    this.pending.delete(id);
    if (reply.ok === true) {
      pending.resolve(reply.result ?? null);
    } else if (reply.ok === false && typeof reply.error === "object" && reply.error !== null) {
      const error = reply.error as Record<string, unknown>;
      const kind = Kinds.includes(error.kind as AgentErrorKind) ? (error.kind as AgentErrorKind) : "Bridge";
      pending.reject(new AgentError(kind, typeof error.message === "string" ? error.message : BadAnswerText));
    } else {
      pending.reject(new AgentError("Bridge", BadAnswerText));
    }
  }

  private fail(id: number, message: string): void {
    const pending = this.pending.get(id);
    if (pending === undefined) return;
    this.pending.delete(id);
    pending.reject(new AgentError("Bridge", message));
  }
}
