// A tiny stand-in relay for the browser smoke test: serves the harness page and the built module over HTTP
// on loopback and speaks WebSocket on /ws, sending what the test tells it to and recording what it gets.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { WebSocketServer, type WebSocket } from "ws";

const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".jpg": "image/jpeg" };

export class ScriptedRelay {
  readonly received: Record<string, unknown>[] = [];
  private socket: WebSocket | null = null;
  private readonly waiters: (() => void)[] = [];
  private constructor(private readonly server: Server, private readonly wss: WebSocketServer) {}

  /** Serves `files` (URL path -> file) and accepts one viewer at a time. */
  static async start(files: Record<string, string>): Promise<ScriptedRelay> {
    const server = createServer(async (req, res) => {
      const file = files[new URL(req.url ?? "/", "http://x").pathname];
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
      res.end(await readFile(file));
    });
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
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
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
