// The built workspace page (dist/) in headless Chromium as a relay serves it: the relay double serves the
// page and answers its history as the page's own device, and a real host (the scripted test host running the
// core's host session) is joined through it. A user's path: the list, its search and filter, a refused
// join, trying a device, frames, input, files both ways, the connection test, the link copy, the sidebar,
// and remote texts that stay text.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import {
  closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, truncateSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Locator, Page } from "playwright-core";
import { KeyBackspace, KeyEnter, MaxTransferBytes } from "../../src/generated/shared-constants";
import * as ScriptTexts from "../../src/script/texts";
import { MenuButtonId, ScreenSurfaceId, SidebarId } from "../../src/shared/script-contract";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { launchChromium } from "./chromium";
import { TestHost, TestRelay } from "./peers";

const web = process.cwd();
const frame = path.join(web, "test/browser/frame.jpg");
const WrongPasswordText = "The device number or password is not right.";
const hostile = '<img src=x onerror="window.pwned=1"><b>bold</b>';
// Bounded waits for a busy two-core machine; they last this long only on failure.
const waitMs = 30000;
const TransferWaitMs = 120000;

const digest = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

describe("the workspace page served by the relay, with a real host", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "velarn-page-"));
  const receiveDir = path.join(dir, "received");
  let relay: TestRelay;
  let host: TestHost;
  let device: { id: string; secret: string };
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  const status = () => page.locator(`.${S.ViewerStatusStyle}`);
  const rows = () => page.locator(`.${S.RowStyle}`);
  const button = (name: string, scope: Page | Locator = page) => scope.getByRole("button", { name, exact: true });

  before(async () => {
    relay = await TestRelay.start(["--serve", path.join(web, "dist"), "--page-history"]);
    mkdirSync(path.join(dir, "state"), { mode: 0o700 });
    mkdirSync(receiveDir, { mode: 0o700 });
    host = TestHost.start({ relay, stateDir: path.join(dir, "state"), frame, receiveDir });
    device = await host.registered();
    browser = await launchChromium();
    page = await browser.context.newPage();
    page.setDefaultTimeout(waitMs);
    await page.goto(relay.address);
    await page.locator(`fieldset.${S.JoinFieldsetStyle}:not([disabled])`).waitFor();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await relay?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  async function leave(since: number): Promise<void> {
    await button(T.StopText).click();
    await host.next((e) => e.event === "state" && e.sharing === false && e.requester === null,
      "the host back to waiting", since);
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "hidden" });
  }

  test("the page lists the history, shows its own device, and searches and filters the list", async () => {
    assert.equal(await page.title(), T.PageTitle);
    await rows().first().waitFor();
    assert.equal(await page.locator(`.${S.CountStyle}`).textContent(), "1");
    const row = await rows().first().textContent();
    assert.ok(row!.includes(device.id) && row!.includes("Browser test host") && row!.includes(T.DeviceOnlineText), row!);
    const own = page.locator(`#${SidebarId}`);
    assert.equal(await own.isVisible(), true, "a wide window starts with the sidebar open");
    await own.getByText(T.ThisDeviceSummary, { exact: true }).click();
    assert.equal(await own.locator(`.${S.SecretStyle}`).textContent(), device.secret);
    assert.ok((await own.textContent())!.includes(device.id));

    const search = page.locator(`#${S.SearchFieldId}`);
    await search.fill("no such device");
    await page.getByText(T.NoMatchHeading).waitFor();
    await button(T.ResetText).click();
    await rows().first().waitFor();
    await search.fill(device.id.slice(2, 6));
    await rows().first().waitFor();
    await button(T.FilterOfflineText).click();
    await page.getByText(T.NoMatchHeading).waitFor();
    await button(T.FilterAllText).click();
    await search.fill("");
    // The list renders on the page's next turn.
    await page.waitForFunction((row) => document.querySelectorAll(`.${row}`).length === 1, S.RowStyle);
  });

  test("a wrong password shows the relay's text; the page stays ready to join", async () => {
    const wrong = device.secret === "999999999999" ? "888888888888" : "999999999999";
    await page.getByLabel(T.TargetIdLabel).fill(device.id);
    await page.getByLabel(T.TargetPasswordLabel).fill(wrong);
    await button(T.JoinText).click();
    await page.waitForFunction(([sel, text]) => document.querySelector(sel!)?.textContent === text,
      [`.${S.ViewerStatusStyle}`, WrongPasswordText] as const);
    assert.equal(await button(T.JoinText).isEnabled(), true);
    // The join itself went out (the relay refused it later), so the password was used and is gone.
    assert.equal(await page.getByLabel(T.TargetPasswordLabel).inputValue(), "");
  });

  test("trying a device asks its password, then joins; frames; keys, text and clicks reach the host; full screen", async () => {
    await page.getByLabel(T.TargetIdLabel).fill("");
    await rows().first().click();
    await page.getByText(T.AskPasswordPrefix + "Browser test host" + T.AskPasswordSuffix).waitFor();
    assert.equal(await page.getByLabel(T.TargetIdLabel).inputValue(), device.id);
    await page.getByLabel(T.TargetPasswordLabel).fill(device.secret);
    const since = host.events.length;
    await rows().first().click();
    await host.next((e) => e.event === "state" && e.requester === T.DefaultDisplayNameText, "the join request", since);
    host.command("accept");
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "visible" });
    await page.getByText(ScriptTexts.ControllingText).waitFor();
    assert.equal(await page.getByLabel(T.TargetPasswordLabel).inputValue(), "", "a join forgets the password");
    await page.waitForFunction((id) => {
      const canvas = document.getElementById(id) as HTMLCanvasElement;
      if (canvas.width !== 32 || canvas.height !== 16) return false;
      const [r, g, b] = canvas.getContext("2d")!.getImageData(16, 8, 1, 1).data;
      return r! > 180 && g! < 80 && b! < 80;
    }, ScreenSurfaceId);

    await button(KeyEnter).click();
    assert.equal((await host.next((e) => e.event === "input" && e.action === "key", "Enter", since)).key, KeyEnter);
    await button(KeyBackspace).click();
    await host.next((e) => e.event === "input" && e.key === KeyBackspace, "Backspace", since);
    // Typed with the caret left in the field: one click sends it, and Enter in the field sends the next.
    const typing = page.getByLabel(T.TypingLabel);
    await typing.click();
    await page.keyboard.type("Grüße ✓");
    // Ready once the typed text has rendered, with the caret still in the field (it stayed disabled until the
    // field lost the focus); the click itself would wait for it, so the wait is bounded here.
    await page.waitForFunction((name) => [...document.querySelectorAll("button")]
      .some((b) => b.textContent === name && !b.disabled), T.SendTextText, { timeout: 5000 });
    assert.equal(await typing.evaluate((field) => field === document.activeElement), true);
    await button(T.SendTextText).click({ timeout: 5000 });
    await host.next((e) => e.event === "input" && e.action === "text" && e.text === "Grüße ✓", "the typed text", since);
    await page.waitForFunction(() => [...document.querySelectorAll("input")].every((i) => i.value !== "Grüße ✓"));
    assert.equal(await typing.inputValue(), "", "the sent text leaves the field");
    await typing.click();
    await page.keyboard.type("then Enter");
    await page.keyboard.press("Enter");
    await host.next((e) => e.event === "input" && e.action === "text" && e.text === "then Enter", "the text sent by Enter",
      since);
    await page.waitForFunction(() => [...document.querySelectorAll("input")].every((i) => i.value !== "then Enter"));

    const box = (await page.locator(`#${ScreenSurfaceId}`).boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    const click = await host.next((e) => e.event === "input" && e.action === "click", "the click", since);
    assert.ok(Math.abs((click.x as number) - 0.25) < 0.02 && Math.abs((click.y as number) - 0.5) < 0.02,
      JSON.stringify(click));

    await button(T.FullscreenText).click();
    await page.waitForFunction((id) => document.fullscreenElement?.id === id, ScreenSurfaceId);
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => document.fullscreenElement === null);
    await leave(since);
    assert.ok((await status().textContent())!.length > 0);
  });

  test("files go both ways with progress; a transfer is cancelled midway; the received file is downloaded", async () => {
    await page.getByLabel(T.TargetPasswordLabel).fill(device.secret);
    const since = host.events.length;
    await button(T.JoinText).click();
    await host.next((e) => e.event === "state" && e.requester === T.DefaultDisplayNameText, "the join request", since);
    host.command("accept");
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "visible" });
    const files = page.locator(`.${S.StageStyle} .${S.FilesStyle}`);

    // Offered, accepted by the host, cancelled from the page while it moves.
    const big = path.join(dir, "big.bin");
    writeFileSync(big, randomBytes(16 * 1024 * 1024));
    let chooser = page.waitForEvent("filechooser");
    await button(T.SendFileText, files).click();
    await (await chooser).setFiles(big);
    await host.next((e) => e.event === "files" && e.pending === "big.bin", "the big offer", since);
    host.command("accept-file");
    await files.locator("progress").waitFor();
    await host.next((e) => e.event === "files" && (e.transferred as number) >= 64 * 1024, "the first chunks", since);
    assert.ok(Number(await files.locator("progress").getAttribute("value")) > 0);
    await button(T.CancelFileText, files).click();
    await files.getByText(ScriptTexts.CancelledText).waitFor();
    await host.next((e) => e.event === "files" && e.busy === false && e.status === "File transfer cancelled.",
      "the cancel at the host", since);
    assert.equal(await files.locator("progress").count(), 0);

    // A small one all the way.
    const small = path.join(dir, "small.txt");
    writeFileSync(small, "a small file\n");
    let mark = host.events.length;
    chooser = page.waitForEvent("filechooser");
    await button(T.SendFileText, files).click();
    await (await chooser).setFiles(small);
    await host.next((e) => e.event === "files" && e.pending === "small.txt", "the small offer", mark);
    host.command("accept-file");
    const saved = await host.next((e) => e.event === "files" && typeof e.completed === "string", "saved at the host",
      mark, TransferWaitMs);
    assert.equal(readFileSync(saved.completed as string, "utf8"), "a small file\n");
    await files.getByText(ScriptTexts.DeliveredText).waitFor();

    // One over the limit (sparse, so it costs no disk): refused before anything reaches the host, and the line
    // of the transfer before goes with the refusal.
    const tooBig = path.join(dir, "too-big.bin");
    closeSync(openSync(tooBig, "w"));
    truncateSync(tooBig, MaxTransferBytes + 1);
    mark = host.events.length;
    chooser = page.waitForEvent("filechooser");
    await button(T.SendFileText, files).click();
    await (await chooser).setFiles(tooBig);
    await page.locator(`.${S.FaultStyle}`).getByText(ScriptTexts.TooLargeOfferText).waitFor();
    const line = files.locator("[role=status]");
    await page.waitForFunction(([stage, panel, text]) =>
      document.querySelector(`.${stage} .${panel} [role=status]`)?.textContent === text,
    [S.StageStyle, S.FilesStyle, ScriptTexts.InitialFileText] as const);
    assert.notEqual(await line.textContent(), ScriptTexts.DeliveredText);
    assert.deepEqual(host.of("files", mark).filter((e) => e.pending !== null && e.pending !== undefined), []);
    await button(T.DismissText).click();

    // From the host: offered, accepted in the page, downloaded.
    const incoming = path.join(dir, "from-host.bin");
    const offered = randomBytes(2 * 1024 * 1024 + 5);
    writeFileSync(incoming, offered);
    mark = host.events.length;
    host.command(`offer ${incoming}`);
    const offer = files.locator(`.${S.OfferStyle}`);
    await offer.getByText("from-host.bin").waitFor();
    assert.equal(await offer.locator("span").first().textContent(), "2.00 MiB");
    await button(T.AcceptFileText, offer).click();
    await files.getByText(ScriptTexts.SavedText).waitFor({ timeout: TransferWaitMs });
    const download = page.waitForEvent("download");
    await button(T.DownloadText, files).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "from-host.bin");
    assert.equal(digest(readFileSync((await file.path())!)), digest(offered));

    // Offered again, and the host ends the session before the page answers: the stage goes with the session,
    // and the page still says what became of the file, until the next join.
    host.command(`offer ${incoming}`);
    await offer.getByText("from-host.bin").waitFor();
    mark = host.events.length;
    host.command("end");
    await host.next((e) => e.event === "state" && e.sharing === false, "the host ending the session", mark);
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "hidden" });
    const after = page.locator(`.${S.ConnectStyle} [role=status]`).getByText(T.FilesLinePrefix +
      ScriptTexts.EndedWithSessionText, { exact: true });
    await after.waitFor();
    await page.getByLabel(T.TargetPasswordLabel).fill(device.secret);
    mark = host.events.length;
    await button(T.JoinText).click();
    await host.next((e) => e.event === "state" && e.requester === T.DefaultDisplayNameText, "the next join", mark);
    await after.waitFor({ state: "detached" });
    host.command("accept");
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "visible" });
    assert.equal(await files.locator("[role=status]").textContent(), ScriptTexts.InitialFileText);
    await leave(mark);
  });

  test("the connection test and the link copy", async () => {
    await button(T.TestText).click();
    await page.locator(`.${S.TestStyle} [role=status]`).getByText(/^The relay answered in \d+ ms\.$/).waitFor();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await button(T.CopyLinkText).click();
    await page.getByText(T.LinkCopiedText).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), relay.address);
  });

  test("the sidebar: the menu button, Escape, and the focus moving with it", async () => {
    const sidebar = page.locator(`#${SidebarId}`);
    const menu = page.locator(`#${MenuButtonId}`);
    await menu.click();
    await sidebar.waitFor({ state: "hidden" });
    assert.equal(await menu.getAttribute("aria-expanded"), "false");
    await page.waitForFunction((id) => document.activeElement?.id === id, MenuButtonId);
    await menu.click();
    await sidebar.waitFor({ state: "visible" });
    await page.waitForFunction((id) => document.getElementById(id)!.contains(document.activeElement), SidebarId);
    await page.keyboard.press("Escape");
    await sidebar.waitFor({ state: "hidden" });
    await menu.click();
    await sidebar.waitFor({ state: "visible" });
  });

  test("device names with markup stay text: the list and the page's own device add no elements", async () => {
    await page.evaluate(() => {
      const added: string[] = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n instanceof Element) added.push(n.localName);
      }).observe(document.body, { childList: true, subtree: true });
      (window as unknown as { added: string[] }).added = added;
    });
    mkdirSync(path.join(dir, "state2"), { mode: 0o700 });
    const other = TestHost.start({ relay, stateDir: path.join(dir, "state2"), frame, name: hostile });
    try {
      await other.registered();
      await button(T.RefreshText).click();
      await page.locator(`.${S.CountStyle}`).getByText("2").waitFor();
      await page.locator(`#${SidebarId} strong`).getByText(hostile).waitFor({ state: "attached" });
      assert.ok((await page.locator(`.${S.ListStyle}`).textContent())!.includes(hostile));
      const added = await page.evaluate(() => (window as unknown as { added: string[] }).added);
      assert.deepEqual(added.filter((n) => ["img", "b", "script", "iframe"].includes(n)), []);
      assert.equal(await page.evaluate(() => (window as unknown as { pwned?: unknown }).pwned), undefined);
    } finally {
      await other.stop();
    }
  });
});
