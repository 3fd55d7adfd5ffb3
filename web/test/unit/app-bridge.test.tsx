// The application page's side of the bridge: calls and their replies, the error kinds the page sees, the host
// session's state as events in order, and the router's pages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Window } from "happy-dom";
import { render } from "preact";
import { act } from "preact/test-utils";
import { BadAnswerText, BridgeClient, NoAnswerText } from "../../src/app/bridge/bridge-client";
import { NativeAgent, NativeShell, readState, welcome, type Welcome } from "../../src/app/bridge/native-agent";
import type { BridgeTransport } from "../../src/app/bridge/transport";
import { Routes } from "../../src/app/components/routes";
import { NotFoundText } from "../../src/app/components/pages/not-found";
import { AgentError, type AgentState } from "../../src/shared/pages/agent";
import { newMessage } from "../../src/shared/message";
import { PageCallbacks, StageId } from "../../src/shared/script-contract";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { FakeAgent, mount } from "./page-support";

/** A transport whose program the test plays: it sees every call and answers (or not) as told. */
class FakeTransport implements BridgeTransport {
  readonly sent: { id: number; method: string; args: unknown[] }[] = [];
  answer: (call: { id: number; method: string; args: unknown[] }) => unknown = (c) => ({ id: c.id, ok: true, result: null });
  private receive: (text: string) => void = () => undefined;
  private ended: () => void = () => undefined;

  constructor(readonly direct: boolean) {}

  async post(text: string): Promise<string | undefined> {
    const call = JSON.parse(text) as { id: number; method: string; args: unknown[] };
    this.sent.push(call);
    const reply = this.answer(call);
    if (reply === undefined) return undefined;
    const encoded = typeof reply === "string" ? reply : JSON.stringify(reply);
    if (this.direct) return encoded;
    queueMicrotask(() => this.receive(encoded));
    return undefined;
  }
  listen(receive: (text: string) => void, ended: () => void): void {
    this.receive = receive;
    this.ended = ended;
  }
  push(message: unknown): void {
    this.receive(JSON.stringify(message));
  }
  end(): void {
    this.ended();
  }
}

function state(changes: Partial<AgentState> = {}, sequence = 1): Record<string, unknown> {
  return {
    sequence, canHost: true, canControl: true, description: "desktop", connectionEnabled: false, connected: false,
    status: "Not connected.", error: null, deviceId: "---------", secret: "---------", requester: null,
    requestId: null, requestedControl: false, passwordStatus: "-", fixedPassword: false, sharing: false,
    details: { localAddresses: "-", macAddresses: "-", user: "me", publicAddress: "-" }, files: null, ...changes,
  };
}

async function failure(promise: Promise<unknown>): Promise<AgentError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof AgentError, String(error));
    return error;
  }
  assert.fail("no failure");
}

describe("BridgeClient", () => {
  test("numbers its calls and settles each with its own reply, on either kind of transport", async () => {
    for (const direct of [true, false]) {
      const transport = new FakeTransport(direct);
      transport.answer = (c) => ({ id: c.id, ok: true, result: c.method === "relayUri" ? "wss://r/ws" : null });
      const client = new BridgeClient(transport);
      const [a, b] = await Promise.all([client.call("relayUri", "https://r/"), client.call("disconnect")]);
      assert.deepEqual([a, b], ["wss://r/ws", null]);
      assert.deepEqual(transport.sent.map((c) => [c.method, c.args]), [["relayUri", ["https://r/"]], ["disconnect", []]]);
      assert.notEqual(transport.sent[0]!.id, transport.sent[1]!.id);
    }
  });

  test("turns every failure into an AgentError the page can show", async () => {
    const cases: { reply: unknown; kind: string; message: string }[] = [
      { reply: { ok: false, error: { kind: "InvalidArgument", message: "Bad relay." } }, kind: "InvalidArgument", message: "Bad relay." },
      { reply: { ok: false, error: { kind: "TimedOut", message: "Too slow." } }, kind: "TimedOut", message: "Too slow." },
      { reply: { ok: false, error: { kind: "Mystery", message: "?" } }, kind: "Bridge", message: "?" },
      { reply: { ok: false, error: { kind: "Io" } }, kind: "Io", message: BadAnswerText },
      { reply: { ok: "yes" }, kind: "Bridge", message: BadAnswerText },
      { reply: "not json", kind: "Bridge", message: NoAnswerText },
      { reply: undefined, kind: "Bridge", message: NoAnswerText },
    ];
    for (const c of cases) {
      const transport = new FakeTransport(true);
      transport.answer = (call) => (typeof c.reply === "object" && c.reply !== null ? { id: call.id, ...c.reply } : c.reply);
      const error = await failure(new BridgeClient(transport).call("connect", "r", "n"));
      assert.deepEqual([error.kind, error.message], [c.kind, c.message], JSON.stringify(c.reply));
    }
    const broken: BridgeTransport = { direct: true, post: () => Promise.reject(new Error("gone")), listen: () => undefined };
    assert.equal((await failure(new BridgeClient(broken).call("end"))).message, NoAnswerText);
  });

  test("a socket that closes fails the calls still waiting", async () => {
    const transport = new FakeTransport(false);
    transport.answer = () => undefined;
    const client = new BridgeClient(transport);
    const waiting = client.call("disconnect");
    transport.end();
    assert.equal((await failure(waiting)).message, NoAnswerText);
  });

  test("hands events to their listeners until they leave", () => {
    const transport = new FakeTransport(false);
    const client = new BridgeClient(transport);
    const seen: unknown[] = [];
    const remove = client.on("state", (payload) => seen.push(payload));
    transport.push({ event: "state", state: { a: 1 } });
    transport.push({ event: "other", other: 2 });
    remove();
    transport.push({ event: "state", state: { a: 3 } });
    assert.deepEqual(seen, [{ a: 1 }]);
  });
});

describe("NativeAgent", () => {
  async function start(): Promise<{ transport: FakeTransport; agent: NativeAgent; shell: NativeShell }> {
    const transport = new FakeTransport(false);
    transport.answer = (c) => ({ id: c.id, ok: true,
      result: c.method === "init" ? { machineName: "pc", initialServer: "https://r/", state: state() } : "text" });
    const client = new BridgeClient(transport);
    const first: Welcome = await welcome(client);
    assert.deepEqual([first.machineName, first.initialServer, first.sequence], ["pc", "https://r/", 1]);
    return { transport, agent: new NativeAgent(client, first), shell: new NativeShell(client, first.machineName,
      first.initialServer) };
  }

  test("takes newer states only, and tells its listeners", async () => {
    const { transport, agent } = await start();
    let told = 0;
    const unsubscribe = agent.subscribe(() => told++);
    transport.push({ event: "state", state: state({ status: "Ready.", connected: true }, 3) });
    transport.push({ event: "state", state: state({ status: "Older." }, 2) });
    transport.push({ event: "state", state: state({ status: "Same." }, 3) });
    transport.push({ event: "state", state: { ...state({}, 4), connected: "yes" } });
    assert.equal(agent.state.status, "Ready.");
    assert.equal(agent.state.connected, true);
    assert.equal(told, 1);
    unsubscribe();
    transport.push({ event: "state", state: state({ status: "Later." }, 5) });
    assert.equal(agent.state.status, "Later.");
    assert.equal(told, 1);
  });

  test("each operation is the call of the same name with the same arguments", async () => {
    const { transport, agent, shell } = await start();
    transport.sent.length = 0;
    const offer = newMessage("file-offer", { id: "t1", name: "a.txt", size: 3 });
    await agent.connect("https://r/", "pc");
    await agent.disconnect();
    await agent.decide(true, "request-1", false);
    await agent.end();
    await agent.setPassword("123456789012");
    assert.equal(await agent.webDeviceLink("https://r/"), "text");
    await agent.cancelFile();
    assert.equal(await agent.signIn("https://r/", "op", "pw"), "text");
    await agent.signOut("https://r/", "token");
    await shell.saveLogin("https://r/", { username: "op", password: "pw" });
    await shell.saveLogin("https://r/", null);
    await shell.sendHostFile();
    await shell.receiveHostFile(offer);
    await shell.openReceivedFile("/home/me/a.txt");
    await shell.openDevicePanel("https://r/device");
    await shell.ready();
    assert.deepEqual(transport.sent.map((c) => [c.method, ...c.args]), [
      ["connect", "https://r/", "pc"], ["disconnect"], ["decide", true, "request-1", false], ["end"],
      ["setPassword", "123456789012"], ["webDeviceLink", "https://r/"], ["cancelFile"], ["signIn", "https://r/", "op", "pw"],
      ["signOut", "https://r/", "token"], ["saveLogin", "https://r/", { username: "op", password: "pw" }],
      ["saveLogin", "https://r/", null], ["sendHostFile"], ["receiveHostFile", { ...offer }],
      ["openReceivedFile", "/home/me/a.txt"], ["openDevicePanel", "https://r/device"], ["ready"],
    ]);
  });

  test("a reply of the wrong form fails as the bridge's fault", async () => {
    const { transport, agent, shell } = await start();
    transport.answer = (c) => ({ id: c.id, ok: true, result: 5 });
    assert.equal((await failure(agent.signIn("https://r/", "op", "pw"))).kind, "Bridge");
    assert.equal((await failure(shell.loadSavedLogin("https://r/"))).kind, "Bridge");
    transport.answer = (c) => ({ id: c.id, ok: true, result: { username: "op", password: "pw" } });
    assert.deepEqual(await shell.loadSavedLogin("https://r/"), { username: "op", password: "pw" });
  });

  test("hands the program's failures that no call waits for to the page, texts only, until removed", async () => {
    const { transport, shell } = await start();
    const shown: string[] = [];
    const remove = shell.onFault((text) => shown.push(text));
    transport.push({ event: "fault", fault: "The received file was not saved: no room." });
    transport.push({ event: "fault", fault: { html: "<b>x</b>" } });
    transport.push({ event: "state", state: state({}, 2) });
    remove();
    transport.push({ event: "fault", fault: "After the removal." });
    assert.deepEqual(shown, ["The received file was not saved: no room."]);
  });

  test("hands the program's saved downloads to the page as name and folder, texts only, until removed", async () => {
    const { transport, shell } = await start();
    const saved: [string, string][] = [];
    const remove = shell.onDownloaded((name, folder) => saved.push([name, folder]));
    transport.push({ event: "downloaded", downloaded: { name: "1-report.pdf", folder: "/home/ann/Downloads" } });
    for (const bad of [null, "1-report.pdf", { name: "a" }, { folder: "/f" }, { name: 1, folder: "/f" },
      { name: "a", folder: ["/f"] }]) {
      transport.push({ event: "downloaded", downloaded: bad });
    }
    remove();
    transport.push({ event: "downloaded", downloaded: { name: "later.pdf", folder: "/f" } });
    assert.deepEqual(saved, [["1-report.pdf", "/home/ann/Downloads"]]);
  });

  // The page over the fake bridge: the saved name and folder on the viewer's transfer line, as text, until the
  // next transfer action or the module's next report of the transfer.
  test("a saved download is told on the viewer's transfer line until the next transfer action", async () => {
    const { transport, shell } = await start();
    const m = await mount({ NativeApp: true, agent: new FakeAgent(), InitialServer: "https://r/",
      ShellDownloads: (saved) => shell.onDownloaded(saved) });
    const line = () => m.$$(`.${S.FilesStyle} [role=status], .${S.ConnectStyle} [role=status]`)
      .map((e) => e.textContent ?? "");
    const note = T.SavedAsPrefix + "1-<b>report</b>.pdf" + T.SavedInText + "/home/ann/Down loads" + T.SavedEndText;
    transport.push({ event: "downloaded",
      downloaded: { name: "1-<b>report</b>.pdf", folder: "/home/ann/Down loads" } });
    await m.settle();
    assert.ok(line().includes(note), JSON.stringify(line()));
    assert.equal(m.$$(`.${S.FilesStyle} b`).length, 0, "markup stays text");
    // The session is still on: the note is the Files panel's line there.
    await m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "Host", true);
    await m.settle();
    assert.equal(m.$(`#${StageId} .${S.FilesStyle} [role=status]`).textContent, note);
    await m.click(m.button(T.SendFileText));
    assert.equal(m.$(`#${StageId} .${S.FilesStyle} [role=status]`).textContent, T.InitialViewerFileText);

    transport.push({ event: "downloaded", downloaded: { name: "report.pdf", folder: "/tmp" } });
    await m.settle();
    assert.ok(m.$(`#${StageId} .${S.FilesStyle} [role=status]`).textContent!.startsWith(T.SavedAsPrefix));
    await m.module.callback(PageCallbacks.filesChanged, "Incoming file: b.txt", "b.txt", 3, true, 0, 3, false);
    await m.settle();
    assert.equal(m.$(`#${StageId} .${S.FilesStyle} [role=status]`).textContent, "Incoming file: b.txt");
    await m.unmount();
    transport.push({ event: "downloaded", downloaded: { name: "after.pdf", folder: "/tmp" } });
  });

  test("reads a state with a file transfer and refuses one of the wrong form", () => {
    const pending = { ...newMessage("file-offer", { id: "t1", name: "a.txt", size: 3 }) };
    const files = { status: "Incoming file: a.txt", busy: false, transferred: 0, total: 3, pending, completedPath: null };
    const read = readState(state({ files } as unknown as Partial<AgentState>, 9));
    assert.equal(read.sequence, 9);
    assert.equal(read.state.files?.pending?.name, "a.txt");
    for (const bad of [null, [], { ...state(), sequence: -0.5 }, { ...state(), files: { ...files, total: "3" } },
      { ...state(), details: "none" }]) {
      assert.throws(() => readState(bad), AgentError);
    }
  });
});

describe("Routes", () => {
  function mountAt(url: string): { window: Window; root: HTMLElement } {
    const window = new Window({ url });
    Object.assign(globalThis, { window, document: window.document, history: window.history });
    const root = window.document.createElement("div") as unknown as HTMLElement;
    window.document.body.appendChild(root as never);
    act(() => render(<Routes />, root));
    return { window, root };
  }

  test("an address without a page shows NotFound and takes the focus to its heading", () => {
    const { window, root } = mountAt("https://app.test/nowhere");
    assert.ok(root.textContent!.includes(NotFoundText));
    assert.equal(window.document.activeElement?.tagName, "H1");
  });

  test("the start address shows the application page, not NotFound", () => {
    const { root } = mountAt("https://app.test/");
    assert.ok(!root.textContent!.includes(NotFoundText));
  });
});
