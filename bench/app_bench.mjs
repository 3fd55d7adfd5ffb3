// The application's speed and memory, Release build, inside a private desktop session:
//   start to a usable page: process start until the page has rendered, asked the program for its state and
//     registered the host at the relay double (median of warm starts);
//   the bridge's round trip: one call from the page to C++ and its reply back in the page (median and 90th
//     percentile of sequential calls, timed in the page);
//   memory: the proportional set size of the whole program (main, web and network processes) beside a trivial
//     WebKitGTK page in the same session.
// Run through run_app_bench.sh, which builds the programs and starts the session.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { createInterface } from "node:readline";

const app = process.env.VELARN_APP;
const relayProgram = process.env.VELARN_TEST_RELAY;
const trivial = process.env.VELARN_TRIVIAL_WEBVIEW;
const starts = Number(process.env.VELARN_BENCH_STARTS ?? 7);
const calls = Number(process.env.VELARN_BENCH_CALLS ?? 2000);
const settleMs = 5000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    for (const task of readdirSync(`/proc/${all[i]}/task`)) {
      try {
        all.push(...readFileSync(`/proc/${all[i]}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
      } catch {}
    }
  }
  return all;
}

// The proportional set size of a process and its descendants, in KiB, with each process's share.
function pssKiB(pid) {
  let total = 0;
  const parts = [];
  for (const member of tree(pid)) {
    try {
      const pss = Number(readFileSync(`/proc/${member}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m)[1]);
      total += pss;
      parts.push(`${readFileSync(`/proc/${member}/comm`, "utf8").trim()} ${(pss / 1024).toFixed(1)}`);
    } catch {}
  }
  if (process.env.VELARN_BENCH_VERBOSE) console.log(parts.join(", "));
  return total;
}

async function startRelay() {
  const child = spawn(relayProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const registered = [];
  let wake = () => {};
  const port = await new Promise((resolve) => lines.on("line", (line) => {
    const event = JSON.parse(line);
    if (event.port) resolve(event.port);
    if (event.event === "registered") {
      registered.push(performance.now());
      wake();
    }
  }));
  return {
    address: `http://127.0.0.1:${port}/`,
    next: (count) => new Promise((resolve) => {
      const check = () => (registered.length >= count ? resolve(registered[count - 1]) : (wake = check));
      check();
    }),
    count: () => registered.length,
    stop: () => child.stdin.end(),
  };
}

async function stop(child) {
  child.kill("SIGTERM");
  if (child.exitCode === null) await once(child, "exit");
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const relay = await startRelay();

// Start to a usable page: the first start warms the caches and is not counted.
const startTimes = [];
for (let i = 0; i < starts; i++) {
  const before = relay.count();
  const started = performance.now();
  const child = spawn(app, ["--relay", relay.address], { stdio: "ignore" });
  const registered = await relay.next(before + 1);
  if (i > 0) startTimes.push(registered - started);
  await pause(500);
  await stop(child);
}

// The floor: a trivial page's start to its load, in the same session.
const floorTimes = [];
for (let i = 0; i < starts; i++) {
  const started = performance.now();
  const floor = spawn(trivial, ["--no-acceleration"], { stdio: ["ignore", "pipe", "ignore"] });
  await once(createInterface({ input: floor.stdout }), "line");
  if (i > 0) floorTimes.push(performance.now() - started);
  await stop(floor);
}

// Memory after the page settled, then the trivial page's in the same session.
const measured = spawn(app, ["--relay", relay.address], { stdio: "ignore" });
await relay.next(relay.count() + 1);
await pause(settleMs);
const appPss = pssKiB(measured.pid);
await stop(measured);
async function trivialPss(args) {
  const floor = spawn(trivial, args, { stdio: ["ignore", "pipe", "ignore"] });
  await once(createInterface({ input: floor.stdout }), "line");
  await pause(settleMs);
  const pss = pssKiB(floor.pid);
  await stop(floor);
  return pss;
}
const floorPss = await trivialPss([]);
const plainFloorPss = await trivialPss(["--no-acceleration"]);

// The bridge's round trip, timed inside the real page through WebKitWebDriver.
const port = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
const base = `http://127.0.0.1:${port}`;
async function request(method, path, body) {
  const response = await fetch(base + path, { method, headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body) });
  return (await response.json()).value;
}
for (;;) {
  try {
    if ((await fetch(`${base}/status`)).ok) break;
  } catch {}
  await pause(50);
}
const { sessionId } = await request("POST", "/session", { capabilities: { alwaysMatch: {
  "webkitgtk:browserOptions": { binary: app, args: ["--automation", "--relay", relay.address] } } } });
await request("POST", `/session/${sessionId}/url`, { url: "velarn://app/" });
await request("POST", `/session/${sessionId}/timeouts`, { script: 600000 });
const timings = await request("POST", `/session/${sessionId}/execute/async`, {
  script: `const [count, done] = arguments;
    (async () => {
      // The page's clock is coarse (a millisecond), so calls are timed in batches and each batch's time is
      // shared among its calls.
      const channel = window.webkit.messageHandlers.velarn;
      const batch = 20;
      const each = [];
      const started = performance.now();
      for (let id = 1; id <= count; id += batch) {
        const before = performance.now();
        for (let i = 0; i < batch; i++) {
          const reply = await channel.postMessage(JSON.stringify({ id: id + i, method: "relayUri", args: ["https://relay.example/"] }));
          JSON.parse(reply);
        }
        each.push((performance.now() - before) / batch);
      }
      done({ each, total: performance.now() - started });
    })();`,
  args: [calls],
});
const appPid = tree(driver.pid).find((pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "velarn";
  } catch {
    return false;
  }
});
if (appPid) process.kill(appPid, "SIGTERM");
await pause(1000);
driver.kill("SIGTERM");
relay.stop();

const sorted = [...timings.each].sort((a, b) => a - b);
const ms = (value) => value.toFixed(3);
console.log(`start to a usable page (median of ${startTimes.length} warm starts): ${ms(median(startTimes))} ms ` +
  `(min ${ms(Math.min(...startTimes))}, max ${ms(Math.max(...startTimes))}); a trivial WebKitGTK page's start to ` +
  `its load: ${ms(median(floorTimes))} ms`);
console.log(`bridge round trip over ${calls} calls in batches of 20: median ${ms(sorted[Math.floor(sorted.length / 2)])} ` +
  `ms, 90th percentile ${ms(sorted[Math.floor(sorted.length * 0.9)])} ms, mean ${ms(timings.total / calls)} ms`);
const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`memory (PSS, all processes): program ${mib(appPss)} MiB; trivial WebKitGTK page ${mib(floorPss)} MiB ` +
  `(difference ${mib(appPss - floorPss)} MiB); the same page drawn without accelerated compositing, as the ` +
  `program draws, ${mib(plainFloorPss)} MiB (difference ${mib(appPss - plainFloorPss)} MiB)`);
