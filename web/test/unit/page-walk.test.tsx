// The workspace page as a person meets it, against the fakes of its seams: controls that follow what is typed,
// texts that tell the current state and go with the next action, the keyboard focus that never falls to the
// document's body when its control goes, and the sidebar's first layout and modal state.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MenuButtonId, PageCallbacks, ScriptFunctions, SidebarId, StageId } from "../../src/shared/script-contract";
import type { AgentState, HostTransferState } from "../../src/shared/pages/agent";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import {
  device, FakeAgent, FakeLayout, FakeModule, FakeShell, HistoryKind, mount, type Mounted,
} from "./page-support";

const relay = "https://relay.example/";
const idleFiles: HostTransferState = { status: "No file transfer.", busy: false, transferred: 0, total: 0,
  pending: null, completedPath: null };
const host: Partial<AgentState> = { canHost: true, connected: true, connectionEnabled: true, deviceId: "123456789",
  secret: "pass", status: "Ready.", files: idleFiles };

function nativePage(state: Partial<AgentState> = host): Promise<Mounted> {
  return mount({ NativeApp: true, agent: new FakeAgent(state), InitialServer: relay });
}

const focusedId = (m: Mounted) => (m.document.activeElement as HTMLElement | null)?.id ?? "";

describe("the fixed password: what enables saving follows what is typed", () => {
  test("typed, the field enables the save button at once; the field's commit is what is saved; the rule is said",
    async () => {
    const m = await nativePage();
    m.agent.answer("setPassword", () => undefined);
    const field = m.$(`#${S.FixedPasswordFieldId}`) as HTMLInputElement;
    const save = m.button(T.SavePasswordText);
    assert.equal(m.document.getElementById(field.getAttribute("aria-describedby")!)?.textContent, T.FixedPasswordRule);
    await m.type(field, "a".repeat(11));
    assert.equal(save.disabled, true);
    await m.type(field, "a".repeat(12));
    assert.equal(save.disabled, false, "no commit needed: the button follows the typing");
    assert.equal(m.home.fixedPassword, "", "the binding still commits on change");
    // A click takes the focus from the field, which commits it first; then the button saves what it holds.
    field.dispatchEvent(new m.window.Event("change", { bubbles: true }) as never);
    await m.click(save);
    assert.deepEqual(m.agent.of("setPassword"), [["a".repeat(12)]]);
    assert.equal(field.value, "");
    assert.equal(save.disabled, true, "emptied, the field disables the button again");
    });
});

describe("texts that tell the current state", () => {
  test("a host error line goes with the next file action, or at once with its Dismiss button", async () => {
    const m = await nativePage({ ...host, sharing: true });
    m.home.hostError = "This file cannot be offered: it is larger than 100 MiB.";
    m.home.rule.request();
    await m.settle();
    const line = m.$(`.${S.ErrorLineStyle}`);
    assert.ok(line.textContent!.startsWith(m.home.hostError));
    await m.click([...line.querySelectorAll("button")].find((b) => b.textContent === T.DismissText)!);
    assert.equal(m.home.hostError, "");
    assert.equal(m.$(`.${S.ErrorLineStyle}`).querySelectorAll("button").length, 0, "nothing to dismiss");
  });

  test("the host's transfer cut by the end of its session keeps its line in the sidebar until the next action",
    async () => {
      const m = await nativePage({ ...host, sharing: true,
        files: { ...idleFiles, status: "Sending a.bin", busy: true } });
      m.agent.answer("disconnect", () => undefined);
      const sidebar = () => m.$(`#${SidebarId}`).textContent!;
      const line = T.FilesLinePrefix + "The file transfer ended with its session.";
      m.agent.change({ sharing: false, files: { ...idleFiles, status: "The file transfer ended with its session." } });
      await m.settle();
      assert.equal(m.$$(`main > .${S.FilesStyle}`).length, 0, "the host's file panel went with the session");
      assert.ok(sidebar().includes(line), sidebar());
      // The connection that comes back after a lost one has a transfer of its own, which has seen nothing.
      m.agent.change({ files: idleFiles });
      await m.settle();
      assert.ok(sidebar().includes(line), sidebar());
      await m.click(m.button(T.DisconnectText));
      assert.ok(!sidebar().includes(T.FilesLinePrefix), "the next action takes it away");

      // A session that ends with nothing current leaves no such line; a new session takes an old one away.
      m.agent.change({ sharing: true, files: { ...idleFiles, status: "File delivered." } });
      m.agent.change({ sharing: false });
      await m.settle();
      assert.ok(!sidebar().includes(T.FilesLinePrefix));
      m.agent.change({ sharing: true, files: { ...idleFiles, pending: { name: "x" } as never } });
      m.agent.change({ sharing: false, files: idleFiles });
      await m.settle();
      assert.ok(sidebar().includes(T.FilesLinePrefix));
      m.agent.change({ sharing: true });
      await m.settle();
      assert.ok(!sidebar().includes(T.FilesLinePrefix));

      // The host's own word, whatever order its state takes: the line ended while the session still showed.
      m.agent.change({ sharing: true, files: { ...idleFiles, status: "Receiving b.bin", busy: true } });
      m.agent.change({ files: { ...idleFiles, status: "The file transfer ended with its session." } });
      await m.settle();
      assert.ok(!sidebar().includes(T.FilesLinePrefix), "the panel tells it while it is there");
      m.agent.change({ sharing: false });
      await m.settle();
      assert.ok(sidebar().includes(line), sidebar());
    });

  test("a host file action's failure goes with its session; another action's failure stays", async () => {
    const shell = new FakeShell();
    const agent = new FakeAgent({ ...host, sharing: true });
    const m = await mount({ NativeApp: true, agent, InitialServer: relay, ...shell.props });
    const refusal = "This file cannot be offered: it is larger than 100 MiB.";
    shell.answer("SendHostFile", () => { throw new Error(refusal); });
    await m.home.SendNativeFile();
    assert.equal(m.home.hostError, refusal);
    agent.change({ sharing: false });
    await m.settle();
    assert.equal(m.home.hostError, "", "the session whose files it spoke of ended");

    agent.change({ sharing: true });
    await m.home.SendNativeFile();
    agent.answer("disconnect", () => { throw new Error("The host session is busy."); });
    await m.home.Disconnect();
    agent.change({ sharing: false });
    await m.settle();
    assert.equal(m.home.hostError, "The host session is busy.");
  });

  test("a transfer action's refusal leaves the fault line with the next transfer action, another's failure stays",
    async () => {
      const module = new FakeModule();
      const m = await mount({ module });
      await m.module.callback(PageCallbacks.viewerChanged, "Viewing", true, false, "Host", true);
      await m.settle();
      const fault = () => m.$(`.${S.FaultStyle}`);
      const line = () => (fault().hidden ? null : fault().firstChild!.textContent);
      const send = async (failure: string | null) => {
        if (failure === null) module.answer(ScriptFunctions.sendFile, () => undefined);
        else module.fail(ScriptFunctions.sendFile, failure);
        await m.click(m.button(T.SendFileText));
        await m.settle();
      };

      await send("Too large.");
      assert.equal(line(), T.PageFaultPrefix + "Too large.");
      await send("Bad name.");
      assert.equal(line(), T.PageFaultPrefix + "Bad name.", "the next refusal replaces it");
      await send(null);
      assert.equal(line(), null, "a transfer action that went through takes the refusal away");

      await send("Too large.");
      module.fail(ScriptFunctions.fullscreen, "No full screen.");
      await m.click(m.button(T.FullscreenText));
      await m.settle();
      await send(null);
      assert.equal(line(), T.PageFaultPrefix + "No full screen.", "another action's failure is not the transfer's");
    });

  test("the viewer's transfer line that matters after its session stays in view when the stage goes", async () => {
    const m = await mount();
    const connect = () => [...m.$(`.${S.ConnectStyle}`).querySelectorAll("[role=status]")].map((e) => e.textContent);
    await m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "Host", true);
    await m.module.callback(PageCallbacks.filesChanged, "Receiving a.bin", "", 0, true, 10, 20, false);
    await m.settle();
    assert.deepEqual(connect(), ["Viewing."], "in a session the Files panel has the line");
    await m.module.callback(PageCallbacks.filesChanged, "The file transfer ended with its session.", "", 0, false, 0,
      0, false);
    await m.module.callback(PageCallbacks.viewerChanged, "The host ended the session.", false, false, "", false);
    await m.settle();
    assert.equal(m.$(`#${StageId}`).hidden, true);
    assert.deepEqual(connect(), ["The host ended the session.",
      T.FilesLinePrefix + "The file transfer ended with its session."]);
    await m.module.callback(PageCallbacks.filesChanged, T.InitialViewerFileText, "", 0, false, 0, 0, false);
    await m.settle();
    assert.deepEqual(connect(), ["The host ended the session."], "no line about no transfer");
  });

  test("join waits, and says why, while this device is viewed", async () => {
    const m = await nativePage({ ...host, sharing: true });
    const join = m.$(`#${S.JoinButtonId}`) as HTMLButtonElement;
    assert.equal(join.disabled, true);
    assert.equal(m.document.getElementById(join.getAttribute("aria-describedby")!)?.textContent,
      T.JoinWhileSharingText);
    m.agent.change({ sharing: false });
    await m.settle();
    assert.equal(join.disabled, false);
    assert.equal(join.getAttribute("aria-describedby"), null);
    assert.ok(!m.root.textContent!.includes(T.JoinWhileSharingText));
  });

  test("while the host has not answered, the badge tells what was asked; then what was granted", async () => {
    const m = await mount();
    const badge = () => m.$(`#${StageId} .${S.BadgeStyle}`).textContent;
    for (const [wish, asked, granted, control] of [[true, T.ControlAskedBadgeText, T.ControlBadgeText, true],
      [false, T.ViewAskedBadgeText, T.ViewOnlyBadgeText, false], [true, T.ControlAskedBadgeText, T.ViewOnlyBadgeText,
        false]] as const) {
      m.home.requestControl = wish;
      await m.module.callback(PageCallbacks.viewerChanged, "Waiting.", true, false, "123456789", true);
      await m.settle();
      assert.equal(badge(), asked);
      await m.module.callback(PageCallbacks.remoteDetails, null);
      await m.module.callback(PageCallbacks.viewerChanged, "Started.", true, control, "Host", true);
      await m.settle();
      assert.equal(badge(), granted);
      await m.module.callback(PageCallbacks.viewerChanged, "Ended.", false, false, "", false);
      await m.settle();
    }
  });

  test("the empty list's texts and the unregistered device only after a list was loaded", async () => {
    const module = new FakeModule().fail(ScriptFunctions.history, "No relay.");
    const m = await mount({ module });
    const text = () => m.root.textContent!;
    assert.ok(text().includes(T.HistoryErrorText));
    for (const wrong of [T.NoDevicesText, T.EmptyHint, T.NoDeviceText, T.NoDeviceHint]) {
      assert.ok(!text().includes(wrong), `"${wrong}" after a failed load`);
    }
    assert.ok(text().includes(T.DeviceNotKnownText));
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, id: "12345678", devices: [] }));
    await m.home.RefreshHistory();
    assert.ok(text().includes(T.NoDevicesText) && text().includes(T.NoDeviceText));
    assert.ok(!text().includes(T.DeviceNotKnownText));
    // A later failure keeps what the last list told of the page's own device.
    module.fail(ScriptFunctions.history, "No relay.");
    await m.home.RefreshHistory();
    assert.ok(text().includes(T.NoDeviceText) && !text().includes(T.NoDevicesText));

    const native = await nativePage();
    assert.ok(native.root.textContent!.includes(T.SignInFirstText), "signed out, the list asks for a sign-in");
  });
});

describe("the sidebar's first layout and its modal state over the page", () => {
  for (const wide of [true, false]) {
    test(`the first paint of a ${wide ? "wide" : "narrow"} window has the sidebar as the module will answer`,
      async () => {
        const layout = new FakeLayout();
        layout.matches = wide;
        let release!: () => void;
        const gate = new Promise<void>((resolve) => { release = resolve; });
        const module = new FakeModule().answer(ScriptFunctions.sidebarState, () => wide);
        const m = await mount({ module, layout: layout.query, importGate: gate });
        assert.equal(m.$(`#${SidebarId}`).hidden, !wide, "before the module answered");
        release();
        await m.settle();
        assert.equal(m.$(`#${SidebarId}`).hidden, !wide);
        assert.deepEqual(m.module.of(ScriptFunctions.sidebar), [], "nothing changed, nothing to tell");
      });
  }

  test("over the page the sidebar is a modal panel and the page behind is inert; beside it, neither", async () => {
    const layout = new FakeLayout();
    layout.matches = false;
    const m = await mount({ layout: layout.query, module: new FakeModule().answer(ScriptFunctions.sidebarState,
      () => false) });
    const sidebar = () => m.$(`#${SidebarId}`);
    const inert = () => m.$(`#${S.MainId}`).hasAttribute("inert");
    await m.click(m.$(`#${MenuButtonId}`));
    assert.deepEqual([sidebar().getAttribute("role"), sidebar().getAttribute("aria-modal"), inert()],
      [S.RoleDialog, "true", true]);
    assert.equal(m.$(`.${S.SkipLinkStyle}`).hasAttribute("inert"), true);
    assert.equal(m.$(`.${S.BackdropStyle}`).getAttribute("aria-hidden"), "true", "the pointer's way out only");
    layout.set(true);
    await m.settle();
    assert.deepEqual([sidebar().getAttribute("role"), sidebar().getAttribute("aria-modal"), inert()],
      [S.RoleComplementary, null, false]);
    assert.equal(sidebar().hidden, false);
  });
});

describe("the focus when its control goes", () => {
  test("Join gives it to Cancel, Cancel to the stage's heading, End session to the section's heading", async () => {
    const module = new FakeModule();
    const connecting = module.hold(ScriptFunctions.connect);
    const m = await mount({ module });
    await m.type(m.$(`#${S.TargetIdFieldId}`) as HTMLInputElement, "123456789");
    await m.type(m.$(`#${S.TargetPasswordFieldId}`) as HTMLInputElement, "a".repeat(12));
    const join = m.$(`#${S.JoinButtonId}`);
    join.focus();
    (join.closest("form") as HTMLFormElement).requestSubmit();
    await m.settle();
    assert.equal(focusedId(m), S.CancelJoinId);
    await m.module.callback(PageCallbacks.viewerChanged, "Waiting.", true, false, "123456789", true);
    connecting[0]!.resolve(undefined);
    await m.settle();
    assert.equal(focusedId(m), S.StageHeadingId);
    m.button(T.StopText).focus();
    await m.module.callback(PageCallbacks.viewerChanged, "You left.", false, false, "", false);
    await m.settle();
    assert.equal(focusedId(m), S.ConnectHeadingId);
  });

  test("the join request takes the focus and hands it back when answered", async () => {
    const m = await nativePage();
    m.agent.answer("decide", () => undefined);
    const field = m.$(`#${S.TargetIdFieldId}`);
    field.focus();
    m.agent.change({ requester: "Viewer", requestId: "r1" });
    await m.settle();
    assert.equal(focusedId(m), S.RejectRequestId);
    assert.equal(m.$(`.${S.PageStyle}`).hasAttribute("inert"), true, "the page behind the dialog is inert");
    m.button(T.AcceptText).focus();
    await m.click(m.button(T.AcceptText));
    m.agent.change({ requester: null, requestId: null, sharing: true });
    await m.settle();
    assert.equal(m.document.activeElement, field);
    assert.equal(m.$(`.${S.PageStyle}`).hasAttribute("inert"), false);
  });

  test("a device row disabled while its click refreshes the list lends it to the heading and takes it back",
    async () => {
      const module = new FakeModule().answer(ScriptFunctions.history,
        () => ({ kind: HistoryKind, devices: [device("111111111", "Office", true)] }));
      const m = await mount({ module });
      for (const moveOn of [false, true]) {
        const row = m.$(`.${S.RowStyle}`) as HTMLButtonElement;
        row.focus();
        const refreshing = module.hold(ScriptFunctions.history);
        await m.click(row);
        assert.equal(row.disabled, true);
        assert.equal(focusedId(m), S.DevicesHeadingId);
        // Moved on meanwhile, the focus stays where the user took it.
        if (moveOn) m.$(`#${S.SearchFieldId}`).focus();
        refreshing[0]!.resolve({ kind: HistoryKind, devices: [device("111111111", "Office", true)] });
        await m.settle();
        assert.equal(row.disabled, false);
        assert.equal(m.document.activeElement, moveOn ? m.$(`#${S.SearchFieldId}`) : row, `moved on: ${moveOn}`);
      }
    });

  test("Show all gives it to the list's heading; a focus the user moved away is left alone", async () => {
    const module = new FakeModule().answer(ScriptFunctions.history,
      () => ({ kind: HistoryKind, devices: [device("111111111", "Office", true)] }));
    const m = await mount({ module });
    await m.type(m.$(`#${S.SearchFieldId}`) as HTMLInputElement, "nothing like it");
    const reset = m.button(T.ResetText);
    reset.focus();
    await m.click(reset);
    assert.equal(focusedId(m), S.DevicesHeadingId);

    await m.type(m.$(`#${S.SearchFieldId}`) as HTMLInputElement, "nothing like it");
    m.button(T.ResetText).focus();
    m.button(T.ResetText).blur();
    await m.settle();
    m.home.resetSearch();
    m.home.rule.request();
    await m.settle();
    assert.equal(m.document.activeElement, m.document.body, "no focus taken unasked");
  });
});
