// The built workspace page in headless Chromium as a keyboard, screen reader and phone user meets it, served by
// the relay double and joined to a real host: the sidebar over the page is a modal panel, the first paint
// already has the layout that follows, device rows fit a phone, the sidebar stays in place while the main
// column scrolls, the remote screen lets the keyboard go with one combination, the focus never falls to the
// document's body when its control goes, the badge tells what a waiting join asked, buttons have names that
// tell them apart, and a device list that did not load is never told as an empty one.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import * as ScriptTexts from "../../src/script/texts";
import { MenuButtonId, ScreenSurfaceId, SidebarId, StageId, ToolbarId } from "../../src/shared/script-contract";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { launchChromium } from "./chromium";
import { TestHost, TestRelay } from "./peers";
import { serveFiles } from "./static-server";

const web = process.cwd();
const frame = path.join(web, "test/browser/frame.jpg");
const waitMs = 30000;

describe("the page for the keyboard, screen readers and phones, with a real host", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "velarn-access-"));
  let relay: TestRelay;
  let host: TestHost;
  let device: { id: string; secret: string };
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  const button = (name: string) => page.getByRole("button", { name, exact: true });

  before(async () => {
    relay = await TestRelay.start(["--serve", path.join(web, "dist"), "--page-history"]);
    mkdirSync(path.join(dir, "state"), { mode: 0o700 });
    host = TestHost.start({ relay, stateDir: path.join(dir, "state"), frame, name: "Access test host" });
    device = await host.registered();
    browser = await launchChromium();
    page = await browser.context.newPage();
    page.setDefaultTimeout(waitMs);
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await relay?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  async function open(width: number, height: number): Promise<void> {
    await page.setViewportSize({ width, height });
    await page.goto(relay.address);
    await page.locator(`fieldset.${S.JoinFieldsetStyle}:not([disabled])`).waitFor();
  }

  /** What holds the keyboard focus: the element's id, else its tag; "BODY" when nothing does. */
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName || "");

  /** Joins from the join form with the keyboard (Enter on the join button) and leaves the host asking. */
  async function joinUnanswered(control = true): Promise<number> {
    await page.getByLabel(T.TargetIdLabel).fill(device.id);
    await page.getByLabel(T.TargetPasswordLabel).fill(device.secret);
    const wish = page.getByLabel(T.RequestControlText);
    if ((await wish.isChecked()) !== control) await wish.click();
    const since = host.events.length;
    await button(T.JoinText).focus();
    await page.keyboard.press("Enter");
    await host.next((e) => e.event === "state" && e.requester === T.DefaultDisplayNameText, "the join request", since);
    await page.locator(`#${StageId}`).waitFor({ state: "visible" });
    return since;
  }

  async function join(control = true): Promise<number> {
    const since = await joinUnanswered(control);
    host.command("accept");
    await page.getByText(control ? ScriptTexts.ControllingText : ScriptTexts.ViewingText, { exact: true }).waitFor();
    return since;
  }

  async function ended(since: number): Promise<void> {
    await host.next((e) => e.event === "state" && e.sharing === false && e.requester === null,
      "the host back to waiting", since);
    await page.locator(`#${StageId}`).waitFor({ state: "hidden" });
  }

  /** The focus is on a control or heading of the page that a person sees, never on the body. */
  async function focusKept(what: string, expected?: string): Promise<void> {
    await page.waitForFunction(() => document.activeElement !== null && document.activeElement !== document.body &&
      document.activeElement.getClientRects().length > 0, undefined, { timeout: 5000 }).catch(() => undefined);
    const now = await focused();
    assert.notEqual(now, "BODY", `${what}: the focus fell to the body`);
    if (expected !== undefined) assert.equal(now, expected, what);
  }

  for (const [width, height] of [[900, 620], [390, 844]] as const) {
    test(`at ${width}x${height} the sidebar over the page keeps the keyboard: Tab and Shift+Tab stay inside, ` +
      "Escape and the backdrop close it and the focus returns to the menu button", async () => {
      await open(width, height);
      const sidebar = page.locator(`#${SidebarId}`);
      const menu = page.locator(`#${MenuButtonId}`);
      assert.equal(await sidebar.isVisible(), false, "narrow, the page starts with the sidebar closed");
      for (const close of ["Escape", "backdrop"] as const) {
        await menu.focus();
        await page.keyboard.press("Enter");
        await sidebar.waitFor({ state: "visible" });
        await page.waitForFunction((id) => document.getElementById(id)!.contains(document.activeElement), SidebarId);
        assert.deepEqual(await sidebar.evaluate((e) => [e.getAttribute("role"), e.getAttribute("aria-modal")]),
          [S.RoleDialog, "true"]);
        assert.equal(await page.locator(`#${S.MainId}`).evaluate((e) => (e as HTMLElement).inert), true,
          "the page behind is inert");
        for (const key of ["Tab", "Shift+Tab"]) {
          const outside: string[] = [];
          for (let i = 0; i < 24; i++) {
            await page.keyboard.press(key);
            const where = await page.evaluate((id) => {
              const active = document.activeElement;
              return active !== null && document.getElementById(id)!.contains(active) ? null
                : `${active?.tagName ?? "nothing"} ${active?.textContent?.trim().slice(0, 30) ?? ""}`;
            }, SidebarId);
            if (where !== null) outside.push(where);
          }
          assert.deepEqual(outside, [], `${key}: the focus left the sidebar`);
        }
        if (close === "Escape") await page.keyboard.press("Escape");
        else await page.locator(`.${S.BackdropStyle}`).click({ position: { x: width - 20, y: height / 2 } });
        await sidebar.waitFor({ state: "hidden" });
        await page.waitForFunction((id) => document.activeElement?.id === id, MenuButtonId);
        assert.equal(await page.locator(`#${S.MainId}`).evaluate((e) => (e as HTMLElement).inert), false);
      }
    });
  }

  test("at 1180x760 the sidebar beside the page is no modal panel: Tab goes on from it into the page", async () => {
    await open(1180, 760);
    const sidebar = page.locator(`#${SidebarId}`);
    assert.equal(await sidebar.getAttribute("role"), S.RoleComplementary);
    assert.equal(await sidebar.getAttribute("aria-modal"), null);
    await page.locator(`.${S.SidebarCloseStyle}`).focus();
    let left = false;
    for (let i = 0; i < 30 && !left; i++) {
      await page.keyboard.press("Tab");
      left = await page.evaluate((id) => !document.getElementById(id)!.contains(document.activeElement), SidebarId);
    }
    assert.equal(left, true, "Tab never left the sidebar");
  });

  test("at 1180x760 the first paint has the layout that follows: no layout shift over 0.01 after the load",
    async () => {
      const fresh = await browser.context.newPage();
      try {
        await fresh.setViewportSize({ width: 1180, height: 760 });
        await fresh.addInitScript(() => {
          const w = window as unknown as { shifts: number[] };
          w.shifts = [];
          new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) w.shifts.push((entry as unknown as { value: number }).value);
          }).observe({ type: "layout-shift", buffered: true });
        });
        await fresh.goto(relay.address);
        await fresh.locator(`fieldset.${S.JoinFieldsetStyle}:not([disabled])`).waitFor();
        await fresh.locator(`.${S.RowStyle}`).first().waitFor();
        // Two frames more, so that a shift of the last render is among the entries.
        await fresh.evaluate(() => new Promise((resolve) =>
          requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const shifts = await fresh.evaluate(() => (window as unknown as { shifts: number[] }).shifts);
        assert.deepEqual(shifts.filter((value) => value > 0.01), [], `layout shifts: ${JSON.stringify(shifts)}`);
        assert.equal(await fresh.locator(`#${SidebarId}`).isVisible(), true, "wide, the sidebar is open");
      } finally {
        await fresh.close();
      }
    });

  for (const [width, height] of [[390, 844], [320, 640]] as const) {
    test(`at ${width}x${height} every device row shows its number, name, state, last seen and join inside the ` +
      "window, with no horizontal scrolling", async () => {
      await open(width, height);
      await page.locator(`.${S.RowStyle}`).first().waitFor();
      // The name is the row's strong text; the other cells have styles of their own.
      const cells = ["strong", `.${S.IdCellStyle}`, `.${S.StateCellStyle}`, `.${S.LastSeenStyle}`, `.${S.GoCellStyle}`];
      const placed = await page.evaluate(([row, cells]) => [...document.querySelectorAll(`.${row}`)].map((r) =>
        (cells as string[]).map((c) => {
          const b = r.querySelector(c)!.getBoundingClientRect();
          return { cell: c, left: b.left, right: b.right, width: b.width };
        })), [S.RowStyle, cells] as const);
      assert.ok(placed.length > 0);
      for (const row of placed) {
        for (const cell of row) {
          assert.ok(cell.width > 0 && cell.left >= 0 && cell.right <= width + 0.5,
            `${JSON.stringify(cell)} in ${width}`);
        }
      }
      assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]),
        [width, width], "the page scrolls sideways");
    });
  }

  test("at 1180x760 in a session the sidebar stays in place while the page scrolls to the remote screen", async () => {
    await open(1180, 760);
    const since = await join();
    await page.locator(`#${ScreenSurfaceId}`).evaluate((e) => e.scrollIntoView({ block: "end" }));
    await page.waitForFunction(() => window.scrollY > 100);
    const sidebar = await page.locator(`#${SidebarId}`).evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: window.innerHeight };
    });
    assert.ok(Math.abs(sidebar.top) < 0.5 && sidebar.bottom <= sidebar.height + 0.5, JSON.stringify(sidebar));
    // What a helper reads off the sidebar is still in view: its own device's number, its actions.
    const own = page.locator(`#${SidebarId} details`).first();
    if (!(await own.evaluate((d) => (d as HTMLDetailsElement).open))) {
      await page.locator(`#${S.ThisDeviceSummaryId}`).evaluate((s) => (s as HTMLElement).click());
    }
    const number = await page.locator(`#${SidebarId}`).getByText(device.id, { exact: true }).evaluate((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.equal(number, true, "the device number left the window");
    await button(T.StopText).click();
    await ended(since);
  });

  test("Ctrl, Alt and Shift together take the keyboard from the remote screen to the viewer's toolbar and send " +
    "nothing; every other key still goes to the host", async () => {
    await open(1180, 760);
    const since = await join();
    const screen = page.locator(`#${ScreenSurfaceId}`);
    const wayOut = async () => {
      for (const key of ["Control", "Alt", "Shift"]) await page.keyboard.down(key);
      for (const key of ["Shift", "Alt", "Control"]) await page.keyboard.up(key);
    };
    const hint = await screen.evaluate((e) =>
      document.getElementById(e.getAttribute("aria-describedby")!)?.textContent);
    assert.equal(hint, T.ScreenHint);
    assert.ok((await page.locator(`#${ToolbarId}`).textContent())!.includes(T.ToolbarHint));
    await screen.click();
    const mark = host.events.length;
    for (const key of ["Tab", "Shift+Tab", "Escape", "F6"]) await page.keyboard.press(key);
    assert.equal(await focused(), ScreenSurfaceId, "a key of the host's took the keyboard away");
    await host.next((e) => e.event === "input" && e.action === "key" && e.key === "Escape", "Escape at the host", mark);
    const before = host.events.length;
    await wayOut();
    await page.waitForFunction((id) => document.getElementById(id)!.contains(document.activeElement), ToolbarId);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), T.FullscreenText);
    // The next key on the screen marks the end of what the combination could have sent.
    await screen.focus();
    await page.keyboard.press("Enter");
    const marker = await host.next((e) => e.event === "input" && e.key === "Enter", "the marker key", before);
    const inputs = host.of("input", before);
    assert.deepEqual(inputs.slice(0, inputs.indexOf(marker)), [], "the combination reached the host");

    // In full screen the way out leaves full screen and then takes the keyboard to the toolbar too.
    await button(T.FullscreenText).click();
    await page.waitForFunction((id) => document.fullscreenElement?.id === id, ScreenSurfaceId);
    await screen.focus();
    await wayOut();
    await page.waitForFunction((id) => document.fullscreenElement === null &&
      document.getElementById(id)!.contains(document.activeElement), ToolbarId);
    await button(T.StopText).click();
    await ended(since);
  });

  test("the focus never falls to the body when its control goes: Join, End session, a session that ends by " +
    "itself and Show all, each pressed with the keyboard", async () => {
    await open(1180, 760);
    // Join with Enter: the cancel button takes the join button's place, then the stage's heading.
    let since = await joinUnanswered();
    await focusKept("after Join", S.StageHeadingId);
    host.command("accept");
    await page.getByText(ScriptTexts.ControllingText, { exact: true }).waitFor();
    // End session with Enter: the stage goes, its section's heading takes the focus.
    await button(T.StopText).focus();
    await page.keyboard.press("Enter");
    await ended(since);
    await focusKept("after End session", S.ConnectHeadingId);

    // The host ends the session while the focus is on the viewer's toolbar.
    since = await join();
    await button(T.FullscreenText).focus();
    host.command("end");
    await ended(since);
    await focusKept("after the session ended by itself", S.ConnectHeadingId);

    // Show all, in the block of a search that matches nothing.
    await page.locator(`#${S.SearchFieldId}`).fill("no such device");
    await button(T.ResetText).focus();
    await page.keyboard.press("Enter");
    await page.locator(`.${S.RowStyle}`).first().waitFor();
    await focusKept("after Show all", S.DevicesHeadingId);
  });

  test("while the host has not answered, the badge tells what the join asked for", async () => {
    await open(1180, 760);
    const badge = page.locator(`#${StageId} .${S.BadgeStyle}`);
    for (const [control, asked, granted] of [[true, T.ControlAskedBadgeText, T.ControlBadgeText],
      [false, T.ViewAskedBadgeText, T.ViewOnlyBadgeText]] as const) {
      const since = await joinUnanswered(control);
      assert.equal(await badge.textContent(), asked);
      host.command("accept");
      await page.getByText(control ? ScriptTexts.ControllingText : ScriptTexts.ViewingText, { exact: true }).waitFor();
      assert.equal(await badge.textContent(), granted);
      await button(T.StopText).click();
      await ended(since);
    }
  });

  /** The names of the buttons a screen reader meets, as the browser computes them. */
  async function accessibleButtons(): Promise<{ names: string[]; rows: string[] }> {
    const cdp = await page.context().newCDPSession(page);
    try {
      const { nodes } = await cdp.send("Accessibility.getFullAXTree") as {
        nodes: { ignored: boolean; role?: { value: string }; name?: { value: string } }[];
      };
      const names = nodes.filter((n) => !n.ignored && n.role?.value === "button").map((n) => n.name?.value ?? "");
      return { names, rows: names.filter((n) => n.startsWith(T.PlatformHint)) };
    } finally {
      await cdp.detach();
    }
  }

  for (const [width, height] of [[1180, 760], [900, 620]] as const) {
    test(`at ${width}x${height} with the sidebar open, no two buttons share a name; a device row reads each ` +
      "field once, in order", async () => {
      await open(width, height);
      if (!(await page.locator(`#${SidebarId}`).isVisible())) await page.locator(`#${MenuButtonId}`).click();
      await page.locator(`#${SidebarId}`).waitFor();
      await page.locator(`.${S.RowStyle}`).first().waitFor();
      const { names, rows } = await accessibleButtons();
      const twice = names.filter((n, i) => names.indexOf(n) !== i);
      assert.deepEqual(twice, [], `buttons of one name: ${JSON.stringify(names)}`);
      if (width === 1180) {
        assert.ok(names.includes(T.CloseMenuLabel) && names.includes(T.HideMenuLabel), JSON.stringify(names));
        assert.equal(rows.length, 1, JSON.stringify(names));
        const row = rows[0]!;
        const labels = [T.PlatformHint, T.NameHint, device.id, T.StateCellHint, T.LastSeenPrefix.trim(), T.GoHint];
        const at = labels.map((label) => row.indexOf(label));
        assert.ok(at.every((p, i) => p >= 0 && (i === 0 || p > at[i - 1]!)), `${row}: fields out of order`);
        for (const label of [T.StateCellHint, T.LastSeenPrefix.trim()]) {
          assert.equal(row.split(label).length, 2, `${row}: "${label}" read more than once`);
        }
      }
    });
  }

  test("a device list that did not load is not told as an empty one, nor the page's own device as unregistered",
    async () => {
      // The page served from an address with no relay behind it: its history request finds nobody.
      const files = Object.fromEntries(["index.html", "workspace-page.js", "shared-components.js",
        "workspace-script.js", "workspace.css", "org.velarn.Velarn.svg"]
        .map((f) => [`/${f}`, path.join(web, "dist", f)]));
      files["/"] = path.join(web, "dist/index.html");
      const served = await serveFiles(files);
      try {
        await page.setViewportSize({ width: 1180, height: 760 });
        await page.goto(`http://127.0.0.1:${served.port}/`);
        await page.getByText(T.HistoryErrorText).waitFor();
        // The page's own device is told in a closed section: its text, shown or not, is what counts.
        const text = (await page.locator("body").textContent())!;
        for (const wrong of [T.NoDevicesText, T.EmptyHint, T.NoDeviceText]) {
          assert.ok(!text.includes(wrong), `"${wrong}" after a failed load:\n${text}`);
        }
        assert.ok(text.includes(T.DeviceNotKnownText), text);
      } finally {
        await new Promise((resolve) => (served.server as Server).close(resolve));
      }
    });
});
