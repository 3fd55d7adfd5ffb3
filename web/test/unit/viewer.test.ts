import assert from "node:assert/strict";
import { describe, test } from "node:test";
import * as T from "../../src/script/texts";
import { BadRelayText } from "../../src/script/rules";
import { controlling, GoodJoin, harness, joined, placeSurface, RelayAddress, settle, until } from "./support";

describe("joining", () => {
  test("sends the join as given, without a token when there is none, and reports waiting", async () => {
    const h = harness();
    const socket = await joined(h);
    assert.equal(socket.url, RelayAddress);
    assert.equal(socket.sent.length, 1);
    const join = JSON.parse(socket.sent[0]!);
    assert.deepEqual(Object.keys(join).slice(0, 6), ["kind", "id", "secret", "name", "platform", "control"]);
    assert.equal(Object.keys(join).length, 24);
    assert.equal(join.token, null);
    assert.equal(join.secret, GoodJoin.secret);
    assert.deepEqual(h.page.viewer(), { status: T.WaitingText, connected: true, control: false, name: "123456789",
      active: true });
  });

  test("reads the join's members in any case, as the bridge hands them over", async () => {
    const h = harness();
    const socket = await joined(h, { Kind: "join", ID: "123456789", Secret: "correct-horse", NAME: "Helper",
      Token: "operator-token" });
    assert.equal(socket.messages[0]!.token, "operator-token");
  });

  const badJoins: [string, object][] = [
    ["an 8-character device number", { ...GoodJoin, id: "12345678" }],
    ["a device number with a letter", { ...GoodJoin, id: "12345678a" }],
    ["an 11-character password", { ...GoodJoin, secret: "x".repeat(11) }],
    ["a 129-character password", { ...GoodJoin, secret: "x".repeat(129) }],
    ["an 81-character name", { ...GoodJoin, name: "n".repeat(81) }],
    ["a name of spaces", { ...GoodJoin, name: "   " }],
    ["another kind", { ...GoodJoin, kind: "request" }],
  ];
  for (const [what, join] of badJoins) {
    test(`refuses ${what} before opening anything`, async () => {
      const h = harness();
      await assert.rejects(h.script.connect(RelayAddress, join), { message: T.BadJoinText });
      assert.equal(h.sockets.length, 0);
      await joined(h); // and the next good join proceeds
    });
  }

  for (const address of ["ws://relay.example/ws", "https://relay.example/", "not an address", "wss://u:p@relay.example/ws"]) {
    test(`refuses the address ${address}`, async () => {
      const h = harness();
      await assert.rejects(h.script.connect(address, GoodJoin), { message: BadRelayText });
    });
  }

  test("a second join while one runs is refused; after the end a new one runs", async () => {
    const h = harness();
    const socket = await joined(h);
    await assert.rejects(h.script.connect(RelayAddress, GoodJoin), { message: T.ClientInUseText });
    socket.receive({ kind: "ended" });
    await until(() => h.page.viewer()?.active === false, "end");
    await joined(h);
    assert.equal(h.sockets.length, 2);
  });

  test("a relay that never opens fails the join within the time limit and frees the viewer", async () => {
    const h = harness({ timeoutMs: 30 });
    await assert.rejects(h.script.connect(RelayAddress, GoodJoin), { message: T.ConnectTimeoutText });
    assert.notEqual(h.socket().closedWith, null);
    await joined(h);
  });

  test("a refused connection fails the join", async () => {
    const h = harness();
    const pending = h.script.connect(RelayAddress, GoodJoin);
    await until(() => h.sockets.length > 0);
    h.socket().drop(true);
    await assert.rejects(pending, { message: T.ConnectFailedText });
  });
});

describe("session messages", () => {
  test("started without a control wish stays view-only even when control is granted", async () => {
    const h = harness();
    const socket = await joined(h, { ...GoodJoin, control: false });
    const details = { localAddresses: "10.0.0.2", macAddresses: "aa", user: "u", publicAddress: "-" };
    socket.receive({ kind: "started", control: true, name: "Office PC", details });
    await until(() => h.page.viewer()?.status === T.ViewingText);
    assert.equal(h.page.viewer()!.control, false);
    assert.equal(h.page.viewer()!.name, "Office PC");
    assert.deepEqual(h.page.last("RemoteDetails"), [details]);
  });

  test("started with control wished and granted controls", async () => {
    const h = harness();
    const socket = await joined(h);
    socket.receive({ kind: "started", control: true });
    await until(() => h.page.viewer()?.status === T.ControllingText);
    assert.equal(h.page.viewer()!.control, true);
  });

  const texts: [string, object, string, boolean][] = [
    ["status with a text", { kind: "status", text: "Host is busy" }, "Host is busy", true],
    ["status with an empty text", { kind: "status", text: "" }, "", true],
    ["status without a text", { kind: "status" }, T.DefaultStatusText, true],
    ["ended with a text", { kind: "ended", text: "Host ended the session" }, "Host ended the session", false],
    ["ended without a text", { kind: "ended" }, T.DefaultEndText, false],
    ["error with a text", { kind: "error", text: "Wrong password" }, "Wrong password", false],
    ["error without a text", { kind: "error", text: null }, T.DefaultEndText, false],
  ];
  for (const [what, message, status, goesOn] of texts) {
    test(`${what} sets the status${goesOn ? "" : " and ends the session"}`, async () => {
      const h = harness();
      const socket = await joined(h);
      socket.receive({ kind: "started", control: true });
      socket.receive(message);
      await until(() => h.page.viewer()?.status === status, "status");
      assert.equal(h.page.viewer()!.active, goesOn);
      assert.equal(h.page.viewer()!.connected, goesOn);
      if (!goesOn) {
        assert.equal(h.page.viewer()!.control, false);
        assert.notEqual(socket.closedWith, null);
        // the transfer was reset before the last report
        const names = h.page.calls.map((c) => c.name);
        assert.ok(names.lastIndexOf("FilesChanged") < names.lastIndexOf("ViewerChanged"));
      }
    });
  }

  // A browser hands over no detail of a failed connection, only whether it had opened and how it closed: each
  // way reads as a sentence of this program. The relay's end of stream and a reset both drop the connection
  // without a closing handshake (a refused connection, a name that resolves to nothing and a certificate
  // refused fail before it opens, as the join's own failure: above).
  test("the ways a connection ends, each told in a sentence of this program", async () => {
    const ends: [string, boolean, number, string][] = [
      ["a normal close", false, 1000, T.ClosedText],
      ["a close with the relay's own code", false, 4000, T.ClosedText],
      ["an end of stream or a reset, no closing handshake", false, 1006, T.ConnectionLostText],
      ["a socket error in the session", true, 1006, T.ConnectionLostText],
    ];
    for (const [what, failed, code, status] of ends) {
      const h = harness();
      const socket = await joined(h);
      socket.drop(failed, code);
      await until(() => h.page.viewer()?.active === false, what);
      assert.equal(h.page.viewer()!.status, status, what);
    }
  });

  test("a started session that hears nothing for the keep-alive interval and time-out has lost its relay", async () => {
    const keepAliveMs = 250;
    const h = harness({ keepAliveMs });
    const socket = await joined(h);
    socket.receive({ kind: "started", control: true });
    // Frames keep the session long past the bound.
    const frame = new Uint8Array([0xff, 0xd8, 0xff]).buffer;
    const started = Date.now();
    let heard = started;
    while (heard - started < 4 * keepAliveMs) {
      heard = Date.now();
      socket.receive(frame);
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(h.page.viewer()!.active, true);
    await until(() => h.page.viewer()?.active === false, "the lost relay");
    assert.ok(Date.now() - heard >= 2 * keepAliveMs);
    assert.deepEqual(h.page.viewer(), { status: T.RelaySilentText, connected: false,
      control: false, name: "123456789", active: false });
    assert.equal(socket.closedWith, 1000);
    await joined(h);
  });

  test("silence while the host has not answered the join ends nothing: the host's user may take their time",
    async () => {
      const h = harness({ keepAliveMs: 10 });
      await joined(h);
      await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual([h.page.viewer()!.status, h.page.viewer()!.active], [T.WaitingText, true]);
      await h.script.stop();
    });

  test("the first frame of each session brings the surface into view, later frames leave the scrolling alone",
    async () => {
      const h = harness();
      placeSurface(h.canvas, { left: 10, top: 900, width: 200, height: 100 });
      const socket = await controlling(h);
      socket.receive(new Uint8Array([2]).buffer);
      socket.receive(new Uint8Array([3]).buffer);
      await until(() => h.drawn === 3, "the later frames");
      assert.equal(h.scrolled, 1);
      await h.script.stop();
      await controlling(h);
      assert.equal(h.scrolled, 2);
    });

  test("stop leaves the session and tells the page", async () => {
    const h = harness();
    const socket = await joined(h);
    await h.script.stop();
    assert.equal(socket.closedWith, 1000);
    assert.deepEqual(h.page.viewer(), { status: T.StoppedText, connected: false, control: false,
      name: "123456789", active: false });
  });

  test("after disposal the page hears nothing more", async () => {
    const h = harness();
    const socket = await joined(h);
    await h.script.dispose();
    const count = h.page.calls.length;
    socket.receive({ kind: "status", text: "late" });
    await settle();
    assert.equal(h.page.calls.length, count);
    await assert.rejects(h.script.connect(RelayAddress, GoodJoin), { message: T.ClientInUseText });
  });
});

describe("malformed and oversize relay messages end the session and leave its state sound", () => {
  const deep = "[".repeat(70) + "]".repeat(70);
  const cases: [string, string | ArrayBuffer][] = [
    ["text that is not JSON", "{not json"],
    ["the JSON null", "null"],
    ["an array", "[]"],
    ["an empty kind", '{"kind":""}'],
    ["a kind with an underscore", '{"kind":"bad_kind"}'],
    ["a kind of 33 letters", JSON.stringify({ kind: "a".repeat(33) })],
    ["a member name in capitals", '{"Kind":"status"}'],
    ["a number as text", '{"kind":"status","text":5}'],
    ["a fraction as sequence", '{"kind":"status","sequence":1.5}'],
    ["a boolean as null", '{"kind":"status","control":null}'],
    ["nesting over 64 levels", `{"kind":"status","x":${deep}}`],
    ["a text message over 128 KiB", JSON.stringify({ kind: "status", text: "x".repeat(131072) })],
    ["a frame over 8 MiB", new Uint8Array(8388609).buffer],
  ];
  for (const [what, data] of cases) {
    test(what, async () => {
      const h = harness();
      const socket = await joined(h);
      socket.receive({ kind: "started", control: true });
      socket.receive(data);
      await until(() => h.page.viewer()?.active === false, "end");
      const v = h.page.viewer()!;
      // Our sentence first; the JSON reader's own words at most after it.
      assert.ok(v.status.startsWith(T.SessionEndedPrefix + "The relay sent a message "), v.status);
      assert.equal(v.connected, false);
      assert.equal(v.control, false);
      assert.notEqual(socket.closedWith, null);
      assert.throws(() => h.script.sendKey("Enter"), { message: T.InputNotAllowedText });
      await joined(h);
    });
  }

  test("a text message of exactly 128 KiB is read", async () => {
    const h = harness();
    const socket = await joined(h);
    const base = JSON.stringify({ kind: "status", text: "" });
    socket.receive(JSON.stringify({ kind: "status", text: "y".repeat(131072 - base.length) }));
    await until(() => h.page.viewer()?.status.startsWith("yyy") === true);
    assert.equal(h.page.viewer()!.active, true);
  });

  test("a frame of exactly 8 MiB is drawn", async () => {
    const h = harness();
    const socket = await joined(h);
    socket.receive({ kind: "started", control: true });
    socket.receive(new Uint8Array(8388608).buffer);
    await until(() => h.drawn === 1, "the frame drawn");
    assert.equal(h.page.viewer()!.active, true);
  });

  test("members the viewer does not know are skipped", async () => {
    const h = harness();
    const socket = await joined(h);
    socket.receive('{"kind":"status","text":"ok","future":{"a":[1,2]}}');
    await until(() => h.page.viewer()?.status === "ok");
  });
});

describe("frames", () => {
  test("frames before started are dropped; after it they are drawn", async () => {
    const h = harness();
    const socket = await joined(h);
    socket.receive(new Uint8Array([1, 2, 3]).buffer);
    await settle();
    assert.equal(h.drawn, 0);
    socket.receive({ kind: "started", control: false });
    socket.receive(new Uint8Array([1, 2, 3]).buffer);
    await until(() => h.drawn === 1, "frame drawn");
  });

  test("a frame that does not decode is skipped and the session goes on", async () => {
    const h = harness({ decodeFails: true });
    const socket = await joined(h);
    socket.receive({ kind: "started", control: false });
    socket.receive(new Uint8Array([0]).buffer);
    await settle();
    assert.equal(h.drawn, 0);
    assert.equal(h.page.viewer()!.active, true);
  });
});

describe("history, connection test and link", () => {
  test("history sends the token, returns the reply in the record form and closes normally", async () => {
    const h = harness();
    const pending = h.script.history(RelayAddress, "tok");
    await until(() => h.sockets.length > 0);
    const socket = h.socket();
    socket.open();
    await until(() => socket.sent.length > 0, "request");
    assert.equal(socket.messages[0]!.kind, "history");
    assert.equal(socket.messages[0]!.token, "tok");
    socket.receive({ kind: "history", devices: [{ id: "123456789", name: "<b>pc</b>", online: true }] });
    const reply = await pending;
    assert.equal(reply.kind, "history");
    assert.equal(Object.keys(reply).length, 24);
    const device = (reply.devices as Record<string, unknown>[])[0]!;
    assert.equal(device.name, "<b>pc</b>");
    assert.equal(Object.keys(device).length, 9);
    assert.equal(socket.closedWith, 1000);
  });

  test("history without a token sends null; an error reply comes back as it is", async () => {
    const h = harness();
    const pending = h.script.history(RelayAddress, null);
    await until(() => h.sockets.length > 0);
    h.socket().open();
    await until(() => h.socket().sent.length > 0);
    assert.equal(h.socket().messages[0]!.token, null);
    h.socket().receive({ kind: "error", text: "Sign in first" });
    const reply = await pending;
    assert.equal(reply.kind, "error");
    assert.equal(reply.text, "Sign in first");
  });

  test("history closed without a reply explains the failure", async () => {
    const h = harness();
    const pending = h.script.history(RelayAddress, null);
    await until(() => h.sockets.length > 0);
    h.socket().open();
    await until(() => h.socket().sent.length > 0);
    h.socket().drop();
    const reply = await pending;
    assert.equal(reply.kind, "error");
    assert.equal(reply.text, T.HistoryFailedText);
  });

  test("a silent relay fails the history request within its time limit", async () => {
    const h = harness({ timeoutMs: 30 });
    const pending = h.script.history(RelayAddress, null);
    await until(() => h.sockets.length > 0);
    h.socket().open();
    await assert.rejects(pending, { message: T.ConnectTimeoutText });
  });

  test("the connection test turns the typed address into the WebSocket address", async () => {
    const h = harness();
    const pending = h.script.testConnection("http://127.0.0.1:8080/");
    await until(() => h.sockets.length > 0);
    assert.equal(h.socket().url, "ws://127.0.0.1:8080/ws");
    h.socket().open();
    assert.match(await pending, new RegExp(`^${T.TestPassedPrefixText}\\d+${T.TestPassedSuffixText.replace(".", "\\.")}$`));
    await assert.rejects(h.script.testConnection("http://relay.example/"), { message: BadRelayText });
  });

  test("the copied link is the page address without query or fragment", async () => {
    const h = harness();
    await h.script.copyLink();
    assert.deepEqual(h.copied, ["https://relay.example/workspace"]);
  });
});

describe("leaving while connecting, and the sidebar", () => {
  test("stop while the socket opens ends the join at once", async () => {
    const h = harness({ timeoutMs: 60000 });
    const pending = h.script.connect(RelayAddress, GoodJoin);
    await until(() => h.sockets.length > 0);
    await h.script.stop();
    await assert.rejects(pending, { message: T.StoppedText });
    assert.notEqual(h.socket().closedWith, null);
    await joined(h);
  });

  test("a socket closed before it opened fails the join without a report of its own", async () => {
    const h = harness();
    const pending = h.script.connect(RelayAddress, GoodJoin);
    await until(() => h.sockets.length > 0);
    h.socket().drop(false);
    await assert.rejects(pending, { message: T.ConnectFailedText });
    await settle();
    assert.equal(h.page.viewer(), undefined);
  });

  test("the sidebar's state follows the screen width; a change moves the focus with it, and only that", async () => {
    const h = harness();
    const doc = h.window.document;
    doc.body.insertAdjacentHTML("beforeend", '<button id="velarn-menu-button">menu</button>' +
      '<aside id="velarn-sidebar"><a href="/">home</a></aside><canvas id="velarn-screen" tabindex="0"></canvas>');
    const sidebar = doc.getElementById("velarn-sidebar") as unknown as HTMLElement;
    assert.equal(h.script.sidebarState(), true);
    h.script.sidebar(true);
    assert.equal(doc.activeElement?.tagName, "A");
    sidebar.hidden = true;
    h.script.sidebar(true);
    assert.equal(doc.activeElement?.id, "velarn-menu-button");
    // Closed while the remote screen has the keyboard (the window narrowed): the screen keeps it.
    sidebar.hidden = false;
    h.script.sidebar(true);
    (doc.getElementById("velarn-screen") as unknown as HTMLElement).focus();
    sidebar.hidden = true;
    h.script.sidebar(true);
    assert.equal(doc.activeElement?.id, "velarn-screen");
  });
});
