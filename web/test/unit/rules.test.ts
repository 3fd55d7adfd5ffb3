import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { TransferOffer } from "../../src/generated/shared-constants";
import { coordinates, relayUri, validInput, validOffer, BadRelayText } from "../../src/script/rules";
import { newMessage, readBridgeMessage, readWireMessage, writeMessage } from "../../src/shared/message";

describe("input rules", () => {
  test("points", () => {
    for (const [x, y] of [[0, 0], [1, 1], [0.5, 0], [-0, 0.5]]) assert.ok(coordinates(x!, y!), `${x},${y}`);
    for (const [x, y] of [[1.0000001, 0.5], [-0.0001, 0.5], [NaN, 0.5], [0.5, Infinity], [0.5, -Infinity]]) {
      assert.ok(!coordinates(x!, y!), `${x},${y}`);
    }
  });

  const input = (changes: object) => newMessage("input", changes);
  const cases: [string, object, boolean][] = [
    ["scroll by -5", { action: "scroll", delta: -5, x: 0.5, y: 0.5 }, true],
    ["scroll by 5", { action: "scroll", delta: 5 }, true],
    ["scroll by 0", { action: "scroll", delta: 0 }, false],
    ["scroll by 6", { action: "scroll", delta: 6 }, false],
    ["scroll by -6", { action: "scroll", delta: -6 }, false],
    ["scroll at x 2", { action: "scroll", delta: 1, x: 2 }, false],
    ["drag out of range", { action: "drag", x: 0.2, y: 0.2, endX: 1.5, endY: 0.2 }, false],
    ["drag in range", { action: "drag", x: 0.2, y: 0.2, endX: 1, endY: 0 }, true],
    ["text with NaN point", { action: "text", text: "a", x: NaN }, true],
    ["key with NaN end", { action: "key", key: "Enter", endX: NaN }, true],
    ["key in capitals", { action: "key", key: "ENTER" }, false],
    ["action in capitals", { action: "Click" }, false],
    ["action with a space", { action: "click " }, false],
    ["no action", { action: null }, false],
    ["click", { action: "click", x: 1, y: 1 }, true],
  ];
  for (const [what, changes, valid] of cases) {
    test(what, () => assert.equal(validInput(input(changes)), valid));
  }
  test("another kind is refused", () => {
    assert.equal(validInput(newMessage("status", { action: "click" })), false);
  });
});

// The same table runs against the host's name rule: both ends must judge every offered name alike.
describe("offered names, as the host judges them too", () => {
  const file = path.resolve(process.cwd(), "../tests/support/offer_name_cases.json");
  type Case = { what: string; name: string; valid: boolean };
  const { cases } = JSON.parse(readFileSync(file, "utf8")) as { cases: Case[] };
  test("the table is there", () => assert.ok(cases.length > 40));
  for (const { what, name, valid } of cases) {
    test(what, () => {
      const offer = newMessage(TransferOffer, { id: "a".repeat(32), hash: "F".repeat(64), name, size: 1 });
      assert.equal(validOffer(offer), valid);
    });
  }
});

describe("relay addresses", () => {
  const good: [string, string][] = [
    ["https://relay.example/", "wss://relay.example/ws"],
    ["https://relay.example", "wss://relay.example/ws"],
    ["HTTPS://Relay.Example:443/", "wss://relay.example/ws"],
    ["https://relay.example:8443/", "wss://relay.example:8443/ws"],
    ["http://localhost:5000/", "ws://localhost:5000/ws"],
    ["http://127.0.0.2/", "ws://127.0.0.2/ws"],
    ["http://[::1]:81/", "ws://[::1]:81/ws"],
  ];
  for (const [typed, ws] of good) test(`${typed} -> ${ws}`, () => assert.equal(relayUri(typed), ws));
  for (const bad of ["http://relay.example/", "https://relay.example/path", "https://u@relay.example/",
    "https://relay.example/?q=1", "https://relay.example/#top", "ftp://relay.example/", "relay.example", "",
    "https:relay.example"]) {
    test(`refuses ${JSON.stringify(bad)}`, () => assert.throws(() => relayUri(bad), { message: BadRelayText }));
  }
});

describe("message JSON", () => {
  test("writes all 24 members in order, defaults included", () => {
    const text = writeMessage(newMessage("status"));
    assert.equal(text, '{"kind":"status","id":null,"secret":null,"name":null,"platform":null,"control":false,' +
      '"action":null,"x":0,"y":0,"text":null,"key":null,"endX":0,"endY":0,"delta":0,"token":null,"size":0,' +
      '"sequence":0,"hash":null,"data":null,"devices":null,"fixedPassword":false,"online":false,"details":null,' +
      '"previousToken":null}');
  });

  test("reads details without a public address as the no-value text", () => {
    const m = readWireMessage('{"kind":"started","details":{"localAddresses":"a","macAddresses":"b","user":"c"}}');
    assert.equal(m.details!.publicAddress, "-");
  });

  test("the relay's member names are exact; the bridge's are read in any case", () => {
    assert.equal(readWireMessage('{"kind":"status","Text":"x"}').text, null);
    assert.equal(readBridgeMessage({ KIND: "join", Text: "x" }).text, "x");
    assert.equal(readBridgeMessage({ KIND: "join", Text: "x" }).kind, "join");
  });

  test("numbers are never read from strings, and integers must be integers", () => {
    assert.throws(() => readWireMessage('{"kind":"status","x":"0.5"}'), SyntaxError);
    assert.throws(() => readWireMessage('{"kind":"status","delta":2147483648}'), SyntaxError);
    assert.equal(readWireMessage('{"kind":"status","delta":-2147483648}').delta, -2147483648);
  });
});
