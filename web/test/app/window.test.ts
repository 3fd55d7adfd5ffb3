// The real program's window through WebKitWebDriver: the page from the built-in assets, the host session
// registered at the relay double, the window's size limits and icon, its router, and a bridge that answers
// only its own page's well-formed calls (a table of bad input through the page's own channel) and keeps
// working.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { Deadline, Driven, Relay, eventually, type BridgeReply } from "./desktop";

describe("the application's window", { timeout: 4 * Deadline }, () => {
  let relay: Relay;
  let app: Driven;

  before(async () => {
    relay = await Relay.start();
    app = await Driven.start(relay);
    await app.navigate("velarn://app/");
  });
  after(async () => {
    await app?.close();
    await relay?.stop();
  });

  it("shows the page with the device number the relay handed out", async () => {
    const device = await relay.registered();
    await app.pageText(device);
    assert.equal(await app.url(), "velarn://app/");
  });

  it("serves its assets with their media types: the stylesheet applies", async () => {
    const rules = await app.execute<number>(
      "return [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0);");
    assert.ok(rules > 0, `${rules} style rules`);
  });

  it("opens at 1180 by 760 and cannot be made smaller than 900 by 620", async () => {
    const opened = await app.rect();
    assert.deepEqual([opened.width, opened.height], [1180, 760]);
    await app.setRect(500, 400);
    const smallest = await eventually(async () => {
      const now = await app.rect();
      return now.width !== 1180 || now.height !== 760 ? now : null;
    }, "the window to change its size");
    assert.deepEqual([smallest.width, smallest.height], [900, 620]);
  });

  it("shows the application's icon, from the build tree where no icon theme has it", async () => {
    const run = promisify(execFile);
    const { stdout: clients } = await run("xprop", ["-root", "_NET_CLIENT_LIST"]);
    const windows = await Promise.all((clients.match(/0x[0-9a-f]+/g) ?? []).map(async (id) =>
      (await run("xprop", ["-id", id, "-notype", "WM_NAME", "32c", "_NET_WM_ICON"], { maxBuffer: 64 << 20 })).stdout));
    const window = windows.find((properties) => properties.includes('WM_NAME = "Velarn"'));
    assert.ok(window !== undefined, `no window named Velarn among ${windows.length}`);
    // Width, height and ARGB pixels of the first icon. Velarn's mark is a tile of the page's accent colour
    // (GTK's stand-in for a window without an icon is a grey frame).
    const [width, height, ...pixels] = (window.match(/_NET_WM_ICON = ([\d, ]+)/)?.[1] ?? "").split(", ").map(Number);
    assert.ok(width! > 0 && width === height, `icon ${width} x ${height}`);
    const accent = 0xff2456d6;
    const tile = pixels.slice(0, width! * height!).filter((argb) => argb === accent).length;
    assert.ok(tile > (width! * height!) / 2, `${tile} of ${width! * height!} pixels in the accent colour`);
  });

  it("refuses navigations elsewhere and new windows", async () => {
    await app.execute("window.location.href = 'https://example.invalid/'; return true;");
    await app.execute("return window.open('velarn://app/') === null;");
    const handles = await app.windowHandles();
    assert.equal(handles.length, 1);
    assert.equal(await app.url(), "velarn://app/");
  });

  it("answers every malformed call with an error of the bridge and keeps answering", async () => {
    const long = "x".repeat(70 * 1024);
    const cases: { message: unknown; kind: string; id: number | null }[] = [
      { message: { not: "a text" }, kind: "Bridge", id: null },
      { message: 42, kind: "Bridge", id: null },
      { message: "not json", kind: "Bridge", id: null },
      { message: long, kind: "Bridge", id: null },
      { message: JSON.stringify({ id: 1, method: "formatDisk", args: [] }), kind: "Bridge", id: 1 },
      { message: JSON.stringify({ id: 2, method: "connect", args: [1, 2] }), kind: "Bridge", id: 2 },
      { message: JSON.stringify({ id: 3, method: "connect", args: ["https://relay.example/"] }), kind: "Bridge", id: 3 },
      { message: JSON.stringify({ id: 4, method: "relayUri", args: ["ftp://relay.example/"] }), kind: "InvalidArgument", id: 4 },
      { message: JSON.stringify({ id: 5, method: "openDevicePanel", args: ["file:///etc/passwd"] }), kind: "InvalidArgument", id: 5 },
      { message: JSON.stringify({ id: 6, method: "openReceivedFile", args: ["/etc/passwd"] }), kind: "InvalidArgument", id: 6 },
      // No keyring in this session: a clear error with the keyring's status.
      { message: JSON.stringify({ id: 7, method: "loadSavedLogin", args: ["https://relay.example/"] }), kind: "InvalidOperation", id: 7 },
    ];
    for (const c of cases) {
      const reply = (await app.post(c.message)) as BridgeReply;
      assert.equal(reply.ok, false, JSON.stringify(c.message).slice(0, 80));
      assert.equal(reply.error?.kind, c.kind, JSON.stringify(reply));
      assert.equal(reply.id, c.id);
    }
    const welcome = await app.call("init");
    assert.equal(welcome.ok, true);
    assert.equal((welcome.result as { initialServer: string }).initialServer, relay.address);
  });

  it("shows NotFound at an address without a page", async () => {
    await app.navigate("velarn://app/nowhere");
    await app.pageText("Not found");
    await app.navigate("velarn://app/");
    await app.pageText(await relay.registered());
    assert.equal(relay.registrations.length, 1);  // the host session outlives its page
  });
});
