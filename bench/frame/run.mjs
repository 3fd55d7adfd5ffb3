// Frame latency as a user feels it: from the start of a capture on the host to the frame drawn on the viewer
// module's canvas in headless Chromium, through the relay double on loopback. The host is velarn-test-host
// --desktop (the real host session, desktop platform and capture tools) on the X display that DISPLAY names,
// which reports when each capture started and ended; the page marks when each frame arrived, when its decode
// started and ended, when it was drawn and the next animation frame after that. Both count in the system
// clock. Figures per stage: median and 99th percentile.
//
// With VELARN_BENCH_BASELINE naming a directory that holds an earlier build's velarn-test-host,
// velarn-capture and velarn-shrink (and, when it has one, its workspace-script.js), rounds of the earlier
// and the current build alternate and are printed side by side. run_frame_latency_bench.sh builds
// everything and starts the display.
//
//   node bench/frame/run.mjs [--frames N] [--rounds N]
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const web = path.join(root, "web");
const require = createRequire(path.join(web, "package.json"));
const { chromium } = require("playwright-core");
const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const framesPerRound = argument("--frames", 60);
const rounds = argument("--rounds", 3);
const warmUp = 5;
const relayProgram = process.env.VELARN_TEST_RELAY ?? path.join(root, "build/bench/tests/velarn-test-relay");
const builds = [];
if (process.env.VELARN_BENCH_BASELINE) {
  const dir = process.env.VELARN_BENCH_BASELINE;
  const module = path.join(dir, "workspace-script.js");
  builds.push({ name: "before", host: path.join(dir, "velarn-test-host"), tools: dir,
    module: existsSync(module) ? module : path.join(web, "dist/workspace-script.js") });
}
builds.push({ name: "after", host: process.env.VELARN_TEST_HOST ?? path.join(root, "build/bench/tests/velarn-test-host"),
  tools: process.env.VELARN_TOOLS_DIR ?? path.join(root, "build/bench/libexec/velarn"),
  module: path.join(web, "dist/workspace-script.js") });

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))] : NaN;
};

function start(program, args) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  return { child, lines };
}

async function stop({ child }) {
  if (child.exitCode !== null) return;
  const exited = once(child, "exit");
  child.stdin.end();
  await exited;
}

/** The harness page and each build's module, under /NAME/. */
async function serveHarness() {
  const files = {};
  for (const build of builds) {
    files[`/${build.name}/harness.html`] = ["text/html", readFileSync(path.join(root, "bench/frame/harness.html"))];
    files[`/${build.name}/dist/workspace-script.js`] = ["text/javascript", readFileSync(build.module)];
  }
  const server = createServer((req, res) => {
    const file = files[new URL(req.url, "http://loopback").pathname];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": file[0] }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

/** One round: a fresh host of `build`, a session from a fresh page, `framesPerRound` frames after a warm-up. */
async function round(browser, origin, relayPort, build) {
  const state = mkdtempSync(path.join(tmpdir(), "velarn-frame-bench-"));
  const host = start(build.host, ["--relay", `http://127.0.0.1:${relayPort}/`, "--state", state, "--desktop",
    "--tools", build.tools, "--accept", "--name", "Frame bench host"]);
  const captures = [];
  let device;
  const registered = new Promise((resolve) => host.lines.on("line", (line) => {
    const event = JSON.parse(line);
    if (event.event === "capture") captures.push(event);
    if (event.event === "state" && /^\d{9}$/.test(event.id ?? "") && event.secret) {
      device = { id: event.id, secret: event.secret };
      resolve();
    }
  }));
  await registered;
  const page = await browser.newPage();
  try {
    await page.goto(`${origin}/${build.name}/harness.html`);
    await page.waitForFunction(() => window.benchReady === true);
    await page.evaluate(async ([address, join]) => {
      await window.bench.script.init(window.bench.page);
      await window.bench.script.connect(address, join);
    }, [`ws://127.0.0.1:${relayPort}/ws`, { kind: "join", id: device.id, secret: device.secret,
      name: "Frame bench viewer", control: false, token: null }]);
    await page.waitForFunction((n) => window.frameMarks.filter((m) => m.painted !== undefined).length >= n,
      warmUp + framesPerRound, { timeout: 120000, polling: 200 });
    const marks = await page.evaluate(() => window.frameMarks);
    await page.evaluate(() => window.bench.script.stop());
    // The n-th frame sent is the n-th capture with bytes since the session began; sizes confirm the pairing.
    const sent = captures.filter((c) => c.bytes > 0);
    const samples = [];
    for (let i = warmUp; i < marks.length && i < sent.length; i++) {
      const mark = marks[i];
      const capture = sent[i];
      if (mark.size !== capture.bytes) throw new Error(`frame ${i}: ${mark.size} bytes drawn, ${capture.bytes} captured`);
      if (mark.painted === undefined) continue;
      const start = capture.start / 1000;
      const end = capture.end / 1000;
      samples.push({
        capture: end - start,
        transit: mark.arrived - end,
        queued: mark.decodeStart - mark.arrived,
        decode: mark.decoded - mark.decodeStart,
        draw: mark.drawn - mark.decoded,
        paint: mark.painted - mark.drawn,
        drawn: mark.drawn - start,
        painted: mark.painted - start,
      });
    }
    return samples;
  } finally {
    await page.close();
    await stop(host);
    rmSync(state, { recursive: true, force: true });
  }
}

const relay = start(relayProgram, []);
const [first] = await once(relay.lines, "line");
const relayPort = JSON.parse(first).port;
const server = await serveHarness();
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: process.env.VELARN_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"] });
const results = Object.fromEntries(builds.map((b) => [b.name, []]));
try {
  for (let r = 0; r < rounds; r++) {
    for (const build of builds) results[build.name].push(...await round(browser, origin, relayPort, build));
  }
} finally {
  await browser.close();
  server.close();
  await stop(relay);
}

const stages = [
  ["capture (the two tools, as the host runs them)", "capture"],
  ["capture end -> arrived in the page (send, relay)", "transit"],
  ["arrived -> decode started (the module's queue)", "queued"],
  ["decode (createImageBitmap)", "decode"],
  ["decoded -> drawn (drawImage)", "draw"],
  ["drawn -> next animation frame", "paint"],
  ["capture start -> drawn on the canvas", "drawn"],
  ["capture start -> next animation frame", "painted"],
];
console.log(`frame latency, 1920x1080 busy screen, ${rounds} rounds of ${framesPerRound} frames (ms; median / p99)`);
console.log(`  ${"stage".padEnd(50)}${builds.map((b) => b.name.padStart(17)).join("")}`);
for (const [label, key] of stages) {
  const cells = builds.map((b) => {
    const values = results[b.name].map((s) => s[key]);
    return `${percentile(values, 0.5).toFixed(2).padStart(7)} / ${percentile(values, 0.99).toFixed(2).padStart(6)}`;
  });
  console.log(`  ${label.padEnd(50)}${cells.map((c) => c.padStart(17)).join("")}`);
}
for (const b of builds) console.log(`  ${b.name}: ${results[b.name].length} frames`);
