import assert from "node:assert/strict";
import { test } from "node:test";
import { KindHistory } from "../../src/generated/shared-constants";
import * as module from "../../src/script/workspace-script";
import { ScriptFunctions } from "../../src/shared/script-contract";

test("the module exports every function the page calls, the history one under the history reply kind", () => {
  for (const name of Object.values(ScriptFunctions)) {
    assert.equal(typeof (module as Record<string, unknown>)[name], "function", name);
  }
  assert.equal(ScriptFunctions.history, KindHistory);
  assert.equal(new Set(Object.values(ScriptFunctions)).size, Object.values(ScriptFunctions).length);
});
