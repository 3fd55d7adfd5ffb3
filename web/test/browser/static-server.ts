// Serves a fixed table of files on loopback (URL path -> file), nothing else: the harness page and the
// built module for browser tests. A relay (the scripted one here, or the relay double) runs beside it.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".jpg": "image/jpeg",
  ".css": "text/css", ".svg": "image/svg+xml" };

export function harnessFiles(web: string): Record<string, string> {
  return {
    "/harness.html": path.join(web, "test/browser/harness.html"),
    "/dist/workspace-script.js": path.join(web, "dist/workspace-script.js"),
  };
}

export async function serveFiles(files: Record<string, string>): Promise<{ server: Server; port: number }> {
  const server = createServer(async (req, res) => {
    const file = files[new URL(req.url ?? "/", "http://loopback").pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    res.end(await readFile(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, port: (server.address() as AddressInfo).port };
}
