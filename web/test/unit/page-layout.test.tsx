// The workspace page's render tree: the controls of both modes and their disabling rules, the sidebar, the
// device list and its filter, the transfer regions, remote texts kept inert, and what a re-render must keep.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { KeyBackspace, KeyEnter, NotRegistered } from "../../src/generated/shared-constants";
import { VersionText } from "../../src/generated/version";
import type { DeviceInfo } from "../../src/shared/message";
import { PageCallbacks, ScreenSurfaceId, ScriptFunctions, SidebarId } from "../../src/shared/script-contract";
import type { AgentState } from "../../src/shared/pages/agent";
import { formatLastSeen, formatSize, visibleDevices } from "../../src/shared/pages/devices";
import { PollPeriodMs } from "../../src/shared/pages/home";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { device, FakeAgent, FakeLayout, FakeModule, HistoryKind, mount, type Mounted } from "./page-support";

const hostile = '<img src=x onerror="globalThis.pwned=1"><b>bold</b>';

describe("native controls and their disabling rules", () => {
  const host: Partial<AgentState> = { canHost: true, connected: true, connectionEnabled: true, deviceId: "123456789",
    secret: "pass", status: "Connected.", fixedPassword: true, files: null };
  type Row = [string, Partial<AgentState>, Record<string, unknown>, Record<string, boolean | null>];
  const rows: Row[] = [
    ["registered and idle, 11 characters", {}, { fixedPasswordTyped: "a".repeat(11) },
      { [T.SavePasswordText]: true, [T.ClearPasswordText]: false, [T.RegisterText]: true, [T.DisconnectText]: false,
        [T.OpenDevicePageText]: false }],
    ["registered and idle, 12 characters", {}, { fixedPasswordTyped: "a".repeat(12) }, { [T.SavePasswordText]: false }],
    ["a join request waits", { requester: "Viewer", requestId: "r1" }, { fixedPasswordTyped: "a".repeat(12) },
      { [T.SavePasswordText]: true, [T.ClearPasswordText]: true, [T.AcceptText]: false, [T.RejectText]: false }],
    ["a host action runs", { requester: "Viewer", requestId: "r1" }, { hostBusy: true },
      { [T.AcceptText]: true, [T.RejectText]: true, [T.RegisterText]: true, [T.OpenDevicePageText]: true,
        [T.DisconnectText]: false }],
    ["not registered yet", { deviceId: NotRegistered }, {}, { [T.OpenDevicePageText]: true }],
    ["disconnected", { connected: false, connectionEnabled: false, fixedPassword: false }, {},
      { [T.RegisterText]: false, [T.DisconnectText]: true, [T.SavePasswordText]: true, [T.ClearPasswordText]: true }],
    ["sharing", { sharing: true }, {}, { [T.StopText]: false, [T.JoinText]: true, [T.ClearPasswordText]: true }],
    ["signed out", {}, {}, { [T.SignInText]: false, [T.SignOutText]: null }],
    ["signed in, viewing", {}, { operatorToken: "t", tokenServer: "https://relay.example/", viewerActive: true },
      { [T.SignOutText]: true, [T.SignInText]: null }],
  ];
  for (const [what, state, fields, expected] of rows) {
    test(what, async () => {
      const agent = new FakeAgent({ ...host, ...state });
      const m = await mount({ NativeApp: true, agent, InitialServer: "https://relay.example/" });
      Object.assign(m.home, fields);
      m.home.rule.request();
      await m.settle();
      for (const [text, disabled] of Object.entries(expected)) {
        const found = m.$$("button").filter((b) => b.textContent!.trim().startsWith(text));
        if (disabled === null) assert.equal(found.length, 0, `${text} absent`);
        else assert.equal((found[0] as HTMLButtonElement | undefined)?.disabled, disabled, `${text} disabled`);
      }
    });
  }

  test("the join request sits outside the root, names the requester as text and the wish", async () => {
    const agent = new FakeAgent({ ...host, requester: hostile, requestId: "r1", requestedControl: true });
    const m = await mount({ NativeApp: true, agent });
    const dialog = m.$("[role=dialog]");
    assert.equal(m.$(`.${S.PageStyle}`).contains(dialog), false);
    assert.equal(dialog.querySelector("strong")!.textContent, hostile);
    assert.equal(m.$$("img, b").length, 0);
    assert.equal(dialog.textContent!.includes(T.ControlRequestText), true);
    agent.change({ requester: null });
    await m.settle();
    assert.equal(m.$$("[role=dialog]").length, 0);
  });

  test("the host's file section follows sharing, even mid-transfer, and its offer and saved file", async () => {
    const files = { status: "Receiving", busy: true, transferred: 3, total: 0, pending: null, completedPath: null };
    const agent = new FakeAgent({ ...host, sharing: true, files });
    const m = await mount({ NativeApp: true, agent });
    const hostSend = () => m.$$("button").filter((b) => b.textContent === T.SendFileText).at(-1) as HTMLButtonElement;
    assert.equal(m.$$("button").filter((b) => b.textContent === T.SendFileText).length, 2);
    assert.equal(hostSend().disabled, true);
    assert.equal(m.$$("progress").length, 1);
    assert.equal(m.$("progress").getAttribute("max"), "1");
    agent.change({ files: { ...files, busy: false, pending: { name: hostile, size: 2048 } as never, completedPath: "/x" } });
    await m.settle();
    assert.equal(m.$(".offer strong").textContent, hostile);
    assert.equal(m.$(".offer span").textContent, formatSize(2048));
    assert.equal(m.button(T.SaveReceivedText).disabled, false);
    agent.change({ sharing: false });
    await m.settle();
    assert.equal(m.$$(`.${S.FilesStyle}`).length, 1, "only the viewer's file block is left");
  });

  test("a machine that cannot host shows its description instead of the device part", async () => {
    const agent = new FakeAgent({ canHost: false, description: "No display to share." });
    const m = await mount({ NativeApp: true, agent });
    assert.equal(m.$(`#${SidebarId} details`).textContent!.includes("No display to share."), true);
    assert.equal(m.$$("button").some((b) => b.textContent === T.RegisterText), false);
  });
});

describe("browser mode's sidebar and page frame", () => {
  test("closed: collapsed root style, hidden sidebar, no backdrop, menu not expanded; Escape closes, Esc does not", async () => {
    const module = new FakeModule().answer(ScriptFunctions.sidebarState, () => false);
    const m = await mount({ module });
    const root = m.$(`.${S.PageStyle}`);
    assert.equal(root.getAttribute("class")!.endsWith(S.CollapsedStyle), true);
    assert.equal(m.$(`#${SidebarId}`).hidden, true);
    assert.equal(m.$$(`.${S.BackdropStyle}`).length, 0);
    const menu = m.$(`.${S.MenuButtonStyle}`);
    assert.deepEqual([menu.getAttribute("aria-expanded"), menu.getAttribute("aria-label")], ["false", T.OpenMenuLabel]);

    await m.click(menu);
    assert.equal(m.$(`#${SidebarId}`).hidden, false);
    assert.equal(m.$(`.${S.PageStyle}`).getAttribute("class")!.includes(S.CollapsedStyle), false);
    assert.equal(m.$$(`.${S.BackdropStyle}`).length, 1);
    const key = (k: string) => root.dispatchEvent(new m.window.KeyboardEvent("keydown", { key: k, bubbles: true }) as never);
    key("Esc");
    await m.settle();
    assert.equal(m.home.sidebarOpen, true);
    key("Escape");
    await m.settle();
    assert.equal(m.$(`#${SidebarId}`).hidden, true);
    assert.deepEqual(m.module.of(ScriptFunctions.sidebar), [[true], [true]]);
  });

  test("a window crossing into the narrow layout closes an open sidebar; opened there, it stays open", async () => {
    const layout = new FakeLayout();
    const m = await mount({ layout: layout.query });
    const hidden = () => m.$(`#${SidebarId}`).hidden;
    assert.equal(hidden(), false);
    layout.set(false);
    await m.settle();
    assert.deepEqual([hidden(), m.$$(`.${S.BackdropStyle}`).length], [true, 0]);
    assert.deepEqual(m.module.of(ScriptFunctions.sidebar), [[true]], "the module hears of it, as of any change");
    await m.click(m.$(`.${S.MenuButtonStyle}`));
    layout.set(true);
    await m.settle();
    assert.equal(hidden(), false, "widening leaves the sidebar as the user set it");
    await m.click(m.$(`.${S.MenuButtonStyle}`));
    layout.set(false);
    await m.settle();
    assert.equal(hidden(), true);
    assert.equal(m.module.of(ScriptFunctions.sidebar).length, 3, "a closed sidebar is no change");
    await m.unmount();
    assert.equal(layout.listeners, 0, "the page stops following the window");

    const native = new FakeLayout();
    const app = await mount({ NativeApp: true, layout: native.query });
    assert.equal(native.listeners, 0, "the application's window never hides its sidebar");
    await app.unmount();
  });

  test("the version, the navigation, the error line and the footer", async () => {
    const m = await mount({ CanManageBackups: true });
    assert.equal(m.$(`.${S.VersionStyle}`).textContent!.endsWith(T.VersionPrefix + VersionText), true);
    assert.equal(m.$$("nav a").length, 4);
    assert.equal(m.$(`.${S.FooterStyle}`).textContent!.includes(T.BrowserModeText), true);
    await m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "x", true);
    await m.settle();
    assert.equal(m.$(`.${S.FooterStyle}`).textContent!.includes(T.ConnectedText), true);
  });

  test("this device: none before a reply or with an 8-digit number, the reply's own device after one", async () => {
    const module = new FakeModule();
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, id: "12345678", devices: [] }));
    const m = await mount({ module });
    assert.equal(m.$(`#${SidebarId}`).textContent!.includes(T.NoDeviceText), true);
    module.answer(ScriptFunctions.history, () => ({ kind: HistoryKind, id: "123456789", name: "Mine",
      platform: "Linux", online: true, devices: [] }));
    await m.home.RefreshHistory();
    const side = m.$(`#${SidebarId}`).textContent!;
    assert.equal(side.includes("Mine") && side.includes(T.OnlineText) && side.includes(NotRegistered), true);
  });
});

describe("device list", () => {
  const five = [device("111111111", "Office PC", true), device("222222222", "Lab", false),
    device("333333333", "Kiosk", true), device("444444444", "Reception", false), device("555555555", "Server", true)];

  async function listed(devices: unknown[] = five, more: Parameters<typeof mount>[0] = {}) {
    const module = new FakeModule().answer(ScriptFunctions.history, () => ({ kind: HistoryKind, devices }));
    return mount({ module, ...more });
  }

  test("counts every device whatever the search; the search hides and the reset shows them again", async () => {
    const m = await listed();
    await m.type(m.$(`#${S.SearchFieldId}`) as HTMLInputElement, "  oF ");
    assert.equal(m.$(`.${S.CountStyle}`).textContent, "5");
    assert.deepEqual(m.$$(`.${S.EntryStyle} strong`).map((e) => e.textContent), ["Office PC"]);
    await m.type(m.$(`#${S.SearchFieldId}`) as HTMLInputElement, "nothing like it");
    assert.equal(m.$(`.${S.EmptyStyle}`).textContent!.includes(T.NoMatchHeading), true);
    await m.click(m.button(T.FilterOnlineText));
    await m.click(m.button(T.ResetText));
    assert.deepEqual([m.home.search, m.home.filter], ["", T.FilterAll]);
    assert.equal((m.$(`#${S.SearchFieldId}`) as HTMLInputElement).value, "");
    assert.equal(m.$$(`.${S.EntryStyle}`).length, 5);
  });

  test("filters press their button; online and offline wait for a good reply", async () => {
    const m = await listed();
    await m.click(m.button(T.FilterOfflineText));
    assert.deepEqual(m.$$(`.${S.EntryStyle} strong`).map((e) => e.textContent), ["Lab", "Reception"]);
    assert.deepEqual(m.$$(`.${S.FilterGroupStyle} button`).map((b) => b.getAttribute("aria-pressed")),
      ["false", "false", "true"]);
    m.module.answer(ScriptFunctions.history, () => ({ kind: "error" }));
    await m.home.RefreshHistory();
    assert.deepEqual(m.$$(`.${S.FilterGroupStyle} button`).map((b) => (b as HTMLButtonElement).disabled),
      [false, true, true]);
    assert.equal(m.$$(`.${S.RowStyle}`).every((b) => (b as HTMLButtonElement).disabled), true);
    assert.equal(m.$$(`.${S.StateCellStyle}`)[0]!.textContent, T.DeviceUnknownText);
  });

  test("loading while the first refresh runs with nothing listed", async () => {
    const module = new FakeModule();
    const held = module.hold(ScriptFunctions.history);
    const m = await mount({ module });
    assert.equal(m.$(`.${S.EmptyStyle}`).textContent, T.LoadingText);
    assert.equal(m.button(T.RefreshingText).disabled, true);
    held[0]!.resolve({ kind: HistoryKind, devices: [] });
    await m.settle();
    assert.equal(m.$(`.${S.EmptyStyle}`).textContent!.includes(T.NoDevicesText), true);
  });

  test("a reply with null entries and missing or mistyped members renders placeholders", async () => {
    const m = await listed([null, 7, "x", { id: 5, name: null, online: "yes", lastConnected: "not a date",
      details: "none", platform: ["a"] }, { ID: "999999999", NAME: "Upper", ONLINE: true }, {}]);
    assert.equal(m.$(`.${S.CountStyle}`).textContent, "3");
    const rows = m.$$(`.${S.RowStyle}`);
    assert.equal(rows.length, 3);
    assert.equal(rows[0]!.textContent!.includes("Not known"), true);
    assert.equal(rows[1]!.textContent!.includes("Upper") && rows[1]!.textContent!.includes(T.DeviceOnlineText), true);
    await m.type(m.$(`#${S.SearchFieldId}`) as HTMLInputElement, "upp");
    assert.equal(m.$$(`.${S.RowStyle}`).length, 1);
  });

  test("remote texts stay text: device names, details, relay and viewer lines, offer names", async () => {
    const m = await listed([device("111111111", hostile, true, { platform: hostile, version: hostile,
      updateStatus: hostile, details: { user: hostile, localAddresses: hostile, macAddresses: hostile,
        publicAddress: hostile } })], { CanManageBackups: true });
    m.module.answer(ScriptFunctions.history, () => ({ kind: "error", text: hostile }));
    await m.home.RefreshHistory();
    await m.module.callback(PageCallbacks.viewerChanged, hostile, true, true, hostile, true);
    await m.module.callback(PageCallbacks.remoteDetails, { user: hostile });
    await m.module.callback(PageCallbacks.filesChanged, hostile, hostile, 10, false, 0, 0, true);
    m.agent.change({ error: hostile, status: hostile });
    await m.settle();
    assert.equal(m.$$("img, b, script").length, 0);
    assert.equal((globalThis as { pwned?: unknown }).pwned, undefined);
    assert.equal(m.$(`.${S.DeviceListStyle} .${S.ErrorLineStyle}`).textContent, hostile);
    assert.equal(m.$(`#${SidebarId} .${S.ErrorLineStyle}`).textContent, T.SeparatorText + hostile);
    assert.equal(m.$(`.${S.OfferStyle} strong`).textContent, hostile);
    assert.ok(m.root.textContent!.split(hostile).length > 8);
  });

  test("management forms: the update button waits for an online background service on another version", async () => {
    const m = await listed([device("111111111", "A", true, { version: "0.9.0" }),
      device("222222222", "B", true, { version: VersionText }),
      device("333333333", "C", false), device("444444444", "D", true, { backgroundService: false })],
    { CanManageBackups: true, PasswordResult: "something else", UpdateResult: null });
    assert.deepEqual(m.$$("button").filter((b) => b.textContent === T.UpdateText)
      .map((b) => (b as HTMLButtonElement).disabled), [false, true, true, true]);
    const input = m.$(`#${T.DevicePasswordPrefix}111111111`) as HTMLInputElement;
    assert.deepEqual([input.name, input.type, m.$(`label[for="${input.id}"]`).textContent],
      [T.PasswordInputKind, "password", T.DevicePasswordLabel]);
    assert.equal(m.root.textContent!.includes(T.PasswordUnknownText), true);
    assert.equal(m.root.textContent!.includes(T.UpdateFailedText), false);
  });

  test("the filter: online with a padded two-letter search, a number match, any other value as offline", () => {
    const list = five as DeviceInfo[];
    assert.deepEqual(visibleDevices(list, T.FilterOnline, "  eR ").map((d) => d.name), ["Server"]);
    assert.deepEqual(visibleDevices(list, T.FilterAll, "3333").map((d) => d.name), ["Kiosk"]);
    assert.deepEqual(visibleDevices(list, "nonsense", "").map((d) => d.name), ["Lab", "Reception"]);
    assert.equal(visibleDevices(list, T.FilterAll, "   ").length, 5);
  });
});

describe("transfer texts", () => {
  const sizes: [number, string][] = [[0, "0 bytes"], [1023, "1,023 bytes"], [-5, "-5 bytes"],
    [1024, "0.00 MiB"], [5242880, "5.00 MiB"], [1572864, "1.50 MiB"]];
  for (const [size, text] of sizes) {
    test(`${size} bytes read "${text}"`, () => assert.equal(formatSize(size), text));
  }

  test("last seen in local time, a missing or broken time as nothing", () => {
    const shown = formatLastSeen("2024-05-06T07:08:09Z")!;
    assert.match(shown, /^2024-05-0[5-7] \d\d:\d\d$/);
    for (const broken of [null, "", "yesterday", "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00"]) {
      assert.equal(formatLastSeen(broken), null, String(broken));
    }
  });

  test("viewer offer block only with a name; key buttons show the key names they send", async () => {
    const m = await mount();
    await m.module.callback(PageCallbacks.viewerChanged, "Controlling.", true, true, "Office", true);
    await m.module.callback(PageCallbacks.filesChanged, "x", "", 99, false, 0, 0, false);
    await m.settle();
    assert.equal(m.$$(`.${S.OfferStyle}`).length, 0);
    await m.click(m.button(KeyEnter));
    await m.click(m.button(KeyBackspace));
    assert.deepEqual(m.module.of(ScriptFunctions.key), [[KeyEnter], [KeyBackspace]]);
    assert.equal(m.button(T.SendTextText).disabled, true);
  });
});

describe("the viewer's stage", () => {
  test("the text to type: ready once it holds text, one click or the field's Enter sends what it shows", async () => {
    const m = await mount();
    await m.module.callback(PageCallbacks.viewerChanged, "Controlling.", true, true, "Office", true);
    await m.settle();
    const field = m.$(`#${S.TypingFieldId}`) as HTMLInputElement;
    const send = m.button(T.SendTextText);
    // Typing fires input events only; the field commits no change while the caret stays in it.
    await m.type(field, "   ");
    assert.equal(send.disabled, true, "white space alone cannot be sent");
    await m.type(field, " hi ");
    assert.equal(send.disabled, false);
    await m.click(send);
    assert.deepEqual(m.module.of(ScriptFunctions.text), [[" hi "]]);
    assert.equal(field.value, "");
    // Enter in a field submits its form.
    await m.type(field, "second");
    field.form!.requestSubmit();
    await m.settle();
    await m.type(field, "  ");
    field.form!.requestSubmit();
    await m.settle();
    assert.deepEqual(m.module.of(ScriptFunctions.text), [[" hi "], ["second"]]);
    // Enter right after the typing, before the render that enables the send button, sends it too.
    await m.type(field, "");
    field.value = "quick";
    field.dispatchEvent(new m.window.Event("input", { bubbles: true }) as unknown as Event);
    assert.equal(send.disabled, true, "not rendered yet");
    field.dispatchEvent(new m.window.KeyboardEvent("keydown", { key: KeyEnter, bubbles: true, cancelable: true }) as
      unknown as Event);
    await m.settle();
    assert.deepEqual(m.module.of(ScriptFunctions.text), [[" hi "], ["second"], ["quick"]]);
    assert.equal(field.value, "", "the sent text leaves the field, though no render showed it");
  });

  test("both stop buttons, the host's and the viewer's, read one text true on both sides", async () => {
    const agent = new FakeAgent({ canHost: true, connected: true, connectionEnabled: true, sharing: true });
    const m = await mount({ NativeApp: true, agent });
    await m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "Office", true);
    await m.settle();
    const texts = [`.${S.StageStyle} .${S.StopButton}`, `.${S.HostStopButton}`].map((s) => m.$(s).textContent!);
    assert.equal(texts[0], texts[1]);
    // The viewer shares nothing.
    assert.doesNotMatch(texts[0]!, /shar/i);
  });

  test("every input has a fixed identifier of its own, in both modes", async () => {
    const agent = new FakeAgent({ canHost: true, connected: true, connectionEnabled: true });
    const native = await mount({ NativeApp: true, agent });
    const browser = await mount({ CanManageBackups: true, module: new FakeModule().answer(ScriptFunctions.history,
      () => ({ kind: HistoryKind, devices: [device("111111111", "Office", true)] })) });
    for (const m of [native, browser]) {
      await m.module.callback(PageCallbacks.viewerChanged, "Controlling.", true, true, "Office", true);
      await m.settle();
    }
    const ids = (m: Mounted) => m.$$("input:not([type=hidden])").map((i) => i.id);
    assert.deepEqual(ids(native), [S.HostNameFieldId, S.FixedPasswordFieldId, S.RelayFieldId, S.OperatorUserFieldId,
      S.OperatorPasswordFieldId, S.RememberFieldId, S.TargetIdFieldId, S.TargetPasswordFieldId, S.DisplayNameFieldId,
      S.RequestControlFieldId, S.TypingFieldId, S.SearchFieldId]);
    assert.deepEqual(ids(browser), [S.RelayFieldId, S.TargetIdFieldId, S.TargetPasswordFieldId, S.DisplayNameFieldId,
      S.RequestControlFieldId, S.TypingFieldId, S.SearchFieldId, T.DevicePasswordPrefix + "111111111"]);
  });
});

describe("re-renders keep what the user is doing", () => {
  test("an open section, uncommitted text, the focus and the screen survive a change event and a poll tick", async () => {
    const module = new FakeModule().answer(ScriptFunctions.history,
      () => ({ kind: HistoryKind, devices: [device("111111111", "Office", true)] }));
    const m = await mount({ module });
    const canvas = m.$(`#${ScreenSurfaceId}`);
    const details = m.$(`.${S.EntryStyle} details`) as HTMLDetailsElement;
    details.open = true;
    const relay = m.$(`#${SidebarId} input[type=url]`) as HTMLInputElement;
    const name = m.$$("fieldset input").find((i) => i.getAttribute("autocomplete") === "nickname") as HTMLInputElement;
    relay.value = "https://typing.example/";
    name.value = "Half typed";
    name.focus();

    const before = m.home.renders;
    m.agent.change({ status: "changed" });
    // Connected shows the stage; not active leaves the join form's fields enabled, the focused one among them.
    await m.module.callback(PageCallbacks.viewerChanged, "Viewing.", true, false, "Office", false);
    await m.settle();
    m.clock.advance(PollPeriodMs);
    await m.settle();
    assert.ok(m.home.renders >= before + 2);
    assert.equal(m.module.of(ScriptFunctions.history).length, 2);

    assert.equal(m.$(`#${ScreenSurfaceId}`), canvas);
    assert.equal((m.$(`.${S.EntryStyle} details`) as HTMLDetailsElement).open, true);
    assert.equal(relay.value, "https://typing.example/");
    assert.equal(name.value, "Half typed");
    assert.equal(m.document.activeElement, name);
    assert.equal(m.home.displayName, T.DefaultDisplayNameText, "not committed, so the field kept its value");

    // A value the page changes itself does reach the input.
    name.dispatchEvent(new m.window.Event("change", { bubbles: true }) as never);
    await m.settle();
    assert.equal(m.home.displayName, "Half typed");
    m.home.displayName = "Reset";
    m.home.rule.request();
    await m.settle();
    assert.equal(name.value, "Reset");
  });

  test("the device's own section opens only as its condition says, and the user's choice holds meanwhile", async () => {
    const m = await mount();
    const own = m.$(`#${SidebarId} details`) as HTMLDetailsElement;
    assert.equal(own.open, false);
    own.open = true;
    m.home.rule.request();
    await m.settle();
    assert.equal(own.open, true);
  });
});
