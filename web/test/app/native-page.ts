// The application's page in native mode from end to end, one scenario shared by its two runs: headless
// Chromium over the loopback bridge program, and WebKitGTK in the real program's window. Both host this
// desktop session's screen with the real core against the relay double; a viewer in headless Chromium (the
// script module in its harness page) joins. What a person would answer (the file picker, the save panel)
// and what the desktop would be handed (a link, a file to show) go through each run's ShellAnswers.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import type { BrowserContext, Page } from "playwright-core";
import * as ScriptTexts from "../../src/script/texts";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { SidebarId } from "../../src/shared/script-contract";
import { callScript, openHarness, untilCallback, type HarnessWindow } from "../browser/harness";
import { serveFiles } from "../browser/static-server";
import { Deadline, eventually, type Relay } from "./desktop";

// The core's and the relay double's own texts, as the page shows them.
export const CoreTexts = {
  sharingWithControl: "Sharing the screen; the viewer may control it.",
  hostEnded: "You ended the session.",
  sessionRunning: "A viewer session is already running; end it before accepting another viewer.",
  delivered: "File delivered.",
  saved: "File saved.",
  cancelled: "File transfer cancelled.",
  badLinkToken: "The relay sent a malformed device link.",
  refused: "The relay refused this user name and password.",
  replyTooLarge: "The relay's sign-in reply is too large.",
  declined: "The host declined the request.",
  hostEndedForViewer: "The host ended the session.",
  openPanelFailed: "The device's page could not be opened.",
};

/** Markup that must stay text wherever a remote side's words are shown. */
export const Hostile = '<img src=x onerror="globalThis.pwned=1"><b>bold</b>';

const web = process.cwd();
const assets = process.env.VELARN_APP_ASSETS ?? path.resolve(web, "../build/debug/src/app/assets");
const run = promisify(execFile);
const KeyringService = "org.velarn.Velarn.operator-login.v1";

/** The remembered sign-ins in this session's keyring, as text. */
export async function keyringItems(): Promise<string> {
  try {
    const { stdout, stderr } = await run("secret-tool", ["search", "--all", "--unlock", "service", KeyringService]);
    return stdout + stderr;
  } catch {
    return "";
  }
}

const RememberedAnn = /"username":"ann"/;

type Falsy = null | undefined | false | "" | 0;

/** Runs one self-contained function in the page (its source is sent, so it may use nothing from outside), and
 * acts on it as a person does, with the pointer and the keyboard (the browser's own events, focus moves and
 * all): a click at an element's middle, keys typed into a field, one key pressed on an element. */
export interface PageDriver {
  run<A extends unknown[], R>(fn: (...args: A) => R, ...args: A): Promise<Awaited<R>>;
  /** Clicks the element at `selector` with the pointer, whether or not it is enabled then. */
  clickOn(selector: string): Promise<void>;
  /** Types `text` into the field at `selector`, key by key; the field keeps the focus. */
  typeInto(selector: string, text: string): Promise<void>;
  /** Gives the element at `selector` the focus and presses Enter there. */
  pressEnter(selector: string): Promise<void>;
}

/** What stands in for the person at the dialogs and for the desktop's launcher and file manager. */
export interface ShellAnswers {
  /** Counts what was launched or shown so far, so a later wait sees only what comes after. */
  mark(): number;
  /** Answers the file picker that the page opens next (or opened since `since`) with `file`. */
  pick(file: string, since: number): Promise<void>;
  /** Answers the save panel with `target`; the name it proposed, when the run can tell. */
  save(target: string, since: number): Promise<string | null>;
  /** The next link handed to the launcher after `since`. */
  launched(since: number): Promise<string>;
  /** How many links were launched after `since`. */
  launches(since: number): number;
  /** What the desktop is handed to show `file`, once it was. */
  shown(file: string, since: number): Promise<void>;
  /** Makes the launcher fail (or work again). */
  launcherFails(fails: boolean): Promise<void>;
}

// ---- functions that run in the page ---------------------------------------------------------------------

function pageText(): string {
  return document.body ? document.body.innerText : "";
}

function textOf(selector: string): string | null {
  return document.querySelector(selector)?.textContent ?? null;
}

function valueOf(selector: string): string | null {
  return (document.querySelector(selector) as HTMLInputElement | null)?.value ?? null;
}

function count(selector: string): number {
  return document.querySelectorAll(selector).length;
}

/** Clicks the first button under `scope` whose text is `text`. */
function clickButton(scope: string, text: string): "clicked" | "missing" | "disabled" {
  const button = ([...document.querySelectorAll(`${scope} button`)] as HTMLButtonElement[])
    .find((b) => (b.textContent ?? "").trim() === text);
  if (button === undefined) return "missing";
  if (button.disabled) return "disabled";
  button.click();
  return "clicked";
}

/** Types `value` into the input at `selector` as a user does: its input event, then its change event. */
function fill(selector: string, value: string): boolean {
  const input = document.querySelector(selector) as HTMLInputElement | null;
  if (input === null) return false;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
  return true;
}

function setChecked(selector: string, checked: boolean): boolean {
  const input = document.querySelector(selector) as HTMLInputElement | null;
  if (input === null) return false;
  if (input.checked !== checked) input.click();
  return true;
}

function focusedTag(): string | null {
  return document.activeElement?.tagName ?? null;
}

function isDisabled(selector: string): boolean | null {
  const element = document.querySelector(selector) as HTMLButtonElement | null;
  return element === null ? null : element.disabled;
}

function isOpen(selector: string): boolean {
  return (document.querySelector(selector) as HTMLDetailsElement | null)?.open === true;
}

/** The text of the element that `selector`'s aria-describedby names. */
function described(selector: string): string | null {
  const id = document.querySelector(selector)?.getAttribute("aria-describedby");
  return id ? document.getElementById(id)?.textContent ?? null : null;
}

/** The state dot of the block at `scope`: its size, and whether the block's text wrapped beside it. */
function dotOf(scope: string): { width: number; height: number; wrapped: boolean } | null {
  const block = document.querySelector(scope);
  const dot = block?.querySelector(".dot");
  if (!block || !dot) return null;
  const r = dot.getBoundingClientRect();
  const line = parseFloat(getComputedStyle(block).lineHeight) || 22;
  return { width: r.width, height: r.height, wrapped: block.getBoundingClientRect().height > 1.5 * line };
}

/** Whether the button with `buttonText` and the hint with `hintText` under `scope` stand apart: the hint on a
 * later line, or a gap between them on the same one. */
function standApart(scope: string, buttonText: string, hintText: string): boolean | null {
  const button = [...document.querySelectorAll(`${scope} button`)].find((b) => b.textContent?.trim() === buttonText);
  const hint = [...document.querySelectorAll(`${scope} span`)].find((h) => h.textContent === hintText);
  if (!button || !hint) return null;
  const b = button.getBoundingClientRect();
  const h = hint.getBoundingClientRect();
  return h.top >= b.bottom - 0.5 || h.left >= b.right + 4;
}

/**
 * Shows the fault line with `text` as a failed handler does (its text, no longer hidden) and hides it again;
 * where the main column, the sidebar and the line were meanwhile, and where the column was before.
 */
function withFaultLine(mainId: string, sidebarId: string, faultStyle: string, text: string) {
  const box = (e: Element) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  const main = document.getElementById(mainId)!;
  const sidebar = document.getElementById(sidebarId)!;
  const line = document.querySelector<HTMLElement>(`.${faultStyle}`)!;
  const before = box(main);
  line.firstChild!.textContent = text;
  line.hidden = false;
  const shown = { main: box(main), sidebar: box(sidebar), line: box(line) };
  line.hidden = true;
  line.firstChild!.textContent = "";
  return { before, ...shown, sidebarPosition: getComputedStyle(sidebar).position, height: window.innerHeight };
}

/** Focuses an element that is not the heading, then follows the skip link as a keyboard user does. */
function followSkipLink(skipLinkStyle: string, fieldId: string): void {
  document.getElementById(fieldId)?.focus();
  document.querySelector<HTMLAnchorElement>(`.${skipLinkStyle}`)!.click();
}

/** Scrolls the page to its end; where the sidebar's top then is, and how far the page scrolled. */
function sidebarAtEnd(sidebarId: string): { top: number; scrolled: number } {
  window.scrollTo(0, document.documentElement.scrollHeight);
  const top = document.getElementById(sidebarId)!.getBoundingClientRect().top;
  const scrolled = window.scrollY;
  window.scrollTo(0, 0);
  return { top, scrolled };
}

function focusedIdAndHash(): string {
  return `${document.activeElement?.id ?? ""}${window.location.hash}`;
}

function injected(): boolean {
  return (globalThis as { pwned?: unknown }).pwned !== undefined ||
    document.querySelector(".workspace img, [role=dialog] img, [role=dialog] b, .error-line b") !== null;
}

// ---- selectors of the page ------------------------------------------------------------------------------

const Prompt = "[role=dialog]";
const FixedPasswordInput = `#${S.FixedPasswordFieldId}`;
const FixedPasswordSection = `details:has(> label > #${S.FixedPasswordFieldId})`;
const SavePassword = `#${S.SavePasswordButtonId}`;
const FaultLine = `.${S.FaultStyle}`;
const HostFiles = "main > .files";
const Account = ".account";

/** The viewer: the script module in a harness page of its own browser, joining the program's host. */
export class Viewer {
  private constructor(readonly page: Page, private readonly server: Server) {}

  static async open(context: BrowserContext): Promise<Viewer> {
    const served = await serveFiles({
      "/harness.html": path.join(web, "test/browser/harness.html"),
      "/dist/workspace-script.js": path.join(assets, "workspace-script.js"),
    });
    const page = await openHarness(context, `http://127.0.0.1:${served.port}/harness.html`);
    return new Viewer(page, served.server);
  }

  /** A fresh module instance asks to join `device` with `secret` under `name`. */
  async join(relay: Relay, device: string, secret: string, name: string): Promise<void> {
    await this.page.evaluate(() => {
      const h = (window as unknown as HarnessWindow).harness;
      h.calls.length = 0;
      return h.script.init!(h.page);
    });
    const outcome = await callScript(this.page, "connect", `ws://127.0.0.1:${relay.port}/ws`,
      { kind: "join", id: device, secret, name, control: true, token: null });
    assert.equal(outcome.ok, true, JSON.stringify(outcome));
  }

  status(match: string, what: string, timeout = Deadline): Promise<unknown[]> {
    return untilCallback(this.page, "ViewerChanged", `args[0] === ${JSON.stringify(match)}`, what, timeout);
  }

  files(match: string, what: string, timeout = Deadline): Promise<unknown[]> {
    return untilCallback(this.page, "FilesChanged", match, what, timeout);
  }

  async must(name: string): Promise<void> {
    const outcome = await callScript(this.page, name);
    assert.equal(outcome.ok, true, `${name}: ${JSON.stringify(outcome)}`);
  }

  close(): Promise<void> {
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

export interface NativeRun {
  relay: Relay;
  /** The native-mode page (the current one, after a restart too). */
  page: PageDriver;
  shell: ShellAnswers;
  viewer: Viewer;
  /** Ends the program and starts it again, its page open. */
  restart(): Promise<void>;
  /** The host session's state as the program holds it now (for a failure's report). */
  hostState(): Promise<string>;
}

/** The scenario's steps, in the order a test file runs them against one started program. */
export class NativeScenario {
  readonly dir = mkdtempSync(path.join(tmpdir(), "velarn-native-"));
  device = "";
  private readonly fixedPassword = `fixed-${randomUUID().slice(0, 12)}`;

  constructor(private readonly r: NativeRun) {}

  /** Removes the scenario's files, once the program and the browser that wrote them have ended. */
  dispose(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }

  private get page(): PageDriver {
    return this.r.page;
  }

  /** Waits for `probe`; a timeout names what the page showed then and what the program held. */
  private async until<T>(what: string, probe: () => Promise<T>): Promise<Exclude<T, Falsy>> {
    try {
      return await eventually(probe, what);
    } catch (error) {
      const shown = await this.page.run(pageText).catch(() => "(the page did not answer)");
      const held = await this.r.hostState().catch((e: Error) => `(no answer: ${e.message})`);
      throw new Error(`${(error as Error).message}; the page showed:\n${shown}\nthe program holds: ${held}`);
    }
  }

  private async shows(text: string, what = `the page to show ${text}`): Promise<string> {
    return this.until(what, async () => {
      const body = await this.page.run(pageText);
      return body.includes(text) ? body : "";
    });
  }

  private async click(scope: string, text: string): Promise<void> {
    const outcome = await this.until(`the button "${text}" to be enabled`, async () => {
      const result = await this.page.run(clickButton, scope, text);
      return result === "clicked" ? result : null;
    });
    assert.equal(outcome, "clicked");
  }

  private async errorLine(expected: string): Promise<void> {
    await this.until(`the error line to read "${expected}"`, async () =>
      (await this.page.run(textOf, ".error-line"))?.includes(expected) ?? false);
  }

  /** The fault line reads `expected` (and the sidebar's error line does not): then it is dismissed. */
  private async faultLine(expected: string): Promise<void> {
    await this.until(`the fault line to read "${expected}"`, async () =>
      (await this.page.run(textOf, FaultLine))?.startsWith(expected) ?? false);
    assert.ok(!((await this.page.run(textOf, ".error-line")) ?? "").includes(expected), "told once, not twice");
    await this.click(FaultLine, T.DismissText);
  }

  private async noInjection(): Promise<void> {
    assert.equal(await this.page.run(injected), false, "remote text stayed text");
  }

  /** The host registers at the first render and shows its device number and password. */
  async registers(registrations: number): Promise<void> {
    this.device = await this.r.relay.registered(registrations);
    await this.shows(this.device);
    await this.shows(this.r.relay.passwords.get(this.device)!, "the page to show the device password");
    assert.equal(await this.page.run(focusedTag), "H1", "after the navigation the focus is on the page's heading");
  }

  /** In this window's size: a fault line leaves the main column where it is, beside the sidebar, and shows
   * inside the window; the skip link takes the focus to the heading. */
  async frame(what: string): Promise<void> {
    const f = await this.page.run(withFaultLine, S.MainId, SidebarId, S.FaultStyle, T.PageFaultPrefix + "a fault");
    const near = (a: number, b: number) => Math.abs(a - b) < 0.5;
    assert.ok(near(f.main.left, f.before.left) && near(f.main.right, f.before.right) && near(f.main.top, f.before.top),
      `${what}: the main column moved from ${JSON.stringify(f.before)} to ${JSON.stringify(f.main)}`);
    assert.ok(f.main.left > f.sidebar.right - 0.5 && f.sidebarPosition !== "fixed",
      `${what}: the sidebar is not beside the main column: ${JSON.stringify(f)}`);
    assert.ok(f.line.top >= 0 && f.line.bottom < f.height + 0.5 && f.line.left > f.main.left - 0.5 &&
      f.line.right < f.main.right + 0.5, `${what}: the line is not in the window's main column: ${JSON.stringify(f)}`);
    // The sidebar stays in place however far the main column scrolls (WebKit places it within a pixel).
    const end = await this.page.run(sidebarAtEnd, SidebarId);
    assert.ok(Math.abs(end.top) <= 1, `${what}: the sidebar scrolled away: ${JSON.stringify(end)}`);
    await this.page.run(followSkipLink, S.SkipLinkStyle, S.RelayFieldId);
    await this.until(`${what}: the skip link to reach the heading`, async () =>
      (await this.page.run(focusedIdAndHash)) === `${S.HeadingId}#${S.HeadingId}`);
  }

  /** A fixed password is typed and saved as a person does, with one click of the button, whose rule the field
   * tells beside it; the field empties. A viewer who uses it is asked for and declined. */
  async fixedPasswordAndDecline(): Promise<void> {
    const section = FixedPasswordSection;
    if (!(await this.page.run(isOpen, section))) await this.page.clickOn(`${section} > summary`);
    assert.equal(await this.page.run(described, FixedPasswordInput), T.FixedPasswordRule);
    await this.page.typeInto(FixedPasswordInput, this.fixedPassword);
    // The field still has the focus and has committed nothing: what enables the button is what is typed.
    await this.until("the typed password to enable the save button", async () =>
      (await this.page.run(isDisabled, SavePassword)) === false);
    await this.page.clickOn(SavePassword);
    await this.shows(T.PasswordSetText);
    assert.equal(await this.page.run(valueOf, FixedPasswordInput), "");

    await this.r.viewer.join(this.r.relay, this.device, this.fixedPassword, Hostile);
    await this.until("the join request's prompt", () => this.page.run(textOf, `${Prompt} strong`));
    assert.equal(await this.page.run(textOf, `${Prompt} strong`), Hostile);
    await this.noInjection();
    await this.click(Prompt, T.RejectText);
    await this.r.viewer.status(CoreTexts.declined, "the viewer declined");
    await this.until("the prompt to go", async () => (await this.page.run(count, Prompt)) === 0);
  }

  /** The fixed password is cleared. */
  async clearFixedPassword(): Promise<void> {
    await this.click(".sidebar", T.ClearPasswordText);
    await this.shows(T.NoPasswordText);
  }

  /** A viewer with the one-time password is accepted and sees the screen; a second request meanwhile is
   * refused when accepted, declined when declined, and the running session goes on. */
  async acceptAndSecondRequest(): Promise<void> {
    await this.r.viewer.join(this.r.relay, this.device, this.r.relay.passwords.get(this.device)!, "Chromium viewer");
    await this.until("the prompt", async () => (await this.page.run(textOf, `${Prompt} strong`)) === "Chromium viewer");
    // The prompt took the focus; Accept pressed with Enter hands it back to the page, never to its body.
    await this.until("the prompt to take the focus", async () =>
      (await this.page.run(focusedIdAndHash)).startsWith(S.RejectRequestId));
    await this.page.pressEnter(`${Prompt} .${S.PrimaryButton}`);
    await this.r.viewer.status(ScriptTexts.ControllingText, "the session start");
    await this.r.viewer.page.waitForFunction(() => {
      const canvas = document.getElementById("velarn-screen") as HTMLCanvasElement;
      return canvas.width > 1 && canvas.height > 1;
    }, undefined, { timeout: Deadline });
    await this.shows(T.StopText);
    await this.until("the prompt to go", async () => (await this.page.run(count, Prompt)) === 0);
    assert.notEqual(await this.page.run(focusedTag), "BODY", "the focus fell to the body with the prompt");
    // Viewing another device waits for this session, and the page says why.
    assert.equal(await this.page.run(isDisabled, `#${S.JoinButtonId}`), true);
    assert.equal(await this.page.run(described, `#${S.JoinButtonId}`), T.JoinWhileSharingText);

    const second = JSON.stringify({ kind: "request", id: randomUUID().replaceAll("-", ""), name: `<b>Second</b>`,
      control: true });
    await this.r.relay.command(`send ${second}`);
    await this.until("the second request's prompt",
      async () => (await this.page.run(textOf, `${Prompt} strong`)) === "<b>Second</b>");
    await this.noInjection();
    await this.click(Prompt, T.AcceptText);
    await this.errorLine(CoreTexts.sessionRunning);
    await this.click(Prompt, T.RejectText);
    await this.until("the prompt to go", async () => (await this.page.run(count, Prompt)) === 0);
    await this.shows(CoreTexts.sharingWithControl, "the session still running");
    await this.shows(T.StopText);
    // The host's state line wraps beside its dot, which keeps its round shape.
    const dot = await this.page.run(dotOf, ".sidebar .state-block");
    assert.ok(dot !== null && dot.wrapped && Math.abs(dot.width - dot.height) < 0.5 && dot.width >= 8,
      `the state dot: ${JSON.stringify(dot)}`);
  }

  /** Files both ways from the host's panel: offered and delivered, received, saved and shown, declined. */
  async filesBothWays(): Promise<void> {
    const viewer = this.r.viewer;
    const outgoing = path.join(this.dir, "from-host.bin");
    const sent = randomBytes(300 * 1024 + 17);
    writeFileSync(outgoing, sent);
    assert.equal(await this.page.run(standApart, HostFiles, T.SendFileText, T.FileStatusHint), true,
      "the send button and the transfer line stand apart");
    let since = this.r.shell.mark();
    await this.click(HostFiles, T.SendFileText);
    await this.r.shell.pick(outgoing, since);
    await viewer.files("args[1] === 'from-host.bin'", "the host's offer at the viewer");
    await viewer.must("acceptFile");
    await viewer.files(`args[0] === ${JSON.stringify(ScriptTexts.SavedText)} && args[6] === true`,
      "the file at the viewer");
    await this.shows(CoreTexts.delivered);
    const download = viewer.page.waitForEvent("download");
    await viewer.must("downloadFile");
    assert.deepEqual(readFileSync((await (await download).path())!), sent);

    const incoming = path.join(this.dir, "from-viewer.txt");
    const received = path.join(this.dir, "saved-by-host.txt");
    writeFileSync(incoming, `a file from the viewer ${randomUUID()}\n`);
    let chooser = viewer.page.waitForEvent("filechooser");
    let offering = callScript(viewer.page, "sendFile");
    await (await chooser).setFiles(incoming);
    assert.equal((await offering).ok, true);
    await this.until("the offer in the host's panel",
      async () => (await this.page.run(textOf, `${HostFiles} .offer strong`)) === "from-viewer.txt");
    since = this.r.shell.mark();
    await this.click(`${HostFiles} .offer`, T.AcceptFileText);
    const proposed = await this.r.shell.save(received, since);
    if (proposed !== null) assert.equal(proposed, "from-viewer.txt");
    await this.shows(CoreTexts.saved);
    assert.equal(readFileSync(received, "utf8"), readFileSync(incoming, "utf8"));
    since = this.r.shell.mark();
    await this.click(HostFiles, T.SaveReceivedText);
    await this.r.shell.shown(received, since);

    chooser = viewer.page.waitForEvent("filechooser");
    offering = callScript(viewer.page, "sendFile");
    await (await chooser).setFiles(incoming);
    assert.equal((await offering).ok, true);
    await this.until("the second offer", async () => (await this.page.run(count, `${HostFiles} .offer`)) === 1);
    await this.click(`${HostFiles} .offer`, T.RejectFileText);
    await viewer.files(`args[0] === ${JSON.stringify(ScriptTexts.CancelledText)} && args[3] === false`,
      "the viewer hearing the decline");
    await this.shows(CoreTexts.cancelled);
  }

  /**
   * The session is stopped from the host while the viewer's offer waits there: both sides say that
   * the transfer ended with its session, also once the host's Files panel went with it.
   */
  async stopFromHost(): Promise<void> {
    const viewer = this.r.viewer;
    const cut = path.join(this.dir, 'cut-off.txt');
    writeFileSync(cut, 'cut off by the end of the session\n');
    const chooser = viewer.page.waitForEvent('filechooser');
    const offering = callScript(viewer.page, 'sendFile');
    await (await chooser).setFiles(cut);
    assert.equal((await offering).ok, true);
    await this.until(
        'the offer in the host\'s panel',
        async () => (await this.page.run(textOf, `${HostFiles} .offer strong`)) === 'cut-off.txt');
    await this.click(".sidebar", T.StopText);
    await viewer.status(CoreTexts.hostEndedForViewer, 'the viewer seeing the end');
    await this.shows(CoreTexts.hostEnded);
    await this.until("the stop button to go", async () => (await this.page.run(count, ".host-stop")) === 0);
    await this.until(
        'the host\'s line on the cut transfer',
        async () => ((await this.page.run(textOf, '.sidebar')) ??
                     '').includes(T.FilesLinePrefix + ScriptTexts.EndedWithSessionText));
    await viewer.files(
        `args[0] === ${JSON.stringify(ScriptTexts.EndedWithSessionText)}`,
        'the viewer\'s line on the cut transfer');
  }

  /** The device's page: the link goes to the launcher; malformed links, relay errors with markup and a
   * failing launcher are told once, on the fault line, and nothing is opened. */
  async deviceLink(): Promise<void> {
    let since = this.r.shell.mark();
    await this.click(".sidebar", T.OpenDevicePageText);
    const link = await this.r.shell.launched(since);
    assert.match(link, new RegExp(`^http://127\\.0\\.0\\.1:${this.r.relay.port}/device\\?token=[0-9a-f]{64}$`));

    const failures: [string, string][] = [
      ["link non-hex", CoreTexts.badLinkToken],
      [`link error ${Hostile}`, Hostile],
    ];
    for (const [command, shown] of failures) {
      await this.r.relay.command(command);
      since = this.r.shell.mark();
      const state = await this.page.run(textOf, '.sidebar .state-block');
      await this.click(".sidebar", T.OpenDevicePageText);
      await this.faultLine(T.DeviceLinkFailedPrefix + shown);
      assert.equal(this.r.shell.launches(since), 0, `nothing opened after "${command}"`);
      // Told once: the host's state line keeps the host's state.
      assert.equal(await this.page.run(textOf, '.sidebar .state-block'), state, command);
    }
    await this.noInjection();
    await this.r.relay.command("link token");
    await this.r.shell.launcherFails(true);
    await this.click(".sidebar", T.OpenDevicePageText);
    await this.faultLine(CoreTexts.openPanelFailed);
    await this.r.shell.launcherFails(false);

    // A relay's error text with markup, in the host's status line.
    await this.r.relay.command(`send ${JSON.stringify({ kind: "error", text: Hostile })}`);
    await this.until("the relay's error in the status line",
      async () => (await this.page.run(textOf, ".sidebar .state-block")) === Hostile);
    await this.noInjection();
  }

  private async signIn(user: string, password: string, remember: boolean): Promise<void> {
    assert.equal(await this.page.run(fill, `${Account} input[autocomplete=username]`, user), true);
    assert.equal(await this.page.run(fill, `${Account} input[type=password]`, password), true);
    assert.equal(await this.page.run(setChecked, `${Account} input[type=checkbox]`, remember), true);
    await this.click(Account, T.SignInText);
  }

  private async viewerStatus(expected: string): Promise<void> {
    await this.until(`the status line to read "${expected}"`,
      async () => (await this.page.run(textOf, ".viewer-status")) === expected);
  }

  /** Sign-in: bad replies and a wrong password store nothing; the right one is remembered. */
  async signInRemembered(): Promise<void> {
    await this.r.relay.command("operator ann right password");
    const failures: [string, string, string | null][] = [
      ["oversize", "right password", CoreTexts.replyTooLarge],
      ["malformed", "right password", null],
      ["redirect", "right password", null],
      ["token", "wrong password", CoreTexts.refused],
    ];
    for (const [answer, password, message] of failures) {
      await this.r.relay.command(`sign-in ${answer}`);
      const before = await this.page.run(textOf, ".viewer-status");
      await this.signIn("ann", password, true);
      const status = await this.until(`the failed sign-in (${answer})`, async () => {
        const now = await this.page.run(textOf, ".viewer-status");
        return now !== before && now !== T.SignedInText && !(await this.page.run(pageText)).includes(T.SigningInText)
          ? now : null;
      });
      if (message !== null) assert.equal(status, message);
      assert.equal(await this.page.run(count, `${Account} button`), 1, "still signed out");
      assert.equal(await this.page.run(valueOf, `${Account} input[type=password]`), "");
      assert.doesNotMatch(await keyringItems(), RememberedAnn, "nothing remembered");
    }

    await this.signIn("ann", "right password", true);
    await this.viewerStatus(T.SignedInText);
    await this.shows(T.SignedInPrefix + "ann");
    await this.until("this device in the operator's list",
      async () => (await this.page.run(textOf, ".device-list"))?.includes(this.device));
    assert.match(await keyringItems(), RememberedAnn);
  }

  /** After a restart the remembered sign-in signs in again; signing out forgets it. */
  async signedInAgainThenOut(): Promise<void> {
    await this.r.restart();
    await this.shows(T.SignedInPrefix + "ann");
    await this.until("this device in the operator's list",
      async () => (await this.page.run(textOf, ".device-list"))?.includes(this.device));
    await this.click(Account, T.SignOutText);
    await this.shows(T.SignInFirstText);
    assert.ok(!(await this.page.run(pageText)).includes(T.SignedInText), "nothing says signed in");
    assert.doesNotMatch(await keyringItems(), RememberedAnn);
  }
}
