// A tiny stand-in relay for the browser tests only: serves the harness files over HTTP on loopback and
// speaks WebSocket on /ws, sending, closing or dropping as the test tells it to and recording what it gets and
// how each connection ended. End-to-end tests use the relay double and a real host instead.
import type { Server } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";
import { Changes } from "./harness";
import { serveFiles } from "./static-server";

export class ScriptedRelay {
  readonly received: Record<string, unknown>[] = [];
  /** Close codes of the viewer connections that ended, in the order they ended. */
  readonly closes: number[] = [];
  /** How many viewer connections were accepted so far. */
  connections = 0;
  private socket: WebSocket | null = null;
  private readonly changes = new Changes();
  private constructor(private readonly server: Server, private readonly wss: WebSocketServer) {}

  /** Serves `files` (URL path -> file) and accepts one viewer at a time. */
  static async start(files: Record<string, string>): Promise<ScriptedRelay> {
    const { server } = await serveFiles(files);
    const wss = new WebSocketServer({ server, path: "/ws" });
    const relay = new ScriptedRelay(server, wss);
    wss.on("connection", (ws) => {
      relay.socket = ws;
      relay.connections++;
      ws.on("close", (code) => {
        relay.closes.push(code);
        relay.notify();
      });
      ws.on("message", (data, binary) => {
        if (!binary) relay.received.push(JSON.parse(data.toString()) as Record<string, unknown>);
        relay.notify();
      });
      relay.notify();
    });
    return relay;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  send(message: object): void {
    this.socket!.send(JSON.stringify(message));
  }

  sendFrame(bytes: Buffer): void {
    this.socket!.send(bytes, { binary: true });
  }

  /** Sends a text message as it stands, JSON or not. */
  sendText(text: string): void {
    this.socket!.send(text);
  }

  /** Closes the current connection with a close frame. */
  close(code?: number, reason?: string): void {
    this.socket!.close(code, reason);
  }

  /** Drops the current connection's TCP connection without a close frame. */
  terminate(): void {
    this.socket!.terminate();
  }

  /** Resolves when the condition holds, re-checked on every connection and message; bounded by a deadline. */
  until(condition: () => boolean, what: string, deadlineMs = 30000): Promise<void> {
    return this.changes.until(condition, what, deadlineMs);
  }

  get connected(): boolean {
    return this.socket !== null;
  }

  async stop(): Promise<void> {
    for (const client of this.wss.clients) client.terminate();
    await new Promise<void>((resolve) => this.wss.close(() => resolve()));
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  private notify(): void {
    this.changes.notify();
  }
}
