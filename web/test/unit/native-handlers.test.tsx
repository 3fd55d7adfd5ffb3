// Native mode's handlers against a fake host session and fake shell callbacks: for each host action its
// call, its running flag, its host error line and what it empties; the join request answered as shown; the
// error kinds the device link and the remembered sign-in take; sign-in and sign-out; the first render's
// registration and remembered sign-in.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { ScriptFunctions } from "../../src/shared/script-contract";
import { AgentError, type AgentErrorKind, type AgentState } from "../../src/shared/pages/agent";
import { DeviceLinkKinds, RememberedSignInKinds } from "../../src/shared/pages/native-handlers";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { FakeAgent, FakeShell, mount, type Mounted } from "./page-support";

const unhandled: unknown[] = [];
const onUnhandled = (reason: unknown) => unhandled.push(reason);
before(() => process.on("unhandledRejection", onUnhandled));
after(() => {
  process.off("unhandledRejection", onUnhandled);
  assert.deepEqual(unhandled, [], "no handler failure escapes as an unhandled rejection");
});

const relay = "https://relay.example/";
const earlier = "An earlier failure.";
const typed = "typed-fixed-password";
const offer = { kind: "file-offer", id: "f".repeat(32), name: "report.pdf", size: 2048 };
const files = { status: "Incoming", busy: true, transferred: 0, total: 2048, pending: offer as never,
  completedPath: "/home/ann/Downloads/received.txt" };
const host: Partial<AgentState> = { canHost: true, connected: true, connectionEnabled: true, deviceId: "123456789",
  secret: "pass", fixedPassword: true, sharing: true, files, requester: "Viewer", requestId: "r1",
  requestedControl: true };

async function nativePage(state: Partial<AgentState> = host, shell = new FakeShell()): Promise<Mounted & { shell: FakeShell }> {
  const agent = new FakeAgent(state);
  const m = await mount({ NativeApp: true, agent, InitialServer: relay, MachineName: "desk-7", ...shell.props });
  return { ...m, shell };
}

type Seam = "agent" | "shell";

interface ActionRow {
  action: string;
  seam: Seam;
  call: string;
  args: unknown[];
  /** The host-busy flag while the call runs. */
  busy: boolean;
  /** The host error line while the call runs (the earlier text, or emptied at the start). */
  during: string;
  /** The host error line after a success. */
  success: string;
  /** Where a failure shows: the host error line (the default), or once, on the fault line, with this text. */
  faultLine?: string;
  /** The fixed-password field after the action, success or failure. */
  fixedPassword: string;
}

const actions: ActionRow[] = [
  { action: "Register", seam: "agent", call: "connect", args: [relay, "desk-7"], busy: true, during: "", success: "",
    fixedPassword: typed },
  { action: "Accept", seam: "agent", call: "decide", args: [true, "r1", true], busy: true, during: earlier,
    success: earlier, fixedPassword: typed },
  { action: "Reject", seam: "agent", call: "decide", args: [false, "r1", true], busy: true, during: earlier,
    success: earlier, fixedPassword: typed },
  { action: "ClearPassword", seam: "agent", call: "setPassword", args: [""], busy: false, during: earlier,
    success: earlier, fixedPassword: typed },
  { action: "SavePassword", seam: "agent", call: "setPassword", args: [typed], busy: false, during: earlier,
    success: "", fixedPassword: "" },
  { action: "Disconnect", seam: "agent", call: "disconnect", args: [], busy: false, during: earlier, success: earlier,
    fixedPassword: typed },
  { action: "StopHost", seam: "agent", call: "end", args: [], busy: false, during: earlier, success: earlier,
    fixedPassword: typed },
  { action: "OpenLocalDeviceWeb", seam: "agent", call: "webDeviceLink", args: [relay], busy: true, during: "",
    success: "", fixedPassword: typed, faultLine: T.DeviceLinkFailedPrefix + "It broke." },
  // A file action is the next action after an earlier one's failure: that line goes as it starts.
  { action: "CancelNativeFile", seam: "agent", call: "cancelFile", args: [], busy: false, during: "",
    success: "", fixedPassword: typed },
  { action: "SendNativeFile", seam: "shell", call: "SendHostFile", args: [], busy: false, during: "",
    success: "", fixedPassword: typed },
  { action: "AcceptNativeFile", seam: "shell", call: "ReceiveHostFile", args: [offer], busy: false, during: "",
    success: "", fixedPassword: typed },
  { action: "SaveCompletedFile", seam: "shell", call: "OpenReceivedFile", args: [files.completedPath], busy: false,
    during: "", success: "", fixedPassword: typed },
];

function run(m: Mounted, action: string): Promise<void> {
  return (m.home as unknown as Record<string, () => Promise<void>>)[action]!();
}

describe("host actions: call, running flag, error line and what they empty", () => {
  for (const row of actions) {
    for (const outcome of ["succeeds", "fails"] as const) {
      test(`${row.action}: ${row.call}(${row.args.map((a) => JSON.stringify(a)).join(", ")}) ${outcome}`, async () => {
        const m = await nativePage();
        const seam = row.seam === "agent" ? m.agent : m.shell;
        m.shell.answer("OpenDevicePanel", () => undefined);
        m.agent.answer("webDeviceLink", () => "https://relay.example/device?t=ab");
        const held = seam.hold(row.call);
        Object.assign(m.home, { hostError: earlier, fixedPassword: typed });

        const task = run(m, row.action);
        assert.deepEqual(seam.of(row.call), [row.args]);
        assert.equal(m.home.hostBusy, row.busy, "running while the call waits");
        assert.equal(m.home.hostError, row.during, "the error line while the call waits");
        if (outcome === "succeeds") held[0]!.resolve(undefined);
        else held[0]!.reject(new AgentError("InvalidOperation", "It broke."));
        await task;

        assert.equal(m.home.hostBusy, false);
        const failed = outcome === "fails";
        assert.equal(m.home.hostError, !failed ? row.success : row.faultLine !== undefined ? "" : "It broke.");
        assert.equal(m.home.pageFault, failed && row.faultLine !== undefined ? row.faultLine : "");
        assert.equal(m.home.fixedPassword, row.fixedPassword);
      });
    }
  }

  test("clicked, a busy action renders its flag: the prompt's buttons are disabled until the answer is in", async () => {
    const m = await nativePage();
    const held = m.agent.hold("decide");
    // The prompt's buttons, not the file offer's of the same names.
    const prompt = (text: string) => [...m.$("[role=dialog]").querySelectorAll("button")]
      .find((b) => b.textContent === text) as HTMLButtonElement;
    await m.click(prompt(T.AcceptText));
    assert.deepEqual(m.agent.of("decide"), [[true, "r1", true]]);
    assert.equal(prompt(T.AcceptText).disabled, true);
    assert.equal(prompt(T.RejectText).disabled, true);
    held[0]!.reject(new Error("The socket is not open."));
    await m.settle();
    assert.equal(prompt(T.AcceptText).disabled, false, "the request stays and can be answered again");
    assert.equal(m.$(".error-line").textContent, "The socket is not open. " + T.DismissText);
  });

  test("unset callbacks do nothing but take the line of an earlier failure away, as any next action", async () => {
    const m = await mount({ NativeApp: true, agent: new FakeAgent(host), InitialServer: relay });
    for (const action of ["SendNativeFile", "AcceptNativeFile", "SaveCompletedFile"]) {
      m.home.hostError = earlier;
      await run(m, action);
      assert.equal(m.home.hostError, "", action);
    }
    m.agent.answer("webDeviceLink", () => "https://relay.example/device?t=ab");
    await m.home.OpenLocalDeviceWeb();
    assert.equal(m.home.hostError, "");
  });

  test("the file actions read the transfer as it is now: no offer, nothing accepted; a reset path passes null", async () => {
    const m = await nativePage({ ...host, files: { ...files, pending: null, completedPath: null } });
    m.shell.answer("OpenReceivedFile", () => undefined);
    await m.home.AcceptNativeFile();
    await m.home.SaveCompletedFile();
    assert.deepEqual(m.shell.names().filter((n) => n !== "LoadSavedLogin"), ["OpenReceivedFile"]);
    assert.deepEqual(m.shell.of("OpenReceivedFile"), [[null]]);
  });
});

describe("the join request is answered as it was shown", () => {
  test("a request that replaced the shown one before the next render is not answered in its place", async () => {
    const m = await nativePage();
    m.agent.fail("decide", "InvalidOperation", "The request changed; look at it again.");
    m.agent.change({ requester: "Mallory", requestId: "r2", requestedControl: true });
    await m.home.Accept();
    assert.deepEqual(m.agent.of("decide"), [[true, "r1", true]]);
    assert.equal(m.home.hostError, "The request changed; look at it again.");
    await m.settle();
    assert.equal(m.$("[role=dialog] strong").textContent, "Mallory");

    m.agent.answer("decide", () => undefined);
    await m.home.Reject();
    assert.deepEqual(m.agent.of("decide")[1], [false, "r2", true]);
  });

  test("a changed control wish counts as another request; with none shown, no id is named", async () => {
    const m = await nativePage({ ...host, requestedControl: false });
    m.agent.answer("decide", () => undefined);
    m.agent.change({ requestedControl: true });
    await m.home.Accept();
    await m.settle();
    m.agent.change({ requester: null, requestId: null });
    await m.settle();
    await m.home.Reject();
    assert.deepEqual(m.agent.of("decide"), [[true, "r1", false], [false, "", true]]);
  });
});

describe("opening the device's web page", () => {
  const kinds: AgentErrorKind[] = ["Cancelled", "TimedOut", "InvalidArgument", "InvalidOperation", "InvalidData",
    "WebSocket", "Io", "Bridge", "NotSupported"];
  for (const kind of kinds) {
    const handled = DeviceLinkKinds.includes(kind);
    // Shown once, on the fault line: the relay's words (a refused link) after a sentence of the page.
    test(`a ${kind} failure of the link request ${handled ? "is told" : "is unexpected"} on the fault line`,
      async () => {
      const m = await nativePage({ ...host, status: "Ready.", passwordStatus: "Password set." });
      m.agent.fail("webDeviceLink", kind, "The relay says no.");
      m.home.hostError = earlier;
      await m.click(m.button(T.OpenDevicePageText));
      assert.equal(m.home.hostBusy, false);
      assert.deepEqual(m.shell.of("OpenDevicePanel"), [], "nothing is opened");
      assert.equal(m.home.hostError, "");
      assert.equal(m.home.pageFault, (handled ? T.DeviceLinkFailedPrefix : T.PageFaultPrefix) + "The relay says no.");
      assert.equal(m.root.ownerDocument.body.textContent!.split("The relay says no.").length, 2, "shown once");
      assert.equal(m.$(".sidebar .state-block").textContent, "Ready.", "the host's state line keeps its state");
      });
  }

  test("the link goes to the launcher; running until the launcher answered; its refusal is the fault line",
    async () => {
    const m = await nativePage();
    const link = "https://relay.example/device?t=0a1b";
    m.agent.answer("webDeviceLink", () => link);
    const launched = m.shell.hold("OpenDevicePanel");
    await m.click(m.button(T.OpenDevicePageText));
    assert.deepEqual(m.shell.of("OpenDevicePanel"), [[link]]);
    assert.equal(m.button(T.OpenDevicePageText).disabled, true);
    launched[0]!.reject(new AgentError("InvalidArgument", "Only https links are opened."));
    await m.settle();
    assert.equal(m.home.hostBusy, false);
    assert.equal(m.home.hostError, "");
    assert.equal(m.home.pageFault, "Only https links are opened.");
  });
});

describe("sign-in", () => {
  async function signedOut(shell = new FakeShell()) {
    const m = await nativePage({ ...host, sharing: false, requester: null, requestId: null }, shell);
    m.home.operatorUser = "ann";
    m.home.operatorPassword = "pw";
    return m;
  }

  test("remembered: the token stays in the page, the sign-in is handed to SaveLogin, the history asked with it", async () => {
    const m = await signedOut();
    const held = m.agent.hold("signIn");
    m.shell.answer("SaveLogin", () => undefined);
    await m.click(m.button(T.SignInText));
    assert.deepEqual(m.agent.of("signIn"), [[relay, "ann", "pw"]]);
    assert.equal(m.button(T.SigningInText).disabled, true);
    // Fields changed while the relay answers change neither where the token belongs nor what is remembered.
    Object.assign(m.home, { server: "https://other.example/", operatorUser: "eve", operatorPassword: "x" });
    held[0]!.resolve("token-1");
    await m.settle();
    assert.deepEqual([m.home.operatorToken, m.home.tokenServer], ["token-1", relay]);
    assert.deepEqual(m.shell.of("SaveLogin"), [[relay, { username: "ann", password: "pw" }]]);
    assert.equal(m.home.viewerStatus, T.SignedInText);
    assert.deepEqual([m.home.operatorPassword, m.home.signingIn], ["", false]);
    // The field now names another relay: the history goes there without the token.
    assert.deepEqual(m.module.of(ScriptFunctions.history), [["wss://other.example/ws", null]]);
  });

  type SignInRow = [string, (m: Awaited<ReturnType<typeof signedOut>>) => void, {
    token: string | null; saved: unknown[][]; status: string; histories: number }];
  const rows: SignInRow[] = [
    ["not remembered: SaveLogin forgets", (m) => {
      m.home.remember = false;
      m.agent.answer("signIn", () => "t");
      m.shell.answer("SaveLogin", () => undefined);
    }, { token: "t", saved: [[relay, null]], status: T.SignedInText, histories: 1 }],
    ["refused: nothing stored, nothing remembered or forgotten", (m) => {
      m.agent.fail("signIn", "InvalidOperation", "The relay refused this user name and password.");
    }, { token: null, saved: [], status: "The relay refused this user name and password.", histories: 0 }],
    ["a reply without a token", (m) => m.agent.fail("signIn", "InvalidData", "No token."),
      { token: null, saved: [], status: "No token.", histories: 0 }],
    ["the keyring fails: signed in, not refreshed", (m) => {
      m.agent.answer("signIn", () => "t");
      m.shell.fail("SaveLogin", "InvalidOperation", "The keyring failed (5).");
    }, { token: "t", saved: [[relay, { username: "ann", password: "pw" }]], status: "The keyring failed (5).",
      histories: 0 }],
  ];
  for (const [what, script, expected] of rows) {
    test(what, async () => {
      const m = await signedOut();
      script(m);
      await m.home.SignInNative();
      assert.equal(m.home.operatorToken, expected.token);
      assert.deepEqual(m.shell.of("SaveLogin"), expected.saved);
      assert.equal(m.home.viewerStatus, expected.status);
      assert.equal(m.module.of(ScriptFunctions.history).length, expected.histories);
      assert.deepEqual([m.home.operatorPassword, m.home.signingIn], ["", false]);
    });
  }

  test("without SaveLogin the token is still kept and the history asked", async () => {
    const agent = new FakeAgent({ canHost: false }).answer("signIn", () => "t");
    const m = await mount({ NativeApp: true, agent, InitialServer: relay });
    m.home.operatorPassword = "pw";
    await m.home.SignInNative();
    assert.deepEqual(m.module.of(ScriptFunctions.history), [["wss://relay.example/ws", "t"]]);
    assert.equal(m.home.viewerStatus, T.SignedInText);
  });
});

describe("sign-out", () => {
  async function signedIn() {
    const m = await nativePage({ ...host, sharing: false, requester: null, requestId: null });
    Object.assign(m.home, { operatorToken: "t", tokenServer: relay, server: "https://other.example/",
      operatorPassword: "left", historyOk: true, deviceList: [{ id: "1" }], viewerStatus: T.SignedInText });
    return m;
  }

  const ok = (log: string[], name: string) => () => {
    log.push(name);
  };
  const broken = (log: string[], name: string, kind: AgentErrorKind, message: string) => () => {
    log.push(name);
    throw new AgentError(kind, message);
  };
  type SignOutRow = [string, (m: Awaited<ReturnType<typeof signedIn>>, log: string[]) => void, {
    log: string[]; token: string | null; status: string }];
  const rows: SignOutRow[] = [
    ["forgets the token's relay first, then tells it; nothing says signed in any more", (m, log) => {
      m.shell.answer("SaveLogin", ok(log, "SaveLogin"));
      m.agent.answer("signOut", ok(log, "signOut"));
    }, { log: ["SaveLogin", "signOut"], token: null, status: "" }],
    ["a viewer's line in the status stays", (m, log) => {
      m.home.viewerStatus = "The host ended the session.";
      m.shell.answer("SaveLogin", ok(log, "SaveLogin"));
      m.agent.answer("signOut", ok(log, "signOut"));
    }, { log: ["SaveLogin", "signOut"], token: null, status: "The host ended the session." }],
    ["the keyring fails: still signed in and remembered", (m, log) => {
      m.shell.answer("SaveLogin", broken(log, "SaveLogin", "InvalidOperation", "The keyring failed (5)."));
      m.agent.answer("signOut", ok(log, "signOut"));
    }, { log: ["SaveLogin"], token: "t", status: "The keyring failed (5)." }],
    ["the relay fails: forgotten but still signed in", (m, log) => {
      m.shell.answer("SaveLogin", ok(log, "SaveLogin"));
      m.agent.answer("signOut", broken(log, "signOut", "HttpStatus", "The relay answered 500."));
    }, { log: ["SaveLogin", "signOut"], token: "t", status: "The relay answered 500." }],
    ["with no token only the remembered sign-in goes", (m, log) => {
      m.home.operatorToken = null;
      m.shell.answer("SaveLogin", ok(log, "SaveLogin"));
    }, { log: ["SaveLogin"], token: null, status: "" }],
  ];
  for (const [what, script, expected] of rows) {
    test(what, async () => {
      const m = await signedIn();
      const log: string[] = [];
      const tokenBefore = m.home.operatorToken;
      script(m, log);
      await m.home.SignOutNative();
      assert.deepEqual(log, expected.log);
      assert.deepEqual(m.shell.of("SaveLogin"), [[relay, null]]);
      if (expected.log.includes("signOut")) assert.deepEqual(m.agent.of("signOut"), [[relay, tokenBefore]]);
      assert.equal(m.home.operatorToken, expected.token);
      const out = expected.token === null;
      assert.deepEqual([m.home.operatorPassword, m.home.deviceList.length, m.home.historyOk],
        out ? ["", 0, false] : ["left", 1, true]);
      m.home.rule.request();
      await m.settle();
      assert.equal(m.home.viewerStatus, expected.status);
      assert.equal(m.$(`.${S.ViewerStatusStyle}`).textContent, expected.status);
    });
  }
});

describe("first render in native mode", () => {
  type StartRow = [string, Partial<AgentState>, boolean];
  const rows: StartRow[] = [
    ["a host that can host and is not connecting registers", { canHost: true, connectionEnabled: false }, true],
    ["a host already connecting does not", { canHost: true, connectionEnabled: true }, false],
    ["a machine that cannot host does not", { canHost: false, connectionEnabled: false }, false],
  ];
  for (const [what, state, registers] of rows) {
    test(what, async () => {
      const agent = new FakeAgent(state).answer("connect", () => undefined);
      const shell = new FakeShell();
      await mount({ NativeApp: true, agent, InitialServer: relay, MachineName: "desk-7", ...shell.props });
      assert.deepEqual(agent.of("connect"), registers ? [[relay, "desk-7"]] : []);
      assert.deepEqual(shell.of("LoadSavedLogin"), [[relay]], "after registering, the remembered sign-in");
    });
  }

  test("a registration the host session refuses is the error line, and the start goes on", async () => {
    const agent = new FakeAgent({ canHost: true }).fail("connect", "InvalidArgument", "Name the host.");
    const shell = new FakeShell().answer("LoadSavedLogin", () => ({ username: "ann", password: "pw" }));
    agent.answer("signIn", () => "t");
    shell.answer("SaveLogin", () => undefined);
    const m = await mount({ NativeApp: true, agent, InitialServer: relay, ...shell.props });
    assert.equal(m.home.hostError, "Name the host.");
    assert.equal(m.home.hostBusy, false);
    assert.equal(m.home.operatorToken, "t");
  });

  test("the remembered sign-in fills the fields, signs in, and the history is asked twice", async () => {
    const agent = new FakeAgent({ canHost: false });
    const fields: unknown[] = [];
    agent.answer("signIn", (...args) => {
      fields.push(args);
      return "t";
    });
    const shell = new FakeShell().answer("LoadSavedLogin", () => ({ username: "ann", password: "remembered" }));
    shell.answer("SaveLogin", () => undefined);
    const m = await mount({ NativeApp: true, agent, InitialServer: relay, ...shell.props });
    assert.deepEqual(fields, [[relay, "ann", "remembered"]]);
    assert.deepEqual([m.home.operatorUser, m.home.operatorPassword, m.home.operatorToken], ["ann", "", "t"]);
    assert.deepEqual(m.module.of(ScriptFunctions.history), [["wss://relay.example/ws", "t"], ["wss://relay.example/ws", "t"]]);
    assert.deepEqual(shell.of("SaveLogin"), [[relay, { username: "ann", password: "remembered" }]]);
    assert.notEqual(m.home.pollTask, null);
  });

  for (const kind of ["InvalidArgument", "InvalidOperation", "Json", "Io", "Bridge"] as AgentErrorKind[]) {
    const caught = RememberedSignInKinds.includes(kind);
    test(`a ${kind} failure of the remembered sign-in ${caught ? "is the status line" : "ends the first render"}`, async () => {
      const shell = new FakeShell().fail("LoadSavedLogin", kind, "No keyring.");
      const m = await mount({ NativeApp: true, agent: new FakeAgent({ canHost: false }), InitialServer: relay,
        ...shell.props });
      assert.equal(m.home.operatorToken, null);
      if (caught) {
        assert.equal(m.home.viewerStatus, T.SavedSignInPrefix + "No keyring.");
        assert.notEqual(m.home.pollTask, null);
      } else {
        assert.equal(m.home.pageFault, T.PageFaultPrefix + "No keyring.");
        assert.equal(m.home.pollTask, null);
      }
    });
  }

  test("a page removed while registering does not sign in", async () => {
    const agent = new FakeAgent({ canHost: true });
    const held = agent.hold("connect");
    const shell = new FakeShell();
    const m = await mount({ NativeApp: true, agent, InitialServer: relay, ...shell.props });
    await m.unmount();
    held[0]!.resolve(undefined);
    await m.settle();
    assert.deepEqual(shell.of("LoadSavedLogin"), []);
  });
});
