// The built module in headless Chromium against a relay that misbehaves: oversize, malformed and mistyped
// messages, closed and dropped connections, silence, hostile file names and remote texts carrying markup.
// Each case must leave the viewer able to join again, tell the page through its callbacks, and add nothing
// to the page's DOM but what the module itself owns.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import {
  MaxBinaryMessageBytes, MaxTextMessageBytes, MaxTransferNameLength, TransferAccept, TransferAck, TransferCancel,
  TransferChunk, TransferDone, TransferOffer, TransferSaved,
} from "../../src/generated/shared-constants";
import * as T from "../../src/script/texts";
import { BadMessageText, OversizeText } from "../../src/shared/message";
import { launchChromium } from "./chromium";
import { callScript, openHarness, type HarnessWindow } from "./harness";
import { ScriptedRelay } from "./scripted-relay";
import { harnessFiles } from "./static-server";

const web = process.cwd();
const hostile = "<img src=x onerror=window.pwned=1>";
const join = { kind: "join", id: "123456789", secret: "correct-horse", name: "Helper", control: true, token: null };
// Roomy: a two-core CI machine runs these beside the rest of the suite; a wait only lasts this long on failure.
const waitMs = 30000;

interface ObservedWindow extends HarnessWindow {
  /** Names of the elements added anywhere in the document since the last fresh start. */
  added: string[];
}

interface Viewer {
  status: string;
  connected: boolean;
  control: boolean;
  name: string;
  active: boolean;
}

interface Files {
  status: string;
  offerName: string;
  offerSize: number;
  busy: boolean;
  done: number;
  total: number;
  ready: boolean;
}

/** A status message whose JSON text is exactly `bytes` long in UTF-8, mostly two-byte characters. */
function statusOfBytes(bytes: number): { json: string; text: string } {
  const frame = JSON.stringify({ kind: "status", text: "" });
  const pad = bytes - Buffer.byteLength(frame);
  const text = "é".repeat(Math.floor(pad / 2)) + "a".repeat(pad % 2);
  const json = JSON.stringify({ kind: "status", text });
  assert.equal(Buffer.byteLength(json), bytes);
  return { json, text };
}

function offer(name: string | null, content: Buffer = Buffer.from("abc")) {
  return {
    kind: TransferOffer, id: randomBytes(16).toString("hex"), name, size: content.length,
    hash: createHash("sha256").update(content).digest("hex"),
  };
}

describe("the viewer module against a hostile or broken relay", () => {
  let relay: ScriptedRelay;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;
  let address: string;
  let elements: number;

  before(async () => {
    relay = await ScriptedRelay.start(harnessFiles(web));
    address = `ws://127.0.0.1:${relay.port}/ws`;
    browser = await launchChromium();
    page = await openHarness(browser.context, `http://127.0.0.1:${relay.port}/harness.html`);
    await page.evaluate(() => {
      const w = window as unknown as ObservedWindow;
      w.added = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n.nodeType === Node.ELEMENT_NODE) w.added.push(n.nodeName);
        }
      }).observe(document, { childList: true, subtree: true });
    });
    elements = await page.evaluate(() => document.querySelectorAll("*").length);
  });

  after(async () => {
    await browser?.close();
    await relay?.stop();
  });

  // ---- helpers --------------------------------------------------------------------------------------

  /** Lets the previous viewer go and starts a new one on a cleared harness page. */
  async function fresh(): Promise<void> {
    await page.evaluate(async () => {
      const w = window as unknown as ObservedWindow;
      await w.harness.script.dispose!();
      w.harness.calls.length = 0;
      for (const id of ["status", "files", "details"]) document.getElementById(id)!.textContent = "";
      w.added = [];
      await w.harness.script.init!(w.harness.page);
    });
  }

  /** Calls a module function; its error's message, or null when it succeeded. */
  async function invoke(name: string, ...args: unknown[]): Promise<string | null> {
    const outcome = await callScript(page, name, ...args);
    return outcome.ok ? null : outcome.error;
  }

  function callCount(): Promise<number> {
    return page.evaluate(() => (window as unknown as ObservedWindow).harness.calls.length);
  }

  async function last(name: string): Promise<unknown[]> {
    const args = await page.evaluate((name) => {
      const calls = (window as unknown as ObservedWindow).harness.calls.filter((c) => c.name === name);
      return calls[calls.length - 1]?.args ?? null;
    }, name);
    assert.ok(args, `no ${name} call`);
    return args;
  }

  async function viewer(): Promise<Viewer> {
    const a = await last("ViewerChanged");
    return { status: a[0] as string, connected: a[1] as boolean, control: a[2] as boolean, name: a[3] as string,
      active: a[4] as boolean };
  }

  async function files(): Promise<Files> {
    const a = await last("FilesChanged");
    return { status: a[0] as string, offerName: a[1] as string, offerSize: a[2] as number, busy: a[3] as boolean,
      done: a[4] as number, total: a[5] as number, ready: a[6] as boolean };
  }

  /** Waits for a page callback after the `since`-th call whose argument `index` equals `value`. */
  async function waitCall(since: number, name: string, index: number, value: unknown): Promise<void> {
    await page.waitForFunction(([since, name, index, value]) =>
      (window as unknown as ObservedWindow).harness.calls.slice(since)
        .some((c) => c.name === name && c.args[index] === value), [since, name, index, value] as const,
    { timeout: waitMs });
  }

  /** Waits until a session that was under way at the `since`-th call has been reported as over. */
  const waitEnded = (since: number) => waitCall(since, "ViewerChanged", 4, false);

  const sent = (kind: string) => relay.received.filter((m) => m.kind === kind);

  /** Joins over a new connection and waits until the relay has the join. */
  async function joined(): Promise<void> {
    const joins = sent("join").length;
    assert.equal(await invoke("connect", address, join), null);
    await relay.until(() => sent("join").length === joins + 1, "the join");
    assert.deepEqual(await viewer(), { status: T.WaitingText, connected: true, control: false, name: join.id,
      active: true });
  }

  /** Joined, and the host accepted with control. */
  async function started(): Promise<void> {
    await joined();
    const since = await callCount();
    relay.send({ kind: "started", control: true, name: "Host", details: null });
    await waitCall(since, "ViewerChanged", 0, T.ControllingText);
  }

  /** The relay offers a file; resolves once the page was told of it. */
  async function offered(o: ReturnType<typeof offer>): Promise<void> {
    const since = await callCount();
    relay.send(o);
    await waitCall(since, "FilesChanged", 1, o.name);
  }

  async function domInert(allowed: string[] = []): Promise<void> {
    const state = await page.evaluate(() => {
      const w = window as unknown as ObservedWindow;
      return { added: w.added, pwned: w.pwned ?? null, elements: document.querySelectorAll("*").length };
    });
    assert.deepEqual(state, { added: allowed, pwned: null, elements });
  }

  // ---- cases ----------------------------------------------------------------------------------------

  test("a text message of exactly 128 KiB in UTF-8 is taken", async () => {
    await fresh();
    await started();
    const exact = statusOfBytes(MaxTextMessageBytes);
    const since = await callCount();
    relay.sendText(exact.json);
    await waitCall(since, "ViewerChanged", 0, exact.text);
    assert.equal((await viewer()).active, true);
    assert.equal(await invoke("stop"), null);
    await domInert();
  });

  const ErrorStatus = (text: string) => T.SessionEndedPrefix + text;
  // A status of null stands for our sentence on an unreadable message followed by the JSON reader's own words.
  const endings: { what: string; send: () => void; status: string | null }[] = [
    { what: "a text over 128 KiB in UTF-8 though under it in UTF-16 units",
      send: () => relay.sendText(statusOfBytes(MaxTextMessageBytes + 1).json), status: ErrorStatus(OversizeText) },
    { what: "a binary message over 8 MiB", send: () => relay.sendFrame(Buffer.alloc(MaxBinaryMessageBytes + 1)),
      status: ErrorStatus(OversizeText) },
    { what: "text that is not JSON and carries markup", send: () => relay.sendText(hostile), status: null },
    { what: "a JSON null", send: () => relay.sendText("null"), status: ErrorStatus(BadMessageText) },
    { what: "a JSON array", send: () => relay.sendText("[]"), status: null },
    { what: "a JSON string", send: () => relay.sendText('"status"'), status: null },
    { what: "a kind that is a number", send: () => relay.sendText('{"kind":5}'), status: null },
    { what: "a text that is an object", send: () => relay.sendText('{"kind":"status","text":{"b":1}}'),
      status: null },
    { what: "a details member of a wrong type",
      send: () => relay.sendText('{"kind":"started","control":true,"details":{"user":5}}'), status: null },
    { what: "a message without kind", send: () => relay.sendText('{"text":"hello"}'),
      status: ErrorStatus(BadMessageText) },
    { what: "an empty kind", send: () => relay.sendText('{"kind":""}'), status: ErrorStatus(BadMessageText) },
    { what: "a kind carrying markup", send: () => relay.sendText(JSON.stringify({ kind: hostile })),
      status: ErrorStatus(BadMessageText) },
    { what: "nesting deeper than the reader takes",
      send: () => relay.sendText(`{"kind":"status","x":${"[".repeat(70)}${"]".repeat(70)}}`), status: null },
  ];

  test("oversize, malformed and mistyped messages end the session with the error text; the viewer joins again",
    async () => {
      await fresh();
      for (const { what, send, status } of endings) {
        await started();
        await offered(offer("report.txt"));
        const closes = relay.closes.length;
        const since = await callCount();
        send();
        await waitEnded(since);

        const v = await viewer();
        const unreadable = T.SessionEndedPrefix + T.UnreadablePrefix;
        if (status !== null) assert.equal(v.status, status, what);
        else assert.ok(v.status.startsWith(unreadable) && v.status.length > unreadable.length, `${what}: ${v.status}`);
        assert.deepEqual({ ...v, status: "" }, { status: "", connected: false, control: false, name: "Host",
          active: false }, what);
        // The host's offer was current: it ended with the session, and says so.
        assert.deepEqual(await files(), { status: T.EndedWithSessionText, offerName: "", offerSize: 0, busy: false,
          done: 0, total: 0, ready: false }, what);
        assert.equal(await page.textContent("#status"), v.status, what);
        await relay.until(() => relay.closes.length === closes + 1, `the module closing after ${what}`);
        assert.equal(relay.closes[closes], 1000, what);
        assert.equal(await invoke("acceptFile"), T.NothingToAcceptText, what);
        assert.equal(await invoke("sendKey", "Enter"), T.InputNotAllowedText, what);
      }
      // The loop's next join proved each end left the viewer free; one more shows a working session after all.
      await started();
      assert.equal(await invoke("stop"), null);
      await domInert();
    });

  const drops: { what: string; active: boolean; drop: () => void; status: string }[] = [
    { what: "a normal close while waiting", active: false, drop: () => relay.close(1000), status: T.ClosedText },
    { what: "a close with a code of its own and a reason with markup during the session", active: true,
      drop: () => relay.close(4000, hostile), status: T.ClosedText },
    { what: "a dropped connection while waiting", active: false, drop: () => relay.terminate(),
      status: T.ConnectionLostText },
    { what: "a dropped connection during the session", active: true, drop: () => relay.terminate(),
      status: T.ConnectionLostText },
  ];

  test("a relay that closes or drops the connection is reported, and the viewer is free for a new join", async () => {
    await fresh();
    for (const { what, active, drop, status } of drops) {
      if (active) {
        await started();
        await offered(offer("report.txt"));
      } else await joined();
      const since = await callCount();
      drop();
      await waitEnded(since);
      assert.deepEqual(await viewer(), { status, connected: false, control: false, name: active ? "Host" : join.id,
        active: false }, what);
      assert.deepEqual((await files()).status, active ? T.EndedWithSessionText : T.InitialFileText, what);
      assert.equal(await invoke("acceptFile"), T.NothingToAcceptText, what);
    }
    await started();
    assert.equal(await invoke("stop"), null);
    await domInert();
  });

  test("a silent relay leaves the viewer waiting; stop ends it cleanly and later relay messages change nothing",
    async () => {
      await fresh();
      await joined();
      const closes = relay.closes.length;
      assert.equal(await invoke("stop"), null);
      const stopped = { status: T.StoppedText, connected: false, control: false, name: join.id, active: false };
      assert.deepEqual(await viewer(), stopped);
      assert.equal(await page.textContent("#status"), T.StoppedText);
      const since = await callCount();

      relay.send({ kind: "started", control: true, name: "late", details: null });
      relay.send({ kind: "status", text: "late" });
      relay.send({ kind: "ended", text: "late" });
      await relay.until(() => relay.closes.length === closes + 1, "the viewer's close");
      assert.equal(relay.closes[closes], 1000);
      assert.equal(await invoke("stop"), null);
      assert.equal(await callCount(), since);

      // The next session runs on a connection of its own; nothing of the old one reaches the page.
      await joined();
      const reports = await page.evaluate((since) => (window as unknown as ObservedWindow).harness.calls.slice(since)
        .map((c) => [c.name, c.args[0]]), since);
      assert.deepEqual(reports, [["ViewerChanged", T.WaitingText]]);
      assert.equal(await invoke("stop"), null);
      await domInert();
    });

  test("a new page taking the module ends the session an earlier one left running", async () => {
    await fresh();
    await started();
    const closes = relay.closes.length;
    // No dispose in between: the new init alone must end the old session and its socket.
    await page.evaluate(async () => {
      const w = window as unknown as ObservedWindow;
      w.harness.calls.length = 0;
      await w.harness.script.init!(w.harness.page);
    });
    await relay.until(() => relay.closes.length === closes + 1, "the old session's close");
    assert.equal(relay.closes[closes], 1000);
    assert.equal(await invoke("sendKey", "Enter"), T.InputNotAllowedText);
    await joined();
    assert.equal(await invoke("stop"), null);
    await domInert();
  });

  const refusedNames: (string | null)[] = [
    "../../x", "a/b", "a\\b", "/etc/passwd", ".", "..", hostile, "x.", "x ", "", "   ", null, "a:b", "CON", "nul.txt",
    "COM1", "a\u0000b", "a\u202egnp.exe", "a".repeat(MaxTransferNameLength + 1),
  ];

  test("offered file names that could name a path or device are refused with a cancel and never shown; the " +
    "refusal says why", async () => {
    await fresh();
    await started();
    for (const name of refusedNames) {
      const what = JSON.stringify(name);
      const since = await callCount();
      const o = offer(name);
      relay.send(o);
      await relay.until(() => sent(TransferCancel).some((m) => m.id === o.id), `the cancel of ${what}`);
      // A missing name is no name at all: the offer is malformed.
      const line = T.OfferRefusedPrefix + (name === null ? T.OfferMalformedReason : T.OfferNameReason);
      await waitCall(since, "FilesChanged", 0, line);
      assert.deepEqual(await files(), { status: line, offerName: "", offerSize: 0, busy: false, done: 0, total: 0,
        ready: false }, what);
      assert.equal(await page.textContent("#files"), line, what);
      assert.equal(await invoke("acceptFile"), T.NothingToAcceptText, what);
    }
    assert.equal((await viewer()).active, true);
    assert.equal(await invoke("stop"), null);
    await domInert();
  });

  const keptNames = [
    "&lt;img src=x onerror=window.pwned=1&gt;.txt", "x' onfocus='window.pwned=1.txt", "%2e%2e%2fx%2fpasswd",
    "..hidden", "COM10.txt",
  ];

  test("odd but allowed file names are shown as text, received, and downloaded under a name without a path",
    async () => {
      await fresh();
      await started();
      for (const [i, name] of keptNames.entries()) {
        const content = Buffer.from(`content ${i}`);
        const o = offer(name, content);
        await offered(o);
        assert.deepEqual(await files(), { status: T.IncomingPrefixText + name, offerName: name,
          offerSize: content.length, busy: true, done: 0, total: content.length, ready: false }, name);
        assert.equal(await page.textContent("#files"), T.IncomingPrefixText + name);

        assert.equal(await invoke("acceptFile"), null);
        await relay.until(() => sent(TransferAccept).some((m) => m.id === o.id), "the accept");
        relay.send({ kind: TransferChunk, id: o.id, sequence: 1, data: content.toString("base64") });
        await relay.until(() => sent(TransferAck).some((m) => m.id === o.id && m.sequence === 1), "the ack");
        const since = await callCount();
        relay.send({ kind: TransferDone, id: o.id });
        await relay.until(() => sent(TransferSaved).some((m) => m.id === o.id), "the saved message");
        await waitCall(since, "FilesChanged", 6, true);

        const [download, error] = await Promise.all([page.waitForEvent("download", { timeout: waitMs }),
          invoke("downloadFile")]);
        assert.equal(error, null);
        // The module hands over the offered name; Chromium itself drops leading dots.
        const suggested = download.suggestedFilename();
        assert.ok(!/[/\\]/.test(suggested), `${name} was offered for download as ${JSON.stringify(suggested)}`);
        assert.equal(suggested, name.replace(/^\.+/, ""));
        assert.deepEqual(await readFile(await download.path()), content, name);
      }
      assert.equal(await invoke("stop"), null);
      // Each download added its one hidden link, and took it away again.
      await domInert(keptNames.map(() => "A"));
    });

  test("remote texts carrying markup reach the page as text only", async () => {
    await fresh();
    await joined();
    let since = await callCount();
    relay.send({ kind: "status", text: hostile });
    await waitCall(since, "ViewerChanged", 0, hostile);
    assert.equal(await page.textContent("#status"), hostile);

    const name = "<b onclick=window.pwned=1>Host</b>";
    const details = { localAddresses: hostile, macAddresses: "<script>window.pwned=1</script>",
      user: "<svg onload=window.pwned=1>", publicAddress: "<a href=javascript:window.pwned=1>x</a>" };
    since = await callCount();
    relay.send({ kind: "started", control: false, name, details });
    await waitCall(since, "ViewerChanged", 0, T.ViewingText);
    assert.equal((await viewer()).name, name);
    assert.deepEqual((await last("RemoteDetails"))[0], details);
    assert.equal(await page.textContent("#details"), Object.values(details).join(" | "));

    const o = offer("report.txt");
    await offered(o);
    since = await callCount();
    relay.send({ kind: TransferCancel, id: o.id, text: hostile });
    await waitCall(since, "FilesChanged", 0, hostile);
    assert.equal(await page.textContent("#files"), hostile);

    const errorText = "<iframe srcdoc='<script>parent.pwned=1</script>'></iframe>";
    since = await callCount();
    relay.send({ kind: "error", text: errorText });
    await waitEnded(since);
    assert.equal((await viewer()).status, errorText);
    assert.equal(await page.textContent("#status"), errorText);

    await joined();
    const endedText = "<style>body{display:none}</style>Host <i>left</i>";
    since = await callCount();
    relay.send({ kind: "ended", text: endedText });
    await waitEnded(since);
    assert.equal(await page.textContent("#status"), endedText);
    await domInert();
  });
});
