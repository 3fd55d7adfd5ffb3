// Speed figures of the workspace page, printed (not asserted): the size of the page's bundle (minified and
// gzipped, Preact included), the time from navigation to a usable page in Chromium (the page served by the
// relay double with a real history), and the cost of one keystroke in the device search over 1,000 devices
// (the filter alone, and the filter with the render it causes).
//
//   node bench/page/run.mjs [--runs N]        (after `npm run build` in web/ and a debug build of the tests)
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const web = path.join(root, "web");
const dist = path.join(web, "dist");
const require = createRequire(path.join(web, "package.json"));
const esbuild = require("esbuild");
const { chromium } = require("playwright-core");
const runsArg = process.argv.indexOf("--runs");
const runs = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 15;
const relayProgram = process.env.VELARN_TEST_RELAY ?? path.join(root, "build/debug/tests/velarn-test-relay");
const hostProgram = process.env.VELARN_TEST_HOST ?? path.join(root, "build/debug/tests/velarn-test-host");

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const max = (values) => Math.max(...values);
const ms = (v) => `${v.toFixed(2)} ms`;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;

function sizes() {
  const of = (name) => readFileSync(path.join(dist, name));
  const page = of("workspace-page.js");
  const all = ["workspace-page.js", "workspace-script.js", "workspace.css", "index.html"].map(of);
  console.log("bundle");
  console.log(`  page bundle (Preact included): ${kb(page.length)} minified, ${kb(gzipSync(page, { level: 9 }).length)} gzipped`);
  console.log(`  everything a relay serves: ${kb(all.reduce((n, b) => n + b.length, 0))} minified, ` +
    `${kb(all.reduce((n, b) => n + gzipSync(b, { level: 9 }).length, 0))} gzipped`);
}

async function startLine(program, args) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await once(lines, "line");
  return { child, lines, first };
}

async function firstRender(browser) {
  const relay = await startLine(relayProgram, ["--serve", dist, "--page-history"]);
  const port = JSON.parse(relay.first).port;
  const state = mkdtempSync(path.join(tmpdir(), "velarn-bench-"));
  const host = await startLine(hostProgram, ["--relay", `http://127.0.0.1:${port}/`, "--state", state, "--frame",
    path.join(web, "test/browser/frame.jpg"), "--name", "Bench host"]);
  await new Promise((resolve) => host.lines.on("line", (l) => { if (/"id":"\d{9}"/.test(l)) resolve(); }));
  const usable = [];
  const listed = [];
  const mounted = [];
  const context = await browser.newContext();
  await context.addInitScript(() => {
    const marks = (window.benchMarks = {});
    new MutationObserver(() => {
      if (marks.mounted === undefined && document.querySelector("#velarn-app > *")) marks.mounted = performance.now();
      if (marks.usable === undefined && document.querySelector("fieldset.join:not([disabled])")) marks.usable = performance.now();
      if (marks.listed === undefined && document.querySelector(".device-row")) marks.listed = performance.now();
    }).observe(document, { childList: true, subtree: true, attributes: true });
  });
  for (let i = 0; i < runs + 1; i++) {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => window.benchMarks.usable !== undefined && window.benchMarks.listed !== undefined);
    const marks = await page.evaluate(() => window.benchMarks);
    if (i > 0) {  // the first load warms the browser's caches
      usable.push(marks.usable);
      listed.push(marks.listed);
      mounted.push(marks.mounted);
    }
    await page.close();
  }
  await context.close();
  host.child.stdin.end();
  relay.child.stdin.end();
  await Promise.all([once(host.child, "exit"), once(relay.child, "exit")]);
  rmSync(state, { recursive: true, force: true });
  console.log(`first render to a usable page (the page served by the debug relay double), ${runs} loads`);
  console.log(`  navigation to the first render: median ${ms(median(mounted))}, max ${ms(max(mounted))}`);
  const startup = usable.map((u, i) => u - mounted[i]);
  console.log(`  first render to usable (module loaded and ready, join form enabled): median ${ms(median(startup))}, ` +
    `max ${ms(max(startup))}`);
  console.log(`  navigation to usable: median ${ms(median(usable))}, max ${ms(max(usable))}`);
  console.log(`  device list shown: median ${ms(median(listed))}, max ${ms(max(listed))}`);
}

async function filtering(browser) {
  const bundle = await esbuild.build({ entryPoints: [path.join(root, "bench/page/filter-page.tsx")], bundle: true,
    format: "esm", minify: true, write: false, jsx: "automatic", jsxImportSource: "preact", absWorkingDir: web,
    target: "es2022", logLevel: "warning", nodePaths: [path.join(web, "node_modules")] });
  const files = {
    "/": ["text/html", `<!doctype html><link rel="stylesheet" href="/workspace.css"><div id="velarn-app"></div>` +
      `<script type="module" src="/bench.js"></script>`],
    "/bench.js": ["text/javascript", bundle.outputFiles[0].text],
    "/workspace.css": ["text/css", readFileSync(path.join(dist, "workspace.css"))],
  };
  const server = createServer((req, res) => {
    const file = files[req.url];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": file[0] }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => document.querySelectorAll(".device-row").length === 1000);
  const result = await page.evaluate(async (rounds) => {
    const input = document.getElementById("device-search");
    const yieldTask = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
    const rendered = () => new Promise((r) => { window.rendered = r; });
    const text = "office pc 1";
    const steps = [...Array.from(text, (_, i) => text.slice(0, i + 1)), ...Array.from(text, (_, i) => text.slice(0, text.length - 1 - i))];
    const times = [];
    for (let round = 0; round < rounds; round++) {
      for (const value of steps) {
        await yieldTask();
        const done = rendered();
        const start = performance.now();
        input.value = value;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await done;
        const renderMs = performance.now() - start;
        void document.body.offsetHeight;  // style and layout of the change included
        times.push({ value, ms: performance.now() - start, render: renderMs,
          rows: document.querySelectorAll(".device-row").length });
      }
    }
    return times;
  }, 5);
  await page.close();
  server.close();

  // The filter alone, in Node, over the same list.
  const filterBundle = await esbuild.build({ stdin: { contents:
    `export { visibleDevices } from "./src/shared/pages/devices"; export { FilterAll } from "./src/shared/pages/texts";`,
    resolveDir: web, loader: "ts" }, bundle: true, format: "esm", write: false, platform: "node", absWorkingDir: web,
  logLevel: "warning" });
  const temp = path.join(mkdtempSync(path.join(tmpdir(), "velarn-bench-")), "filter.mjs");
  writeFileSync(temp, filterBundle.outputFiles[0].text);
  const { visibleDevices, FilterAll } = await import(temp);
  const list = Array.from({ length: 1000 }, (_, i) => ({ id: String(100000000 + i * 7919).slice(0, 9),
    name: `${["Office", "Lab", "Kiosk", "Reception"][i % 4]} PC ${i}`, online: i % 3 !== 0 }));
  const pure = [];
  for (let round = 0; round < 200; round++) {
    for (const value of ["o", "of", "off", "offi", "offic", "office", "office pc 1"]) {
      const start = performance.now();
      visibleDevices(list, FilterAll, value);
      pure.push(performance.now() - start);
    }
  }
  rmSync(path.dirname(temp), { recursive: true, force: true });

  const full = result.map((t) => t.ms);
  const first = result.filter((t) => t.value === "o").map((t) => t.ms);
  console.log("one keystroke in the device search over 1,000 devices");
  console.log(`  filter alone (Node): median ${(median(pure) * 1000).toFixed(1)} µs, max ${ms(max(pure))}`);
  console.log(`  filter, render and layout (Chromium): median ${ms(median(full))}, max ${ms(max(full))} over ${full.length} keystrokes`);
  console.log(`  of which the render: median ${ms(median(result.map((t) => t.render)))}`);
  console.log(`  worst case, the first letter (1,000 -> ${result.find((t) => t.value === "o").rows} rows): median ${ms(median(first))}` +
    `, of which the render ${ms(median(result.filter((t) => t.value === "o").map((t) => t.render)))}`);
}

sizes();
const browser = await chromium.launch({ executablePath: process.env.VELARN_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"] });
try {
  await firstRender(browser);
  await filtering(browser);
} finally {
  await browser.close();
}
