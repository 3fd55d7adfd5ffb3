// The window's downloads through WebKitGTK itself: the page's own download links (blobs of its origin, as its
// viewer saves a received file) land in the session's download folder under a name the program made there
// first, so nothing that exists is replaced or reached through, downloads close together each keep their file,
// and a folder that cannot be made is said on the page.
import assert from "node:assert/strict";
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import * as T from "../../src/shared/pages/texts";
import { Deadline, Driven, Relay, commandName, descendants, eventually } from "./desktop";

const home = process.env.HOME!;
// No user-dirs.dirs in the session: files saved without asking go to the home folder's Downloads.
const folder = path.join(home, "Downloads");

/** Clicks the page's own download links for `files` (name and text each), `gapMs` apart; done once all are
 * clicked. (A frame starts one
 * navigation at a time, and a download link is a navigation until the program has turned it into a download, so
 * links clicked together would leave only the last.) */
function downloadScript(): string {
  return `const [files, gapMs] = arguments;
    return Promise.all(files.map(([name, text], i) => new Promise((clicked) => setTimeout(() => {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([text], { type: "application/octet-stream" }));
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      clicked();
    }, i * gapMs)))).then(() => null);`;
}

/** The folder's entries, each with its text (or where its link points). */
function entries(): Record<string, string> {
  const found: Record<string, string> = {};
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    try {
      const info = lstatSync(file);
      found[name] = info.isSymbolicLink() ? `-> ${readFileSync(file, "utf8")}`
        : info.isDirectory() ? "(folder)" : readFileSync(file, "utf8");
    } catch {
      found[name] = "(gone meanwhile)";  // a download's private folder, which the next look no longer sees
    }
  }
  return found;
}

describe("the window's downloads", { timeout: 4 * Deadline }, () => {
  let relay: Relay;
  let app: Driven;

  before(async () => {
    relay = await Relay.start();
    app = await Driven.start(relay);
    await app.navigate("velarn://app/");
    await app.pageText(await relay.registered());
  });
  after(async () => {
    await app?.close();
    await relay?.stop();
  });
  beforeEach(() => {
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { mode: 0o700 });
  });

  async function download(files: [string, string][], gapMs = 0): Promise<void> {
    await app.execute(downloadScript(), files, gapMs);
  }

  /** Waits until the folder holds exactly `expected` (names and texts; nothing else, no private folder left). */
  async function holds(expected: Record<string, string>): Promise<void> {
    const want = JSON.stringify(Object.entries(expected).sort());
    let seen = "";
    try {
      await eventually(() => (seen = JSON.stringify(Object.entries(entries()).sort())) === want,
        `the download folder to hold ${want}`);
    } catch (error) {
      throw new Error(`${String(error)}; it holds ${seen}`);
    }
  }

  it('keeps a file that has the name, saves under the next free one, and says where on the page',
     async () => {
       writeFileSync(path.join(folder, "report.pdf"), "mine");
       await download([["report.pdf", "received"]]);
       await holds({"report.pdf": "mine", "1-report.pdf": "received"});
       const saved = T.SavedAsPrefix + '1-report.pdf' + T.SavedInText + folder + T.SavedEndText;
       assert.ok((await app.pageText(saved)).includes(saved));
     });

  it("never follows a link at the name to a file outside the folder", async () => {
    const outside = path.join(home, "outside.txt");
    writeFileSync(outside, "outside");
    symlinkSync(outside, path.join(folder, "report.pdf"));
    await download([["report.pdf", "received"]]);
    await holds({ "report.pdf": "-> outside", "1-report.pdf": "received" });
    assert.ok(lstatSync(path.join(folder, "report.pdf")).isSymbolicLink());
    assert.equal(readFileSync(outside, "utf8"), "outside");
  });

  it("keeps every file of downloads close together", async () => {
    // The network process holds each download until the program has decided where it goes; held up (stopped)
    // while the links are clicked, it asks for all of them at once when it goes on, and each must get a name
    // of its own although none has written a byte yet.
    const network = descendants(app.appPid()).filter((pid) => commandName(pid).startsWith("WebKitNetwork"));
    assert.ok(network.length > 0, "the web view's network process");
    for (const pid of network) process.kill(pid, "SIGSTOP");
    try {
      await download([["report.pdf", "one"], ["report.pdf", "two"], ["report.pdf", "three"]], 100);
    } finally {
      for (const pid of network) process.kill(pid, "SIGCONT");
    }
    await holds({ "report.pdf": "one", "1-report.pdf": "two", "2-report.pdf": "three" });
  });

  it("says on the page when the download folder cannot be made, and saves nothing", async () => {
    rmSync(folder, { recursive: true });
    writeFileSync(folder, "a file where the folder would go");
    try {
      await download([["report.pdf", "received"]]);
      const text = await app.pageText(T.PageFaultPrefix);
      assert.ok(
          text.includes(`The received file was not saved: the download folder ${
              folder} cannot be made, since ${folder} is not a folder.`),
          text);
      assert.equal(readFileSync(folder, "utf8"), "a file where the folder would go");
      assert.equal(existsSync(path.join(home, "report.pdf")), false);
    } finally {
      rmSync(folder, { force: true });
    }
  });
});
