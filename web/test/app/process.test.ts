// The real program as a process of the desktop session: its status item on the session bus, quitting in order
// from the item's menu, by the termination signal and (with no tray to show the item) by closing its window,
// one copy per session, a page that survives its web process, and a program without its status plug-in.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  App, AppProgram, Deadline, Relay, busNameOf, clickTrayItem, closeWindow, eventually, trayMenu, trayTitle,
  webProcesses,
} from "./desktop";

const run = promisify(execFile);

const RelayKeptText = "velarn: Velarn is already running and keeps its own relay; --relay was not applied.";

async function windowOf(pid: number): Promise<string> {
  return eventually(async () => {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Velarn$"]);
      return stdout.trim().split("\n")[0] ?? "";
    } catch {
      return "";
    }
  }, "the program's window");
}

/** The window manager's state of window `id`: Normal, Iconic, or empty while it is not mapped. */
async function windowState(id: string): Promise<string> {
  const { stdout } = await run("xprop", ["-id", id, "WM_STATE"]);
  return stdout.match(/window state: (\w+)/)?.[1] ?? "";
}

describe("the application as a process", { timeout: 8 * Deadline }, () => {
  let relay: Relay;
  before(async () => {
    relay = await Relay.start();
  });
  after(async () => {
    await relay?.stop();
  });

  // Each way out ends the host session first: the relay sees the device leave, and the program exits 0.
  const ways: { name: string; quit: (app: App, busName: string) => Promise<void> }[] = [
    {
      name: "shows its status item and quits in order from its menu",
      quit: async (_app, busName) => {
        await eventually(async () => (await trayTitle(busName)).includes("Online"), "the item to show the session online");
        const menu = (await trayMenu(busName)).filter((item) => item.id !== 0);
        assert.equal(menu.length, 5, JSON.stringify(menu));
        await clickTrayItem(busName, menu[menu.length - 1]!.id);
      },
    },
    {
      name: "quits in order on the termination signal",
      quit: async (app) => app.signal("SIGTERM"),
    },
    {
      // This session has no tray: the status menu's quit cannot be reached, so closing is the way out.
      name: "quits in order when its window is closed while no tray shows its status item",
      quit: async (app) => {
        // Closed as a user closes it: the window manager asks the window to close.
        await closeWindow(await windowOf(app.pid));
      },
    },
  ];
  for (const way of ways) {
    it(way.name, async () => {
      const app = App.start(relay);
      try {
        const device = await relay.registered(relay.registrations.length + 1);
        await eventually(() => relay.online(device), "the device online");
        const busName = await eventually(() => busNameOf(app.pid), "the program on the session bus");
        await way.quit(app, busName);
        assert.equal(await app.exit(), 0, app.stderr);
        assert.equal(await relay.online(device), false);
      } finally {
        await app.kill();
      }
    });
  }

  it("keeps one copy per session: a second start brings the first forward, says it kept its relay, and ends",
    async () => {
    const first = App.start(relay);
    try {
      const count = relay.registrations.length + 1;
      await relay.registered(count);
      await eventually(() => busNameOf(first.pid), "the status item");
      const window = await windowOf(first.pid);
      // A second start, and one that claims its copy before it makes anything: no display needed, since it
      // never gets as far as a window.
      for (const environment of [{}, { DISPLAY: undefined }]) {
        // Minimised (without a tray in this session the window policy leaves it iconified).
        await run("xdotool", ["windowminimize", window]);
        await eventually(async () => (await windowState(window)) !== "Normal", "the window minimised");
        const second = App.start(relay, [], AppProgram, environment);  // with --relay, as every start here
        assert.equal(await second.exit(), 0, second.stderr);
        // The option was not lost without a word: the running copy keeps the relay it has.
        assert.ok(second.stderr.includes(RelayKeptText), second.stderr);
        await eventually(async () => (await windowState(window)) === "Normal", "the first copy's window back");
        assert.equal(relay.registrations.length, count);  // the second copy never hosted
      }
      first.signal("SIGTERM");
      assert.equal(await first.exit(), 0);
    } finally {
      await first.kill();
    }
  });

  it("loads the page again when its web process ends, while the host session carries on", async () => {
    const app = App.start(relay);
    try {
      const count = relay.registrations.length + 1;
      const device = await relay.registered(count);
      const [web] = await eventually(() => {
        const found = webProcesses(app.pid);
        return found.length > 0 ? found : null;
      }, "the page's web process");
      process.kill(web!, "SIGKILL");
      await eventually(() => webProcesses(app.pid).some((pid) => pid !== web), "a new web process");
      // The page that loads again asks for the state of the session that ran all along.
      await eventually(() => relay.online(device), "the device still online");
      assert.equal(relay.registrations.length, count);
      app.signal("SIGTERM");
      assert.equal(await app.exit(), 0);
    } finally {
      await app.kill();
    }
  });

  it("runs without its status plug-in, says so, and still quits in order", async () => {
    // A copy of the program in a folder without lib/velarn beside it.
    const folder = mkdtempSync(path.join(tmpdir(), "velarn-no-plugin-"));
    mkdirSync(path.join(folder, "bin"));
    const program = path.join(folder, "bin", "velarn");
    copyFileSync(AppProgram, program);
    const app = App.start(relay, [], program);
    try {
      const device = await relay.registered(relay.registrations.length + 1);
      await eventually(() => app.stderr.includes("The status plug-in could not be loaded"), "the plug-in error");
      app.signal("SIGTERM");
      assert.equal(await app.exit(), 0);
      assert.equal(await relay.online(device), false);
    } finally {
      await app.kill();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
