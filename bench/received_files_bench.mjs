// The program's memory over files it accepts through its window, Release build, inside a private desktop
// session. The real program hosts (its page driven through WebKitWebDriver, as a person clicks it); a viewer (the
// script module in headless Chromium) joins through the relay double, is accepted at the join prompt, and offers
// files one after another; each offer is accepted in the page and its save panel answered at the keyboard. After
// each transfer the anonymous memory of the program's main process and of its web process is read; past the
// warm-up, a least-squares line through the readings gives the growth per transfer.
//
// Every file saved through a GTK panel is also added to the desktop's list of recent files, which GTK keeps in
// memory and caps at 1000 entries. A fresh session's list starts empty, so it would grow through the whole run
// (about a kilobyte per transfer) and then stop at its cap: the session's list is seeded with --recent entries
// first (by default the cap, as on a desktop in use), and the run measures the program itself. --recent 0 shows
// the list filling up.
//
//   node bench/received_files_bench.mjs [--transfers N] [--size BYTES] [--warm-up N] [--recent N]
//
// Run through run_received_files_bench.sh, which builds the programs and starts the session. VELARN_BENCH_VERBOSE
// prints every reading.
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { randomBytes } from "node:crypto";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const web = path.join(root, "web");
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");
const run = promisify(execFile);
const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const transfers = argument("--transfers", 200);
const size = argument("--size", 3 * 1024 * 1024);
const warmUp = argument("--warm-up", 20);
// GTK's own cap on the recent-files list.
const RecentFilesCap = 1000;
const recent = argument("--recent", RecentFilesCap);
const app = process.env.VELARN_APP ?? path.join(root, "build/bench/bin/velarn");
const relayProgram = process.env.VELARN_TEST_RELAY ?? path.join(root, "build/bench/tests/velarn-test-relay");
const assets = process.env.VELARN_APP_ASSETS ?? path.join(root, "build/bench/src/app/assets");
const verbose = Boolean(process.env.VELARN_BENCH_VERBOSE);
const deadlineMs = 120_000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it gives a truthy value, which it returns; bounded. */
async function until(what, probe, every = 50) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(every);
  }
}

function children(pid) {
  const found = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
    }
  } catch {}
  return found;
}

function descendants(pid) {
  const all = [];
  for (let queue = children(pid); queue.length > 0;) {
    const next = queue.shift();
    all.push(next);
    queue.push(...children(next));
  }
  return all;
}

const commandName = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

/** The anonymous memory of one process, in KiB. */
function anonymousKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Anonymous:\s+(\d+) kB/m)[1]);
}

async function startRelay() {
  const child = spawn(relayProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  const devices = [];
  const port = await new Promise((resolve, reject) => {
    child.once("exit", () => reject(new Error("the relay double did not start")));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const event = JSON.parse(line);
      if (event.port) resolve(event.port);
      if (event.event === "registered") devices.push(event);
    });
  });
  return { child, port, address: `http://127.0.0.1:${port}/`, devices };
}

async function freePort() {
  const server = createNetServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** The program under WebKitWebDriver: a session whose page is the program's window. */
async function startProgram(relay) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  const request = async (method, where, body) => {
    const response = await fetch(base + where, { method, headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body) });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${where}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  await until("the web driver", () => fetch(`${base}/status`).then((r) => r.ok, () => false));
  const { sessionId } = await request("POST", "/session", { capabilities: { alwaysMatch: {
    "webkitgtk:browserOptions": { binary: app, args: ["--automation", "--relay", relay.address] } } } });
  await request("POST", `/session/${sessionId}/url`, { url: "velarn://app/" });
  const pid = await until("the program's process",
    () => descendants(driver.pid).find((child) => commandName(child) === "velarn"));
  return {
    pid,
    /** Runs a self-contained function in the page with `args`; its result. */
    page: (fn, ...args) => request("POST", `/session/${sessionId}/execute/sync`,
      { script: `return (${fn.toString()})(...arguments);`, args }),
    webProcess: () => descendants(pid).find((child) => commandName(child).startsWith("WebKitWebProces")),
    async stop() {
      process.kill(pid, "SIGTERM");
      await until("the program to end", () => !readdirSync("/proc").includes(String(pid)));
      driver.kill("SIGTERM");
      if (driver.exitCode === null) await once(driver, "exit");
    },
  };
}

/** The viewer: the script module in its harness page in headless Chromium. */
async function startViewer() {
  const files = {
    "/harness.html": ["text/html", readFileSync(path.join(web, "test/browser/harness.html"))],
    "/dist/workspace-script.js": ["text/javascript", readFileSync(path.join(assets, "workspace-script.js"))],
  };
  const server = createServer((req, res) => {
    const file = files[new URL(req.url, "http://loopback").pathname];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": file[0] }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const profile = mkdtempSync(path.join(tmpdir(), "velarn-bench-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELARN_CHROMIUM ?? "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"] });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/harness.html`);
  await page.waitForFunction(() => window.harnessReady === true);
  const call = (name, ...args) => page.evaluate(async ([name, args]) => {
    try {
      return { ok: true, value: await window.harness.script[name](...args) };
    } catch (error) {
      return { ok: false, error: error.message };
    }
  }, [name, args]);
  return {
    page,
    call,
    /** How many calls of the page callback `name` the module made whose first argument is `first`. */
    count: (name, first) => page.evaluate(([name, first]) =>
      window.harness.calls.filter((c) => c.name === name && c.args[0] === first).length, [name, first]),
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      server.close();
    },
  };
}

// ---- functions that run in the program's page

function promptShows(name) {
  return document.querySelector("[role=dialog] strong")?.textContent === name;
}

/** Clicks the button whose text is `text` under `scope`; whether it was there. */
function clickIn(scope, text) {
  const button = [...document.querySelectorAll(`${scope} button`)]
    .find((b) => (b.textContent ?? "").trim() === text && !b.disabled);
  button?.click();
  return button !== undefined;
}

function offerShows(name) {
  return document.querySelector("main > .files .offer strong")?.textContent === name;
}

// ---- the save panel, answered at the keyboard

async function windows(pattern) {
  try {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", pattern]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return [];  // none matches
  }
}

/** Types `target` into the save panel once it shows, then Return; again while it stays open (a panel that
 * has just been mapped may lose keys). */
async function answerSavePanel(mainWindows, target) {
  const [panel] = await until("the save panel", async () => {
    const found = (await windows("Velarn$")).filter((id) => !mainWindows.includes(id));
    return found.length > 0 ? found : null;
  }, 20);
  let polls = 0;
  await until("the save panel to close", async () => {
    const open = (await windows("Velarn$")).includes(panel);
    if (open && polls++ % 40 === 0) {
      await run("xdotool", ["windowactivate", "--sync", panel, "key", "--clearmodifiers", "ctrl+a"])
        .then(() => run("xdotool", ["type", "--delay", "2", target]))
        .then(() => run("xdotool", ["key", "Return"]))
        .catch(() => undefined);  // it closed meanwhile
    }
    return !open;
  }, 20);
}

// ---- the run

/** The least-squares slope of `values` over their indices. */
function slope(values) {
  const n = values.length;
  const meanX = (n - 1) / 2;
  const meanY = values.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  values.forEach((y, x) => {
    num += (x - meanX) * (y - meanY);
    den += (x - meanX) ** 2;
  });
  return num / den;
}

const relay = await startRelay();
/** Fills the session's recent-files list with `count` entries of now, as GTK writes them. */
function seedRecentFiles(count) {
  const now = new Date().toISOString().replace(/\.\d+Z$/, ".000000Z");
  const entry = (i) => `  <bookmark href="file:///tmp/velarn-bench-seeded/file-${i}.bin" added="${now}" ` +
    `modified="${now}" visited="${now}">\n    <info>\n      <metadata owner="http://freedesktop.org">\n` +
    `        <mime:mime-type type="application/octet-stream"/>\n        <bookmark:applications>\n` +
    `          <bookmark:application name="velarn" exec="&apos;velarn %u&apos;" modified="${now}" count="1"/>\n` +
    `        </bookmark:applications>\n      </metadata>\n    </info>\n  </bookmark>\n`;
  const list = ['<?xml version="1.0" encoding="UTF-8"?>', '<xbel version="1.0"',
    '      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"',
    '      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"', ">", ""].join("\n");
  const entries = Array.from({ length: count }, (_, i) => entry(i)).join("");
  writeFileSync(recentFilesList(), `${list}${entries}</xbel>\n`);
}
const recentFilesList = () => path.join(process.env.XDG_DATA_HOME ?? path.join(process.env.HOME, ".local/share"),
  "recently-used.xbel");
const recentEntries = () => {
  try {
    return (readFileSync(recentFilesList(), "utf8").match(/<bookmark /g) ?? []).length;
  } catch {
    return 0;
  }
};

seedRecentFiles(recent);
const program = await startProgram(relay);
const viewer = await startViewer();
const work = mkdtempSync(path.join(tmpdir(), "velarn-bench-files-"));
const saved = path.join(work, "saved");
mkdirSync(saved);
try {
  const device = await until("the host's registration", () => relay.devices[0]);
  const mainWindows = await until("the program's window", async () => {
    const found = await windows("^Velarn$");
    return found.length > 0 ? found : null;
  });

  await viewer.page.evaluate(() => window.harness.script.init(window.harness.page));
  const joined = await viewer.call("connect", `ws://127.0.0.1:${relay.port}/ws`,
    { kind: "join", id: device.device, secret: device.password, name: "Bench viewer", control: false, token: null });
  if (!joined.ok) throw new Error(`the viewer could not join: ${joined.error}`);
  await until("the join prompt", () => program.page(promptShows, "Bench viewer"));
  await until("the accept button", () => program.page(clickIn, "[role=dialog]", "Accept"));
  await until("the session", async () => (await viewer.count("ViewerChanged", "Viewing the other device.")) > 0);

  const offered = path.join(work, "offered.bin");
  writeFileSync(offered, randomBytes(size));
  const main = [];
  const webProcess = [];
  const started = performance.now();
  for (let i = 0; i < transfers; i++) {
    const name = `file-${i}.bin`;
    const source = path.join(work, name);
    rmSync(path.join(work, `file-${i - 1}.bin`), { force: true });
    writeFileSync(source, readFileSync(offered));
    const chooser = viewer.page.waitForEvent("filechooser");
    const offering = viewer.call("sendFile");
    await (await chooser).setFiles(source);
    const outcome = await offering;
    if (!outcome.ok) throw new Error(`transfer ${i}: the offer failed: ${outcome.error}`);
    await until(`the offer of ${name}`, () => program.page(offerShows, name));
    await until("the offer's accept button", () => program.page(clickIn, "main > .files .offer", "Accept"));
    const target = path.join(saved, name);
    await answerSavePanel(mainWindows, target);
    await until(`${name} delivered`, async () => (await viewer.count("FilesChanged", "The file was delivered.")) > i);
    if (statSync(target).size !== size) throw new Error(`transfer ${i}: ${target} is not whole`);
    rmSync(target);
    main.push(anonymousKiB(program.pid));
    webProcess.push(anonymousKiB(program.webProcess()));
    if (verbose) console.log(`${i + 1}: main ${main[i]} KiB, web ${webProcess[i]} KiB`);
  }
  const seconds = (performance.now() - started) / 1000;

  const counted = (values) => values.slice(warmUp);
  const kib = (value) => value.toFixed(1);
  const line = (label, values) => {
    const after = counted(values);
    console.log(`  ${label.padEnd(14)} ${kib(values[0] / 1024).padStart(8)} MiB after the first, ` +
      `${kib(after[0] / 1024)} MiB after the warm-up, ${kib(values[values.length - 1] / 1024)} MiB at the end; ` +
      `growth ${kib(slope(after))} KiB per transfer`);
  };
  console.log(`${transfers} files of ${size} bytes accepted through the window (${warmUp} of warm-up), ` +
    `${kib(seconds / transfers)} s each; anonymous memory:`);
  line("main process", main);
  line("web process", webProcess);
  console.log(`  recent files   ${recent} entries at the start, ${recentEntries()} at the end (GTK keeps at most ` +
    `${RecentFilesCap})`);
  console.log("  aim: the main process flat after the warm-up, under 2 KiB per transfer");
} finally {
  await viewer.stop();
  await program.stop();
  relay.child.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
