// The workspace page's state and handlers against a fake module, a fake host session and a manual clock:
// initialisation, the first render, the render rule, the history and its poll, joining, the handlers'
// failures and teardown.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { BadRelayText, KeyBackspace, KeyEnter, KindJoin } from "../../src/generated/shared-constants";
import { PageCallbacks, ScriptFunctions } from "../../src/shared/script-contract";
import { PollPeriodMs, relayOfPage } from "../../src/shared/pages/home";
import * as T from "../../src/shared/pages/texts";
import { device, FakeModule, Held, HistoryKind, mount } from "./page-support";

const unhandled: unknown[] = [];
const onUnhandled = (reason: unknown) => unhandled.push(reason);
before(() => process.on("unhandledRejection", onUnhandled));
after(() => {
  process.off("unhandledRejection", onUnhandled);
  assert.deepEqual(unhandled, [], "no handler failure escapes as an unhandled rejection");
});

const password = "correct-horse-battery";

describe("initialisation", () => {
  for (const [address, relay] of [
    ["https://relay.example/workspace/devices?x=1#y", "https://relay.example"],
    ["https://relay.example:8443/a/b", "https://relay.example:8443"],
    ["https://relay.example:443/", "https://relay.example"],
    ["http://[::1]:8080/page", "http://[::1]:8080"],
  ] as const) {
    test(`browser mode takes the relay ${relay} from the page address ${address}`, () => {
      assert.equal(relayOfPage(address), relay);
    });
  }

  test("native mode takes the machine's name and InitialServer, even an empty one", async () => {
    const m = await mount({ NativeApp: true, MachineName: "desk-7", InitialServer: "", started: false });
    assert.deepEqual([m.home.hostName, m.home.server], ["desk-7", ""]);
  });

  for (const [selected, taken] of [["123456789", true], ["12345678", false], ["1234567890", false],
    ["12345678x", false], [null, false]] as const) {
    test(`SelectedId ${JSON.stringify(selected)} ${taken ? "presets" : "leaves empty"} the device number`, async () => {
      const m = await mount({ SelectedId: selected, started: false });
      assert.equal(m.home.targetId, taken ? selected : "");
    });
  }

  test("the page subscribes to the host session once and renders on its changes", async () => {
    const m = await mount();
    assert.equal(m.agent.subscribers, 1);
    const before = m.home.renders;
    m.agent.change({ status: "one" });
    m.agent.change({ status: "two" });
    await m.settle();
    assert.equal(m.home.renders, before + 1);
  });
});

describe("first render", () => {
  test("browser mode: import, init with the page reference, sidebar state, history without a token, poll", async () => {
    const m = await mount();
    assert.deepEqual(m.module.names(), [ScriptFunctions.init, ScriptFunctions.sidebarState, ScriptFunctions.history]);
    assert.equal(m.module.of(ScriptFunctions.init)[0]![0], m.home.pageReference);
    assert.deepEqual(m.module.of(ScriptFunctions.history)[0], ["ws://127.0.0.1:8080/ws", null]);
    assert.equal(m.home.scriptReady, true);
    assert.equal(m.home.sidebarOpen, true);
    assert.notEqual(m.home.pollTask, null);
    assert.equal(m.$("fieldset").hasAttribute("disabled"), false);
  });

  test("a failed import is shown, the page keeps working and the poll still runs", async () => {
    const m = await mount({ importFails: "no such module" });
    assert.equal(m.home.viewerStatus, T.FirstRenderFailedPrefix + "no such module");
    assert.equal(m.$(".viewer-status").textContent, T.FirstRenderFailedPrefix + "no such module");
    assert.deepEqual([m.home.scriptReady, m.home.scriptModule, m.home.pageReference], [false, null, null]);
    assert.notEqual(m.home.pollTask, null);
    assert.equal(m.$("fieldset").hasAttribute("disabled"), true);
    // Handlers that need the module say so; those that only forward do nothing.
    assert.equal(m.button(T.TestText).disabled, true);
    await m.home.TestConnection();
    assert.equal(m.home.testResult, T.TestFailedPrefix + T.ScriptMissingText);
    await m.home.Join();
    assert.equal(m.home.viewerStatus, T.ScriptMissingText);
    await m.home.StopViewer();
    await m.home.CancelViewerFile();
    m.home.textToType = "abc";
    await m.home.SendText();
    assert.equal(m.home.textToType, "");
  });

  test("a failed initialisation is shown the same way", async () => {
    const module = new FakeModule().fail(ScriptFunctions.init, "init broke");
    const m = await mount({ module });
    assert.equal(m.home.viewerStatus, T.FirstRenderFailedPrefix + "init broke");
    assert.equal(m.home.scriptReady, false);
    assert.notEqual(m.home.pollTask, null);
  });

  test("native mode that cannot host and remembers no sign-in: no registration, no sign-in, no history", async () => {
    const m = await mount({ NativeApp: true, InitialServer: "https://relay.example/" });
    assert.deepEqual(m.module.names(), [ScriptFunctions.init]);
    assert.deepEqual(m.agent.calls, []);
    assert.equal(m.$(".empty").textContent!.includes(T.SignInFirstText), true);
  });

  test("sidebar changes reach the module on the next render, once, always as true", async () => {
    const m = await mount();
    m.home.toggleSidebar();
    m.home.toggleSidebar();
    m.home.toggleSidebar();
    m.home.rule.request();
    await m.settle();
    assert.deepEqual(m.module.of(ScriptFunctions.sidebar), [[true]]);
    assert.equal(m.home.sidebarChanged, false);
  });
});

describe("render rule", () => {
  test("a handler that never waits renders once; one that waits renders at its wait and at its end", async () => {
    const m = await mount();
    let before = m.home.renders;
    await m.click(m.button(T.FilterAllText));
    assert.equal(m.home.renders, before + 1);

    const held = m.module.hold(ScriptFunctions.test);
    before = m.home.renders;
    m.button(T.TestText).click();
    await m.settle();
    assert.equal(m.home.renders, before + 1);
    assert.equal(m.button(T.TestingText).disabled, true);
    held[0]!.resolve("fine");
    await m.settle();
    assert.equal(m.home.renders, before + 2);
    assert.equal(m.$(".test [role=status]").textContent, "fine");
  });

  test("callbacks store every value, then coalesce into one render", async () => {
    const m = await mount();
    const before = m.home.renders;
    await Promise.all([
      m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "Office", true),
      m.module.callback(PageCallbacks.remoteDetails, { user: "ann", localAddresses: "10.0.0.2" }),
      m.module.callback(PageCallbacks.filesChanged, "Sending a.txt", "", 5, true, 2, 0, false),
    ]);
    await m.settle();
    assert.equal(m.home.renders, before + 1);
    const h = m.home;
    assert.deepEqual([h.viewerStatus, h.viewerConnected, h.viewerControl, h.remoteName, h.viewerActive],
      ["Viewing.", true, false, "Office", true]);
    assert.equal(h.remoteDetails?.user, "ann");
    assert.deepEqual([h.viewerFileStatus, h.viewerOfferName, h.viewerOfferSize, h.viewerTransferBusy, h.viewerDone,
      h.viewerTotal, h.viewerFileReady], ["Sending a.txt", "", 5, true, 2, 0, false]);
    // A busy transfer whose total is 0 shows a bar of maximum 1.
    assert.equal(m.$("progress").getAttribute("max"), "1");
    // Active false with connected true is stored as given.
    await m.module.callback(PageCallbacks.viewerChanged, null, true, true, null, false);
    assert.deepEqual([h.viewerStatus, h.viewerConnected, h.viewerActive], [null, true, false]);
  });

  test("a failed handler is shown on the page's fault line and the page goes on", async () => {
    const module = new FakeModule().fail(ScriptFunctions.stop, "stop broke");
    const m = await mount({ module });
    await m.module.callback(PageCallbacks.viewerChanged, "Joining", false, false, "", true);
    await m.settle();
    await m.click(m.button(T.CancelJoinText));
    assert.equal(m.$(".page-fault").hidden, false);
    assert.equal(m.$(".page-fault").textContent!.startsWith(T.PageFaultPrefix + "stop broke"), true);
    await m.click(m.button(T.DismissText));
    assert.equal(m.$(".page-fault").hidden, true);
  });
});

describe("device history", () => {
  const replies: [string, unknown, boolean, string][] = [
    ["history without devices", { kind: HistoryKind }, true, ""],
    ["another kind with a text", { kind: "error", text: "Sign in first." }, false, "Sign in first."],
    ["another kind without a text", { kind: "error" }, false, T.HistoryFailedText],
    ["no reply at all", null, false, T.HistoryFailedText],
    ["not a record", "history", false, T.HistoryFailedText],
  ];
  for (const [what, reply, ok, error] of replies) {
    test(`${what}: ok ${ok}, error line ${JSON.stringify(error)}`, async () => {
      const module = new FakeModule();
      const m = await mount({ module });
      module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, devices: [device("111111111", "A", true)] }));
      await m.home.RefreshHistory();
      module.answer(ScriptFunctions.history, () => reply);
      await m.home.RefreshHistory();
      assert.equal(m.home.historyOk, ok);
      assert.equal(m.home.historyError, error);
      // A failure keeps the list of the last good reply; a good one without devices empties it.
      assert.equal(m.home.deviceList.length, ok ? 0 : 1);
    });
  }

  for (const [what, fault] of [["a failing module call", "socket"], ["a relay address the page refuses", ""]] as const) {
    test(`${what} shows the history-error text and keeps the list`, async () => {
      const module = new FakeModule();
      const m = await mount({ module });
      module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, devices: [device("111111111", "A", true)] }));
      await m.home.RefreshHistory();
      if (fault) module.fail(ScriptFunctions.history, fault);
      else m.home.server = "ftp://relay.example/";
      await m.home.RefreshHistory();
      assert.deepEqual([m.home.historyOk, m.home.historyError, m.home.deviceList.length, m.home.refreshing],
        [false, T.HistoryErrorText, 1, false]);
    });
  }

  test("browser mode keeps the reply as its own device, and drops its password after a failed refresh", async () => {
    const module = new FakeModule();
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, id: "123456789", name: "Mine", secret: "s3cret",
      online: true, devices: [] }));
    const m = await mount({ module });
    assert.equal(m.home.thisDevice?.secret, "s3cret");
    assert.equal(m.$(".secret").textContent, "s3cret");
    module.answer(ScriptFunctions.history, () => ({ kind: "error", text: "down" }));
    await m.home.RefreshHistory();
    assert.equal(m.home.thisDevice?.secret, null);
    assert.equal(m.home.thisDevice?.name, "Mine");
  });

  test("a refresh asked while one runs is dropped, without a render", async () => {
    const module = new FakeModule();
    const m = await mount({ module });
    const held = module.hold(ScriptFunctions.history);
    const first = m.home.RefreshHistory();
    await m.settle();
    const before = m.home.renders;
    await m.home.RefreshHistory();
    assert.equal(held.length, 1);
    assert.equal(m.home.renders, before);
    held[0]!.resolve({ kind: HistoryKind, devices: [] });
    await first;
  });

  test("native mode sends the operator token only to the relay that issued it", async () => {
    const module = new FakeModule();
    const m = await mount({ module, NativeApp: true, InitialServer: "https://relay.example/" });
    Object.assign(m.home, { operatorToken: "tok", tokenServer: "https://relay.example/" });
    await m.home.RefreshHistory();
    m.home.server = "https://other.example/";
    await m.home.RefreshHistory();
    assert.deepEqual(module.of(ScriptFunctions.history), [["wss://relay.example/ws", "tok"],
      ["wss://other.example/ws", null]]);
  });
});

describe("history poll", () => {
  async function polling() {
    const module = new FakeModule();
    const m = await mount({ module });
    return { m, module, refreshes: () => module.of(ScriptFunctions.history).length };
  }

  test("refreshes every period from the end of the first render, never at its start", async () => {
    const { m, refreshes } = await polling();
    assert.equal(refreshes(), 1);
    m.clock.advance(PollPeriodMs - 1);
    await m.settle();
    assert.equal(refreshes(), 1);
    m.clock.advance(1);
    await m.settle();
    assert.equal(refreshes(), 2);
    m.clock.advance(PollPeriodMs);
    await m.settle();
    assert.equal(refreshes(), 3);
  });

  test("never overlaps: ticks during a long refresh are held, one at most", async () => {
    const { m, module, refreshes } = await polling();
    const held = module.hold(ScriptFunctions.history);
    m.clock.advance(PollPeriodMs);
    await m.settle();
    assert.equal(held.length, 1);
    m.clock.advance(3 * PollPeriodMs);
    await m.settle();
    assert.equal(held.length, 1);
    held[0]!.resolve({ kind: HistoryKind, devices: [] });
    await m.settle();
    // The held tick ends the next wait at once; the others were dropped.
    assert.equal(held.length, 2);
    held[1]!.resolve({ kind: HistoryKind, devices: [] });
    await m.settle();
    assert.equal(refreshes(), 3);
  });

  test("failing refreshes never end the poll", async () => {
    const { m, module, refreshes } = await polling();
    module.fail(ScriptFunctions.history, "bridge gone");
    for (let i = 0; i < 3; i++) {
      m.clock.advance(PollPeriodMs);
      await m.settle();
    }
    m.home.server = "not an address";
    m.clock.advance(PollPeriodMs);
    await m.settle();
    assert.equal(refreshes(), 4);
    assert.equal(m.home.historyError, T.HistoryErrorText);
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, devices: [device("111111111", "A", true)] }));
    m.home.server = "http://127.0.0.1:8080";
    m.clock.advance(PollPeriodMs);
    await m.settle();
    assert.equal(m.home.historyOk, true);
  });
});

describe("teardown", () => {
  test("ends the poll, leaves the host session, disposes and releases the module and the page reference", async () => {
    const m = await mount();
    const page = m.module.page!;
    await m.unmount();
    assert.equal(m.clock.pending, 0, "the poll's timer is gone");
    assert.equal(m.agent.subscribers, 0);
    assert.equal(m.module.names().at(-1), ScriptFunctions.dispose);
    await assert.rejects(m.home.scriptModule!.invoke(ScriptFunctions.stop));
    await assert.rejects(page.invokeMethodAsync(PageCallbacks.viewerChanged, "late", false, false, "", false));
    assert.notEqual(m.home.viewerStatus, "late");
  });

  test("a refresh running at teardown ends first; the module is disposed after it", async () => {
    const { module, m } = await (async () => {
      const module = new FakeModule();
      return { module, m: await mount({ module }) };
    })();
    const held = module.hold(ScriptFunctions.history);
    m.clock.advance(PollPeriodMs);
    await m.settle();
    const unmounting = m.unmount();
    await m.settle();
    assert.equal(module.of(ScriptFunctions.dispose).length, 0);
    held[0]!.resolve({ kind: HistoryKind, devices: [] });
    await unmounting;
    assert.deepEqual(module.names().slice(-2), [ScriptFunctions.history, ScriptFunctions.dispose]);
  });

  test("a page removed before its module loaded acquires nothing afterwards", async () => {
    const gate = new Held();
    const m = await mount({ importGate: gate.promise });
    await m.unmount();
    gate.resolve(undefined);
    await m.settle();
    assert.equal(m.home.scriptModule, null);
    assert.equal(m.home.pollTask, null);
    assert.deepEqual(m.module.names(), []);
  });

  test("a page removed mid-handler renders nothing afterwards", async () => {
    const module = new FakeModule();
    const held = module.hold(ScriptFunctions.connect);
    const m = await mount({ module });
    Object.assign(m.home, { targetId: "123456789", targetPassword: password });
    const joining = m.home.Join();
    await m.settle();
    await m.unmount();
    const renders = m.home.renders;
    held[0]!.resolve(undefined);
    await joining;
    await m.settle();
    assert.equal(m.home.renders, renders);
  });

  test("a module whose disposal fails still lets the page reference go", async () => {
    const module = new FakeModule().fail(ScriptFunctions.dispose, "gone");
    const m = await mount({ module });
    const page = module.page!;
    await m.unmount();
    await assert.rejects(page.invokeMethodAsync(PageCallbacks.remoteDetails, null));
  });
});

describe("joining", () => {
  test("sends the six members, untrimmed, with no token in browser mode, then forgets the password", async () => {
    const m = await mount();
    Object.assign(m.home, { targetId: "123456789", targetPassword: ` ${password} `, displayName: " Ann ",
      requestControl: false });
    await m.home.Join();
    const [address, join] = m.module.of(ScriptFunctions.connect)[0] as [string, Record<string, unknown>];
    assert.equal(address, "ws://127.0.0.1:8080/ws");
    assert.deepEqual([join.kind, join.id, join.secret, join.name, join.control, join.token],
      [KindJoin, "123456789", ` ${password} `, " Ann ", false, null]);
    assert.deepEqual([join.action, join.devices, join.size], [null, null, 0]);
    assert.equal(m.home.targetPassword, "");
    assert.equal(m.home.viewerActive, true);
  });

  const failures: [string, Record<string, unknown>, string][] = [
    ["8 digits", { targetId: "12345678" }, T.JoinFieldsText],
    ["10 digits", { targetId: "1234567890" }, T.JoinFieldsText],
    ["a letter in the number", { targetId: "12345678a" }, T.JoinFieldsText],
    ["11-character password", { targetPassword: "a".repeat(11) }, T.JoinFieldsText],
    ["129-character password", { targetPassword: "a".repeat(129) }, T.JoinFieldsText],
    ["a blank display name", { displayName: "   " }, T.JoinFieldsText],
    ["a relay the page refuses", { server: "https://relay.example/path" }, BadRelayText],
  ];
  for (const [what, fields, text] of failures) {
    test(`${what}: "${text.slice(0, 30)}…", the password kept`, async () => {
      const m = await mount();
      Object.assign(m.home, { targetId: "123456789", targetPassword: password, ...fields });
      const kept = m.home.targetPassword;
      await m.home.Join();
      assert.deepEqual([m.home.viewerStatus, m.home.viewerActive, m.home.targetPassword], [text, false, kept]);
      assert.equal(m.module.of(ScriptFunctions.connect).length, 0);
    });
  }

  for (const length of [12, 128]) {
    test(`a password of ${length} characters is sent`, async () => {
      const m = await mount();
      Object.assign(m.home, { targetId: "123456789", targetPassword: "p".repeat(length) });
      await m.home.Join();
      assert.equal(m.module.of(ScriptFunctions.connect).length, 1);
    });
  }

  test("a failing connect shows its message and keeps the password", async () => {
    const module = new FakeModule().fail(ScriptFunctions.connect, "A viewer session is already running.");
    const m = await mount({ module });
    Object.assign(m.home, { targetId: "123456789", targetPassword: password });
    await m.home.Join();
    assert.deepEqual([m.home.viewerStatus, m.home.viewerActive, m.home.targetPassword],
      ["A viewer session is already running.", false, password]);
  });

  test("native mode: signed out, or signed in at another relay, asks to sign in first and drops the token", async () => {
    const m = await mount({ NativeApp: true, InitialServer: "https://relay.example/" });
    Object.assign(m.home, { targetId: "12345678", targetPassword: "short" });
    await m.home.Join();
    assert.equal(m.home.viewerStatus, T.SignInRequiredText, "before the input check");
    Object.assign(m.home, { operatorToken: "tok", tokenServer: "https://relay.example", targetId: "123456789",
      targetPassword: password });
    await m.home.Join();
    assert.deepEqual([m.home.viewerStatus, m.home.operatorToken], [T.SignInRequiredText, null]);
    Object.assign(m.home, { operatorToken: "tok", tokenServer: "https://relay.example/" });
    await m.home.Join();
    assert.equal((m.module.of(ScriptFunctions.connect)[0]![1] as Record<string, unknown>).token, "tok");
  });

  test("trying a device: a fresh history decides; offline and missing entries are refused; the password is asked", async () => {
    const module = new FakeModule();
    const listed = [device("111111111", "Office", true), device("222222222", "Lab", false)];
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, devices: listed }));
    const m = await mount({ module });

    m.home.targetPassword = password;
    await m.home.TryDevice(device("222222222", "Lab", true));
    assert.deepEqual([m.home.viewerStatus, m.home.targetId, m.home.targetPassword], [T.OfflineText, "222222222", ""]);

    await m.home.TryDevice(device("333333333", "Gone", true));
    assert.equal(m.home.viewerStatus, T.OfflineText);

    await m.home.TryDevice(device("111111111", "Office", true));
    assert.equal(m.home.viewerStatus, T.AskPasswordPrefix + "Office" + T.AskPasswordSuffix);

    m.home.targetPassword = password;
    await m.home.TryDevice(device("111111111", "Office", true));
    assert.equal(module.of(ScriptFunctions.connect).length, 1, "the same device keeps the password and joins");

    module.answer(ScriptFunctions.history, () => ({ kind: "error", text: "Relay says no." }));
    await m.home.TryDevice(device("111111111", "Office", true));
    assert.equal(m.home.viewerStatus, "Relay says no.");
  });
});

describe("viewer controls and their failures", () => {
  const forwards: [string, string, unknown[]][] = [
    ["StopViewer", ScriptFunctions.stop, []],
    ["Fullscreen", ScriptFunctions.fullscreen, []],
    ["SendEnter", ScriptFunctions.key, [KeyEnter]],
    ["SendBack", ScriptFunctions.key, [KeyBackspace]],
    ["SendViewerFile", ScriptFunctions.sendFile, []],
    ["AcceptViewerFile", ScriptFunctions.acceptFile, []],
    ["CancelViewerFile", ScriptFunctions.cancelFile, []],
    ["DownloadViewerFile", ScriptFunctions.downloadFile, []],
  ];
  for (const [handler, fn, args] of forwards) {
    test(`${handler} calls ${fn}(${args.join(", ")}) and lets its failure through`, async () => {
      const module = new FakeModule();
      const m = await mount({ module });
      const page = m.home as unknown as Record<string, () => Promise<void>>;
      await page[handler]!();
      assert.deepEqual(module.of(fn), [args]);
      module.fail(fn, "refused");
      await assert.rejects(page[handler]!(), /refused/);
    });
  }

  test("SendText sends the field as typed and empties it; a failure keeps it", async () => {
    const module = new FakeModule();
    const m = await mount({ module });
    m.home.textToType = "  two words ";
    await m.home.SendText();
    assert.deepEqual([module.of(ScriptFunctions.text), m.home.textToType], [[["  two words "]], ""]);
    module.fail(ScriptFunctions.text, "Input is not allowed now.");
    m.home.textToType = "kept";
    await assert.rejects(m.home.SendText());
    assert.equal(m.home.textToType, "kept");
  });

  const handled: [string, string, (held: Held[]) => void, string, string][] = [
    ["TestConnection", ScriptFunctions.test, (h) => h[0]!.reject(new Error("Could not reach the relay.")),
      "testResult", T.TestFailedPrefix + "Could not reach the relay."],
    ["TestConnection", ScriptFunctions.test, (h) => h[0]!.resolve("The relay answered in 4 ms."),
      "testResult", "The relay answered in 4 ms."],
    ["CopyClientLink", ScriptFunctions.copyLink, (h) => h[0]!.reject(new Error("clipboard")),
      "copyLinkResult", T.CopyFailedText],
    ["CopyClientLink", ScriptFunctions.copyLink, (h) => h[0]!.resolve(undefined), "copyLinkResult", T.LinkCopiedText],
  ];
  for (const [handler, fn, settle, field, text] of handled) {
    test(`${handler} leaves ${field} = "${text}"`, async () => {
      const module = new FakeModule();
      const m = await mount({ module });
      const held = module.hold(fn);
      const page = m.home as unknown as Record<string, unknown>;
      const running = (page[handler] as () => Promise<void>).call(m.home);
      if (handler === "TestConnection") assert.deepEqual([m.home.testing, m.home.testResult], [true, T.TestingText]);
      settle(held);
      await running;
      assert.equal(page[field], text);
      assert.equal(m.home.testing, false);
    });
  }

  test("the test sends the relay field as typed", async () => {
    const module = new FakeModule();
    const m = await mount({ module });
    m.home.server = "relay.example:99 ";
    await m.home.TestConnection();
    assert.deepEqual(module.of(ScriptFunctions.test), [["relay.example:99 "]]);
  });
});
