// A remembered sign-in across a restart of the real program, through the status plug-in and a real keyring
// on the session's private bus: the relay it belongs to is the next start's relay, the sign-in comes back
// from the keyring, and forgetting it removes the keyring item.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { Deadline, Driven, Relay } from "./desktop";

const run = promisify(execFile);
const service = "org.velarn.Velarn.operator-login.v1";

async function keyringItems(): Promise<string> {
  try {
    const { stdout, stderr } = await run("secret-tool", ["search", "--all", "--unlock", "service", service]);
    return stdout + stderr;
  } catch {
    return "";
  }
}

describe("a remembered sign-in", { timeout: 6 * Deadline }, () => {
  let relay: Relay;
  before(async () => {
    relay = await Relay.start();
  });
  after(async () => {
    await relay?.stop();
  });

  it("comes back after a restart and goes when it is forgotten", async () => {
    // The same relay under another name: what is remembered is the address as the page gave it.
    const remembered = `http://localhost:${relay.port}/`;
    const credentials = { username: "operator \u00e9", password: "s3cret \"quoted\"" };

    const first = await Driven.start(relay);
    try {
      await first.navigate("velarn://app/");
      await first.pageText(await relay.registered());
      const nothing = await first.call("loadSavedLogin", remembered);
      assert.equal(nothing.ok, true, JSON.stringify(nothing));
      assert.equal(nothing.result, null);
      const saved = await first.call("saveLogin", remembered, credentials);
      assert.equal(saved.ok, true, JSON.stringify(saved));
      assert.match(await keyringItems(), /operator \u00e9/);
    } finally {
      await first.close();
    }

    const second = await Driven.start(relay);
    try {
      await second.navigate("velarn://app/");
      const welcome = await second.call("init");
      assert.equal((welcome.result as { initialServer: string }).initialServer, remembered);
      const loaded = await second.call("loadSavedLogin", remembered);
      assert.deepEqual(loaded.result, credentials);

      assert.equal((await second.call("saveLogin", remembered, null)).ok, true);
      assert.equal((await second.call("loadSavedLogin", remembered)).result, null);
      assert.doesNotMatch(await keyringItems(), /operator/);
      const after = await second.call("init");
      assert.equal((after.result as { initialServer: string }).initialServer, relay.address);
    } finally {
      await second.close();
    }
  });
});
