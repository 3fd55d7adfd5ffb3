// A tiny stand-in relay for the browser smoke test only: serves the harness files over HTTP on loopback and
// speaks WebSocket on /ws, sending what the test tells it to and recording what it gets. End-to-end tests use
// the relay double and a real host instead.
import type { Server } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";
import { serveFiles } from "./static-server";

export class ScriptedRelay {
  readonly received: Record<string, unknown>[] = [];
  private socket: WebSocket | null = null;
  private readonly waiters: (() => void)[] = [];
  private constructor(private readonly server: Server, private readonly wss: WebSocketServer) {}

  /** Serves `files` (URL path -> file) and accepts one viewer at a time. */
  static async start(files: Record<string, string>): Promise<ScriptedRelay> {
    const { server } = await serveFiles(files);
    const wss = new WebSocketServer({ server, path: "/ws" });
    const relay = new ScriptedRelay(server, wss);
    wss.on("connection", (ws) => {
      relay.socket = ws;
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

  /** Resolves when the condition holds, re-checked on every connection and message; bounded by a deadline. */
  async until(condition: () => boolean, what: string, deadlineMs = 10000): Promise<void> {
    const end = Date.now() + deadlineMs;
    while (!condition()) {
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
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
    for (const w of this.waiters.splice(0)) w();
  }
}
