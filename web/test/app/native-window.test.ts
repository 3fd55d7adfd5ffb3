// The native page's whole scenario (native-page.ts) once through WebKitGTK in the real program's window, so
// the page speaks over the window's own bridge channel: its file picker and save panel are the real GTK
// dialogs, answered by typing into them, and the desktop's launcher is a recording program that the
// session's XDG folders name as the handler of links and folders.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import type { BrowserContext } from "playwright-core";
import { launchChromium } from "../browser/chromium";
import { Deadline, Driven, EnterKey, Relay, eventually } from "./desktop";
import { NativeScenario, Viewer, type PageDriver, type ShellAnswers } from "./native-page";

const run = promisify(execFile);

const LaunchedTypes = ["x-scheme-handler/http", "x-scheme-handler/https", "inode/directory"];

/** The machine's own handlers of `types` (a browser the tests installed, say), as desktop ids. */
function systemHandlers(types: string[]): string[] {
  const dirs = (process.env.XDG_DATA_DIRS || "/usr/local/share:/usr/share").split(":").filter(Boolean);
  const ids = new Set<string>();
  const scan = (folder: string, prefix: string): void => {
    let entries;
    try {
      entries = readdirSync(folder, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) scan(file, `${prefix}${entry.name}-`);
      else if (entry.name.endsWith(".desktop")) {
        const mime = /^MimeType=(.*)$/m.exec(readFileSync(file, "utf8"))?.[1].split(";") ?? [];
        if (types.some((type) => mime.includes(type))) ids.add(prefix + entry.name);
      }
    }
  };
  for (const dir of dirs) scan(path.join(dir, "applications"), "");
  return [...ids];
}

/** The launcher's stand-in: a desktop entry for links and folders whose program appends what it got to a
 * file. Without its execute bit, launching fails: GIO then drops the entry, and since the machine's own
 * handlers are removed from these types, nothing else takes the link in its place. */
class RecordingLauncher {
  readonly program: string;
  readonly record: string;

  constructor() {
    const data = process.env.XDG_DATA_HOME!;
    const config = process.env.XDG_CONFIG_HOME!;
    this.program = path.join(data, "record-launch");
    this.record = path.join(data, "launched");
    writeFileSync(this.record, "");
    writeFileSync(this.program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.record}'\n`, { mode: 0o755 });
    mkdirSync(path.join(data, "applications"), { recursive: true });
    writeFileSync(path.join(data, "applications", "record-launch.desktop"), [
      "[Desktop Entry]", "Type=Application", "Name=Record launch", `Exec=${this.program} %u`,
      `MimeType=${LaunchedTypes.join(";")};`, "NoDisplay=true", "",
    ].join("\n"));
    const others = systemHandlers(LaunchedTypes);
    writeFileSync(path.join(config, "mimeapps.list"), [
      "[Default Applications]", ...LaunchedTypes.map((type) => `${type}=record-launch.desktop`),
      "[Removed Associations]", ...(others.length ? LaunchedTypes.map((type) => `${type}=${others.join(";")};`) : []),
      "",
    ].join("\n"));
  }

  launched(): string[] {
    return readFileSync(this.record, "utf8").split("\n").filter(Boolean);
  }

  fails(fails: boolean): void {
    chmodSync(this.program, fails ? 0o644 : 0o755);
  }
}

/** The titles of the program's panels and pickers (the program's own name, which some windows of GTK carry, is
 * not one of them). */
const PanelTitles = "\u2014 Velarn$";

/** The visible top-level windows whose title matches `pattern`; with `hidden`, the unmapped ones too. */
async function windows(pattern: string, hidden = false): Promise<string[]> {
  try {
    const { stdout } = await run("xdotool", ["search", ...(hidden ? [] : ["--onlyvisible"]), "--name", pattern]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return [];  // none matches (xdotool's exit status 1)
  }
}

/** Answers the GTK dialog whose title matches `pattern` once it is shown: `keys` (which put the caret into its
 * path field and select what it holds), then `text`, then Return. A dialog that has only just been mapped may
 * lose keys, and the path field may take a Return for its completion: while the dialog stays open, the whole
 * answer is typed again. */
async function answerDialog(pattern: string, exclude: string[], keys: string[], text: string): Promise<void> {
  const [dialog] = await eventually(async () => {
    const found = (await windows(pattern)).filter((id) => !exclude.includes(id));
    return found.length > 0 ? found : null;
  }, `the dialog "${pattern}"`);
  let polls = 0;
  await eventually(async () => {
    const open = (await windows(pattern)).includes(dialog!);
    if (open && polls++ % 40 === 0) {
      await run("xdotool", ["windowactivate", "--sync", dialog!, "key", "--clearmodifiers", ...keys])
        .then(() => run("xdotool", ["type", "--delay", "5", text]))
        .then(() => run("xdotool", ["key", "Return"]))
        .catch(() => undefined);  // the dialog closed meanwhile
    }
    return !open;
  }, "the dialog to close");
}

describe("the native page in the program's window", { timeout: 12 * Deadline }, () => {
  let relay: Relay;
  let app: Driven;
  let browser: { context: BrowserContext; close(): Promise<void> };
  let viewer: Viewer;
  let scenario: NativeScenario;
  let mainWindows: string[] = [];
  const launcher = () => launchers!;
  let launchers: RecordingLauncher | null = null;

  const driver: PageDriver = {
    run: (fn, ...args) => app.execute(`return (${fn.toString()})(...arguments);`, ...args),
    clickOn: async (selector) => app.click(await app.element(selector)),
    typeInto: async (selector, text) => app.sendKeys(await app.element(selector), text),
    pressEnter: async (selector) => app.sendKeys(await app.element(selector), EnterKey),
  };

  async function startApp(): Promise<void> {
    app = await Driven.start(relay);
    await app.navigate("velarn://app/");
    mainWindows = await eventually(() => windows("^Velarn$").then((found) => found.length > 0 ? found : null),
      "the program's window");
  }

  const shell: ShellAnswers = {
    mark: () => launcher().launched().length,
    pick: (file) => answerDialog("^Choose a file to send", mainWindows, ["ctrl+l", "ctrl+a"], file),
    save: async (target) => {
      // The panel's name field holds the proposed name; the whole path replaces it.
      await answerDialog("Velarn$", mainWindows, ["ctrl+a"], target);
      // Answered, the panel is gone, not kept hidden: nothing that brings the window forward (a second
      // start, the status menu, a release alert) can show it again with no request behind it.
      await eventually(async () => (await windows(PanelTitles, true)).length === 0,
        "the answered save panel destroyed");
      return null;
    },
    launched: (since) => eventually(() => launcher().launched()[since], "a link for the launcher"),
    launches: (since) => launcher().launched().length - since,
    shown: async (file, since) => {
      // No file manager on this bus: the folder that holds the file is opened instead (a local folder reaches
      // the launched program as its path).
      const folder = await eventually(() => launcher().launched()[since], "the received file's folder");
      assert.equal(folder, path.dirname(file));
    },
    launcherFails: async (fails) => launcher().fails(fails),
  };

  before(async () => {
    launchers = new RecordingLauncher();
    relay = await Relay.start();
    await startApp();
    browser = await launchChromium();
    viewer = await Viewer.open(browser.context);
    scenario = new NativeScenario({
      relay, page: driver, viewer, shell,
      restart: async () => {
        await app.close();
        await startApp();
      },
      hostState: async () => JSON.stringify((await app.call("init")).result),
    });
  });
  after(async () => {
    await viewer?.close();
    await browser?.close();
    await app?.close();
    await relay?.stop();
    scenario?.dispose();
  });

  it("registers at the first render, then answers join requests, its password, files, the device's page and " +
    "the operator's sign-in across a restart", async () => {
    await scenario.registers(1);
    await scenario.frame("the program's window");
    await scenario.fixedPasswordAndDecline();
    await scenario.clearFixedPassword();
    await scenario.acceptAndSecondRequest();
    await scenario.filesBothWays();
    await scenario.stopFromHost();
    await scenario.deviceLink();
    await scenario.signInRemembered();
    await scenario.signedInAgainThenOut();
  });
});
