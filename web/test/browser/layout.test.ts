// The built workspace page in headless Chromium, served by the relay double and joined to a real host (the
// scripted test host) whose screen has the common 16:9 shape, in the window layouts people use: the sidebar
// open and closed, the smallest window, a narrow one and full screen. Pointer actions land where they are
// aimed on the remote screen whatever bars the layout leaves beside its picture, keys taken by the remote
// screen stay there, the stage comes into view with the session's first frame, a fault line never moves the
// main column, a window narrowed in a session leaves the screen uncovered, and the heading takes the focus
// after each navigation.
import assert from "node:assert/strict";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { KeyEscape, MaxTransferBytes } from "../../src/generated/shared-constants";
import * as ScriptTexts from "../../src/script/texts";
import { MenuButtonId, ScreenSurfaceId, SidebarId, StageId } from "../../src/shared/script-contract";
import { WorkspacePath } from "../../src/shared/workspace-navigation";
import * as S from "../../src/shared/pages/styles";
import * as T from "../../src/shared/pages/texts";
import { launchChromium } from "./chromium";
import { TestHost, TestRelay, type HostEvent } from "./peers";

const web = process.cwd();
// A host screen with several of its pixels to each of the page's: one host pixel is a fine measure.
const HostWidth = 2560;
const HostHeight = 1440;
const waitMs = 30000;

interface Area {
  left: number;
  top: number;
  width: number;
  height: number;
}

interface Layout {
  name: string;
  width: number;
  height: number;
  sidebar: boolean;
  fullscreen: boolean;
  /** Where the layout leaves bars beside the picture: none, left and right, or above and below. */
  bars: "none" | "sides" | "ends";
}

const layouts: Layout[] = [
  { name: "1180x760 with the sidebar open", width: 1180, height: 760, sidebar: true, fullscreen: false, bars: "none" },
  { name: "1180x760 with the sidebar closed", width: 1180, height: 760, sidebar: false, fullscreen: false,
    bars: "sides" },
  { name: "the 900x620 minimum", width: 900, height: 620, sidebar: false, fullscreen: false, bars: "sides" },
  { name: "full screen", width: 1180, height: 760, sidebar: false, fullscreen: true, bars: "ends" },
  // Phones: the screen takes the column's whole width.
  { name: "a 390x844 phone", width: 390, height: 844, sidebar: false, fullscreen: false, bars: "none" },
  { name: "a 320x640 phone", width: 320, height: 640, sidebar: false, fullscreen: false, bars: "none" },
];

// The corners (a little inside, so that rounding never puts them past the edge) and the middle.
const points: [number, number][] = [[0.01, 0.01], [0.99, 0.01], [0.01, 0.99], [0.99, 0.99], [0.5, 0.5]];

describe("the remote screen in the page's layouts, with a real host", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "velarn-layout-"));
  let relay: TestRelay;
  let host: TestHost;
  let device: { id: string; secret: string };
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let page: Page;

  const button = (name: string) => page.getByRole("button", { name, exact: true });

  before(async () => {
    browser = await launchChromium();
    page = await browser.context.newPage();
    page.setDefaultTimeout(waitMs);
    // The host's screen: a JPEG of its full size, made by the browser itself.
    const frame = Buffer.from(await page.evaluate(([w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w!;
      canvas.height = h!;
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#3060c0";
      context.fillRect(0, 0, w!, h!);
      return canvas.toDataURL("image/jpeg", 0.6).split(",")[1]!;
    }, [HostWidth, HostHeight]), "base64");
    writeFileSync(path.join(dir, "screen.jpg"), frame);
    relay = await TestRelay.start(["--serve", path.join(web, "dist"), "--page-history"]);
    mkdirSync(path.join(dir, "state"), { mode: 0o700 });
    host = TestHost.start({ relay, stateDir: path.join(dir, "state"), frame: path.join(dir, "screen.jpg") });
    device = await host.registered();
    // Counts the frames drawn on the screen surface, so a test can wait for the next ones.
    await page.addInitScript((id) => {
      const w = window as unknown as { drawn: number };
      w.drawn = 0;
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (this: CanvasRenderingContext2D, ...args: never[]) {
        if (this.canvas.id === id) w.drawn++;
        return (draw as (...a: never[]) => void).apply(this, args);
      } as typeof draw;
    }, ScreenSurfaceId);
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await relay?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  /** The page has loaded its viewer: the join form is enabled. */
  async function ready(): Promise<void> {
    await page.locator(`fieldset.${S.JoinFieldsetStyle}:not([disabled])`).waitFor();
  }

  async function open(width: number, height: number): Promise<void> {
    await page.setViewportSize({ width, height });
    await page.goto(relay.address);
    await ready();
  }

  /** Joins from the join form and leaves the host asking its user: the stage shows while the host is asked. */
  async function joinUnanswered(): Promise<number> {
    await page.getByLabel(T.TargetIdLabel).fill(device.id);
    await page.getByLabel(T.TargetPasswordLabel).fill(device.secret);
    const since = host.events.length;
    await button(T.JoinText).click();
    await host.next((e) => e.event === "state" && e.requester === T.DefaultDisplayNameText, "the join request", since);
    await page.locator(`#${StageId}`).waitFor({ state: "visible" });
    return since;
  }

  /** Joins the host from the join form and waits for the first frame; returns the host's event index. */
  async function join(): Promise<number> {
    const since = await joinUnanswered();
    host.command("accept");
    await page.getByText(ScriptTexts.ControllingText).waitFor();
    await page.waitForFunction(([id, w]) => (document.getElementById(id!) as HTMLCanvasElement).width === w,
      [ScreenSurfaceId, HostWidth] as const);
    return since;
  }

  async function leave(since: number): Promise<void> {
    await button(T.StopText).click();
    await host.next((e) => e.event === "state" && e.sharing === false && e.requester === null,
      "the host back to waiting", since);
    await page.locator(`.${S.StageStyle}`).waitFor({ state: "hidden" });
  }

  async function drawnSoFar(): Promise<number> {
    return page.evaluate(() => (window as unknown as { drawn: number }).drawn);
  }

  /** The surface's box in the viewport and the rectangle the picture is drawn in, as CSS fits it. */
  async function measure(): Promise<{ box: Area; picture: Area }> {
    const box = await page.evaluate((id) => {
      const r = document.getElementById(id)!.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    }, ScreenSurfaceId);
    const scale = Math.min(box.width / HostWidth, box.height / HostHeight);
    const width = HostWidth * scale;
    const height = HostHeight * scale;
    const left = box.left + (box.width - width) / 2;
    const top = box.top + (box.height - height) / 2;
    return { box, picture: { left, top, width, height } };
  }

  async function arrange(layout: Layout): Promise<void> {
    await page.setViewportSize({ width: layout.width, height: layout.height });
    const open = await page.locator(`#${SidebarId}`).isVisible();
    if (open !== layout.sidebar) await page.locator(`#${MenuButtonId}`).click();
    await page.locator(`#${SidebarId}`).waitFor({ state: layout.sidebar ? "visible" : "hidden" });
    if (layout.fullscreen) {
      await button(T.FullscreenText).click();
      await page.waitForFunction((id) => document.fullscreenElement?.id === id, ScreenSurfaceId);
    } else {
      await page.evaluate((id) => document.getElementById(id)!.scrollIntoView({ block: "center" }), ScreenSurfaceId);
    }
    await settled();
  }

  /** The layout has settled once two measures of the remote screen a frame apart agree. */
  async function settled(): Promise<void> {
    await page.waitForFunction((id) => new Promise<boolean>((resolve) => {
      const a = JSON.stringify(document.getElementById(id)!.getBoundingClientRect());
      requestAnimationFrame(() => resolve(JSON.stringify(document.getElementById(id)!.getBoundingClientRect()) === a));
    }), ScreenSurfaceId);
  }

  /** Where the main column, the remote screen and the fault line are in the window, whether the line's
   *  Dismiss button is what a click there reaches, and how far the page is scrolled. */
  function placesOnPage() {
    return page.evaluate(([main, surface, fault, dismiss]) => {
      const box = (e: Element) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      };
      const line = document.querySelector<HTMLElement>(`.${fault}`)!;
      const button = [...line.querySelectorAll("button")].find((b) => b.textContent === dismiss)!;
      const b = button.getBoundingClientRect();
      return {
        main: box(document.getElementById(main!)!), surface: box(document.getElementById(surface!)!),
        line: line.hidden ? null : box(line),
        dismissReachable: !line.hidden && document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === button,
        scrollY: window.scrollY, height: window.innerHeight,
      };
    }, [S.MainId, ScreenSurfaceId, S.FaultStyle, T.DismissText] as const);
  }

  const inputs = (since: number) => host.of("input", since);

  /** The next input of `action` at the host after event `since`. */
  function arrival(action: string, since: number): Promise<HostEvent> {
    return host.next((e) => e.event === "input" && e.action === action, `a ${action} at the host`, since);
  }

  function within(event: HostEvent, fx: number, fy: number, what: string, x = "x", y = "y"): void {
    const dx = Math.abs((event[x] as number) - fx) * HostWidth;
    const dy = Math.abs((event[y] as number) - fy) * HostHeight;
    assert.ok(dx <= 1 && dy <= 1, `${what}: aimed at (${fx}, ${fy}), the host got (${event[x]}, ${event[y]}): ` +
      `${dx.toFixed(2)} and ${dy.toFixed(2)} host pixels off`);
  }

  test("every pointer action lands within one host pixel of its aim in every layout; the bars send nothing",
    async () => {
      await open(1180, 760);
      const since = await join();
      for (const layout of layouts) {
        await arrange(layout);
        const { box, picture } = await measure();
        const side = picture.left - box.left;
        const end = picture.top - box.top;
        if (layout.bars === "none") assert.ok(side < 1 && end < 1, `${layout.name}: no bars`);
        else if (layout.bars === "sides") assert.ok(side > 20 && end < 1, `${layout.name}: bars left and right`);
        else assert.ok(end > 20 && side < 1, `${layout.name}: bars above and below`);

        const at = (fx: number, fy: number) =>
          [picture.left + picture.width * fx, picture.top + picture.height * fy] as const;
        for (const [fx, fy] of points) {
          const what = `${layout.name}, (${fx}, ${fy})`;
          let mark = host.events.length;
          await page.mouse.click(...at(fx, fy));
          within(await arrival("click", mark), fx, fy, `${what}: click`);
          mark = host.events.length;
          await page.mouse.click(...at(fx, fy), { button: "right" });
          within(await arrival("rightclick", mark), fx, fy, `${what}: right click`);
          mark = host.events.length;
          await page.mouse.wheel(0, 100);
          within(await arrival("scroll", mark), fx, fy, `${what}: wheel`);
        }
        let mark = host.events.length;
        await page.mouse.move(...at(0.2, 0.3));
        await page.mouse.down();
        await page.mouse.move(...at(0.7, 0.6), { steps: 4 });
        await page.mouse.up();
        const drag = await arrival("drag", mark);
        within(drag, 0.2, 0.3, `${layout.name}: drag start`);
        within(drag, 0.7, 0.6, `${layout.name}: drag end`, "endX", "endY");

        if (layout.bars !== "none") {
          // The middle of the bar before the picture; then a key on the remote screen marks the end of what
          // the bar's actions could have sent.
          const bar = layout.bars === "sides"
            ? [box.left + side / 2, box.top + box.height / 2] as const
            : [box.left + box.width / 2, box.top + end / 2] as const;
          mark = host.events.length;
          await page.mouse.move(...bar);
          await page.mouse.click(...bar);
          await page.mouse.click(...bar, { button: "right" });
          await page.evaluate(() => {
            const w = window as unknown as { scrollEnd: Promise<boolean> };
            w.scrollEnd = new Promise((resolve) => {
              document.addEventListener("scrollend", () => resolve(true), { once: true });
              setTimeout(() => resolve(false), 5000);
            });
          });
          await page.mouse.wheel(0, 100);
          const scrolled = await page.evaluate(() => (window as unknown as { scrollEnd: Promise<boolean> }).scrollEnd);
          if (!layout.fullscreen) assert.equal(scrolled, true, `${layout.name}: the wheel over a bar scrolls the page`);
          await page.focus(`#${ScreenSurfaceId}`);
          await page.keyboard.press("Tab");
          const marker = await host.next((e) => e.event === "input" && e.action === "key" && e.key === "Tab",
            "the key after the bar's actions", mark);
          assert.deepEqual(inputs(mark).slice(0, inputs(mark).indexOf(marker)), [],
            `${layout.name}: the bars sent input`);
        }
        if (layout.fullscreen) {
          await page.evaluate(() => document.exitFullscreen());
          await page.waitForFunction(() => document.fullscreenElement === null);
        }
      }
      await leave(since);
    });

  test("a key the remote screen takes stays there: Escape reaches the host and leaves the sidebar open", async () => {
    await open(1180, 760);
    const since = await join();
    await arrange(layouts[0]!);
    const { picture } = await measure();
    await page.mouse.click(picture.left + picture.width / 2, picture.top + picture.height / 2);
    await page.waitForFunction((id) => document.activeElement?.id === id, ScreenSurfaceId);
    const mark = host.events.length;
    await page.keyboard.press("Escape");
    assert.equal((await arrival("key", mark)).key, KeyEscape);
    assert.equal(await page.locator(`#${SidebarId}`).isVisible(), true);
    assert.equal(await page.locator(`#${MenuButtonId}`).getAttribute("aria-expanded"), "true");
    // Away from the remote screen, Escape is the page's again.
    await page.locator(`#${MenuButtonId}`).focus();
    await page.keyboard.press("Escape");
    await page.locator(`#${SidebarId}`).waitFor({ state: "hidden" });
    await leave(since);
  });

  for (const [width, height] of [[1180, 760], [900, 620]] as const) {
    test(`at ${width}x${height} the first frame brings the stage into view, once per session`, async () => {
      await open(width, height);
      for (let session = 0; session < 2; session++) {
        await page.evaluate(() => window.scrollTo(0, 0));
        const since = await join();
        // The whole screen is in view (scrolling stops at whole pixels), and at the larger size the stage's
        // toolbar above it too.
        await page.waitForFunction(([id, stage, whole]) => {
          const r = document.getElementById(id!)!.getBoundingClientRect();
          const top = whole ? document.getElementById(stage!)!.getBoundingClientRect().top : r.top;
          return top > -1 && r.bottom < window.innerHeight + 1 && window.scrollY > 0;
        }, [ScreenSurfaceId, StageId, width === 1180] as const);
        // The user scrolls back up; the frames that follow leave them there.
        await page.evaluate(() => window.scrollTo(0, 0));
        const drawn = await drawnSoFar();
        await page.waitForFunction((n) => (window as unknown as { drawn: number }).drawn >= n + 3, drawn);
        assert.equal(await page.evaluate(() => window.scrollY), 0);
        await leave(since);
      }
    });
  }
  // The overlay comes last: its backdrop lies over the menu button that arranges the other rows. Behind the
  // sidebar over the page the page is inert, so there the fault comes first and the sidebar opens over it.
  const faultLayouts: (Layout & { overlay: boolean })[] = [
    { ...layouts[0]!, overlay: false },
    { ...layouts[1]!, overlay: false },
    { ...layouts[2]!, overlay: false },
    { name: "a narrow 600x760 window", width: 600, height: 760, sidebar: false, fullscreen: false, bars: "none",
      overlay: false },
    { ...layouts[4]!, overlay: false },
    { ...layouts[5]!, overlay: false },
    { name: "900x620 with the sidebar opened over the page", width: 900, height: 620, sidebar: true,
      fullscreen: false, bars: "none", overlay: true },
  ];

  test("a fault line leaves the main column and the screen where they are and shows in the window, in every layout",
    async () => {
      // One byte over the limit, sparse: it costs no disk and is refused before it is read.
      const tooBig = path.join(dir, "too-big.bin");
      closeSync(openSync(tooBig, "w"));
      truncateSync(tooBig, MaxTransferBytes + 1);
      const faults = [
        { name: "Send a file while the host has not answered", text: ScriptTexts.NoActiveSessionText, file: null },
        { name: "a file over the size limit in a session", text: ScriptTexts.TooLargeOfferText, file: tooBig },
      ];
      for (const fault of faults) {
        await open(1180, 760);
        const since = fault.file === null ? await joinUnanswered() : await join();
        for (const layout of faultLayouts) {
          const what = `${fault.name}, ${layout.name}`;
          await arrange(layout.overlay ? { ...layout, sidebar: false } : layout);
          // The button in view first (as a click brings it), so what follows is the line's doing alone.
          const send = page.locator(`#${StageId}`).getByRole("button", { name: T.SendFileText, exact: true });
          await send.scrollIntoViewIfNeeded();
          const before = await placesOnPage();
          assert.ok(before.line === null && before.scrollY > 0, `${what}: no line yet, the page scrolled to the stage`);
          const chooser = fault.file !== null ? page.waitForEvent("filechooser") : null;
          await send.click();
          if (chooser !== null) await (await chooser).setFiles(fault.file!);
          const faultLine = page.locator(`.${S.FaultStyle}`);
          await faultLine.waitFor();
          if (layout.overlay) {
            // Opened where the page stands: a pointer would scroll up to the menu button first.
            await page.locator(`#${MenuButtonId}`).evaluate((b) => (b as HTMLButtonElement).click());
            await page.locator(`.${S.BackdropStyle}`).waitFor();
          }
          assert.equal(await faultLine.evaluate((e) => e.firstChild?.textContent), T.PageFaultPrefix + fault.text);
          const after = await placesOnPage();
          const near = (a: number, b: number) => Math.abs(a - b) < 0.5;
          assert.ok(near(after.main.left, before.main.left) && near(after.main.right, before.main.right),
            `${what}: the main column moved from ${JSON.stringify(before.main)} to ${JSON.stringify(after.main)}`);
          assert.ok(near(after.surface.top, before.surface.top) && near(after.surface.left, before.surface.left) &&
            near(after.surface.right, before.surface.right), `${what}: the remote screen moved from ${JSON.stringify(before.surface)} to ${JSON.stringify(after.surface)}`);
          assert.equal(after.scrollY, before.scrollY, `${what}: the page scrolled`);
          const line = after.line!;
          assert.ok(line.top >= 0 && line.bottom < after.height + 0.5,
            `${what}: the line is out of the window: ${JSON.stringify(line)}, window height ${after.height}`);
          assert.ok(line.left > after.main.left - 0.5 && line.right < after.main.right + 0.5,
            `${what}: the line leaves the main column: ${JSON.stringify(line)}`);
          // Behind the modal sidebar the line is out of reach until the sidebar closes.
          assert.equal(after.dismissReachable, !layout.overlay, `${what}: the line's Dismiss button is ` +
            (layout.overlay ? "reachable behind the sidebar" : "under something"));
          if (layout.overlay) {
            await page.keyboard.press("Escape");
            await page.locator(`#${SidebarId}`).waitFor({ state: "hidden" });
            assert.equal((await placesOnPage()).dismissReachable, true, `${what}: the sidebar closed`);
          }
          await button(T.DismissText).click();
          await faultLine.waitFor({ state: "hidden" });
        }
        await page.setViewportSize({ width: 1180, height: 760 });
        await leave(since);
        assert.deepEqual(host.of("files", since).filter((e) => e.pending !== null && e.pending !== undefined), [],
          `${fault.name}: the host was offered a file`);
      }
    });

  test("narrowing the window in a session closes the sidebar: the screen keeps the keyboard and takes the first " +
    "click; opened there, the sidebar lies over the page", async () => {
    await open(1180, 760);
    const since = await join();
    const sidebar = page.locator(`#${SidebarId}`);
    const middle = async () => {
      await page.evaluate((id) => document.getElementById(id)!.scrollIntoView({ block: "center" }), ScreenSurfaceId);
      await settled();
      const { picture } = await measure();
      return [picture.left + picture.width / 2, picture.top + picture.height / 2] as const;
    };
    for (const width of [900, 700]) {
      await arrange(layouts[0]!);
      let mark = host.events.length;
      await page.mouse.click(...(await middle()));
      await arrival("click", mark);
      await page.waitForFunction((id) => document.activeElement?.id === id, ScreenSurfaceId);

      await page.setViewportSize({ width, height: 620 });
      await sidebar.waitFor({ state: "hidden" });
      assert.equal(await page.locator(`.${S.BackdropStyle}`).count(), 0, `${width}: a backdrop`);
      assert.equal(await page.locator(`#${MenuButtonId}`).getAttribute("aria-expanded"), "false");
      assert.equal(await page.evaluate(() => document.activeElement?.id), ScreenSurfaceId,
        `${width}: the remote screen lost the keyboard`);
      mark = host.events.length;
      await page.mouse.click(...(await middle()));
      within(await arrival("click", mark), 0.5, 0.5, `${width}: the first click after narrowing`);

      await page.locator(`#${MenuButtonId}`).click();
      await page.locator(`.${S.BackdropStyle}`).waitFor();
      assert.equal(await sidebar.evaluate((e) => getComputedStyle(e).position), "fixed", `${width}: not over the page`);
      await page.locator(`.${S.BackdropStyle}`).click({ position: { x: width - 20, y: 300 } });
      await sidebar.waitFor({ state: "hidden" });
    }
    await page.setViewportSize({ width: 1180, height: 760 });
    await leave(since);
  });

  for (const [width, height] of [[1180, 760], [900, 620]] as const) {
    test(`at ${width}x${height} the heading takes the focus after a load, a reload, the sidebar's Workspace link ` +
      "and the skip link", async () => {
      const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
      await open(width, height);
      assert.equal(await focused(), S.HeadingId, "after the page loaded");
      await page.locator(`#${S.SearchFieldId}`).focus();
      await page.reload();
      await ready();
      assert.equal(await focused(), S.HeadingId, "after a reload");

      const sidebar = page.locator(`#${SidebarId}`);
      if (!(await sidebar.isVisible())) await page.locator(`#${MenuButtonId}`).click();
      const navigated = page.waitForEvent("load");
      await sidebar.locator(`a[href="${WorkspacePath}"]`).click();
      await navigated;
      await ready();
      assert.equal(await focused(), S.HeadingId, "after the sidebar's Workspace link");

      await page.locator(`#${S.SearchFieldId}`).focus();
      await page.locator(`.${S.SkipLinkStyle}`).focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction((hash) => window.location.hash === hash, `#${S.HeadingId}`);
      assert.equal(await focused(), S.HeadingId, "after the skip link");
    });
  }
});
