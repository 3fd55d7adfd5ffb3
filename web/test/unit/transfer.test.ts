import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { MaxTransferBytes } from "../../src/generated/shared-constants";
import * as T from "../../src/script/texts";
import { offerRefusal } from "../../src/script/transfer";
import { newMessage } from "../../src/shared/message";
import { harness, joined, settle, until, type FakeSocket, type Harness } from "./support";

const Id = "0123456789abcdef0123456789abcdef";

function bytes(n: number, seed = 7): Uint8Array<ArrayBuffer> {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}
function sha(b: Uint8Array): string {
  return createHash("sha256").update(b).digest("hex").toUpperCase();
}
function b64(b: Uint8Array): string {
  return Buffer.from(b).toString("base64");
}
function offer(content: Uint8Array, changes: object = {}) {
  return { kind: "file-offer", id: Id, name: "report.pdf", size: content.length, hash: sha(content), ...changes };
}

async function viewing(): Promise<[Harness, FakeSocket]> {
  const h = harness();
  const socket = await joined(h);
  socket.receive({ kind: "started", control: false });
  await until(() => h.page.viewer()?.status === T.ViewingText);
  return [h, socket];
}

async function sentCount(socket: FakeSocket, n: number) {
  await until(() => socket.sent.length >= n, `${n} messages sent`);
}

describe("sending a file to the host", () => {
  for (const size of [0, 4096, 4097, 70000]) {
    test(`a file of ${size} bytes goes in acknowledged chunks and ends delivered`, async () => {
      const [h, socket] = await viewing();
      const content = bytes(size);
      h.picked = new File([content], "notes.txt");
      await h.script.sendFile();
      const o = socket.last();
      assert.deepEqual([o.kind, o.name, o.size, o.hash], ["file-offer", "notes.txt", size, sha(content)]);
      assert.match(o.id!, /^[0-9a-f]{32}$/);
      assert.deepEqual([h.page.files()!.busy, h.page.files()!.offerName], [true, ""]);

      let count = socket.sent.length;
      socket.receive({ kind: "file-accept", id: o.id });
      const received: Uint8Array[] = [];
      for (let seq = 1; ; seq++) {
        await sentCount(socket, ++count);
        const m = socket.last();
        if (m.kind === "file-done") break;
        assert.equal(m.kind, "file-chunk");
        assert.equal(m.sequence, seq);
        const chunk = Buffer.from(m.data!, "base64");
        assert.ok(chunk.length >= 1 && chunk.length <= 4096);
        received.push(chunk);
        socket.receive({ kind: "file-ack", id: o.id, sequence: seq });
      }
      assert.deepEqual(Buffer.concat(received), Buffer.from(content));
      assert.equal(socket.messages.filter((m) => m.kind === "file-chunk").length, Math.ceil(size / 4096));
      socket.receive({ kind: "file-saved", id: o.id });
      await until(() => h.page.files()?.status === T.DeliveredText);
      assert.deepEqual([h.page.files()!.busy, h.page.files()!.done, h.page.files()!.total], [false, size, size]);
    });
  }

  test("an ack of another sequence ends the transfer with a cancel", async () => {
    const [h, socket] = await viewing();
    h.picked = new File([bytes(9000)], "a.bin");
    await h.script.sendFile();
    const id = socket.last().id;
    socket.receive({ kind: "file-accept", id });
    await until(() => socket.last().kind === "file-chunk");
    socket.receive({ kind: "file-ack", id, sequence: 2 });
    await until(() => socket.last().kind === "file-cancel");
    assert.equal(socket.last().id, id);
    assert.equal(h.page.files()!.status, T.FailurePrefixText + T.UnexpectedMessageText);
  });

  // The host refuses with the same texts; over the limit the text names it, whatever else is wrong.
  const refused = [
    { why: "its name", name: "CON.txt", size: 3, text: "This file cannot be offered: check its name and size." },
    { why: "its size", name: "big.bin", size: MaxTransferBytes + 1,
      text: "This file cannot be offered: it is larger than 100 MiB." },
    { why: "its size and name", name: "CON.txt", size: MaxTransferBytes + 1,
      text: "This file cannot be offered: it is larger than 100 MiB." },
  ];
  for (const { why, name, size, text } of refused) {
    test(`a file refused for ${why} says why before anything is read or sent; the last transfer's line goes`,
      async () => {
        const [h, socket] = await viewing();
        // The line of an earlier transfer: the host declined it.
        h.picked = new File([bytes(3)], "earlier.bin");
        await h.script.sendFile();
        socket.receive({ kind: "file-cancel", id: socket.last().id, text: "Declined." });
        await until(() => h.page.files()?.status === "Declined.");
        const sent = socket.sent.length;
        let read = false;
        const file = size <= 1024 ? new File([bytes(size)], name) : { name, size, slice: () => { read = true; } };
        h.picked = file as File;
        await assert.rejects(h.script.sendFile(), { message: text });
        assert.equal(read, false);
        assert.equal(socket.sent.length, sent, "nothing reached the host");
        assert.deepEqual([h.page.files()!.status, h.page.files()!.busy], [T.InitialFileText, false]);
      });
  }

  // One rule on both sides, from the table the host's tests read too: over the limit the size is the reason,
  // whatever the name; the name otherwise. An own file is refused before anything is read or sent; a peer's
  // offer is answered with a cancel and its reason.
  describe("refusals as the shared table has them", () => {
    type Refusal = { what: string; name: string; size: number; reason: "size" | "name" | null };
    const file = path.resolve(process.cwd(), "../tests/support/offer_name_cases.json");
    const { refusals } = JSON.parse(readFileSync(file, "utf8")) as { refusals: Refusal[] };
    test("the table is there", () => assert.ok(refusals.length >= 6));
    for (const { what, name, size, reason } of refusals) {
      test(`${what}: ${reason ?? "taken"}`, async () => {
        const peer = offerRefusal(newMessage("file-offer", { id: Id, name, size, hash: "F".repeat(64) }));
        assert.equal(peer, reason === "size" ? T.OfferTooLargeReason : reason === "name" ? T.OfferNameReason : null);
        if (reason === null) return;
        const [h, socket] = await viewing();
        let read = false;
        h.picked = { name, size, slice: () => { read = true; } } as unknown as File;
        await assert.rejects(h.script.sendFile(), { message: reason === "size" ? T.TooLargeOfferText
          : T.UnacceptableOfferText });
        assert.equal(read, false);
        assert.equal(socket.last().kind, "join", "nothing reached the host");
      });
    }
  });

  test("sending while an offer waits is refused as busy; without a session as no session", async () => {
    const [h, socket] = await viewing();
    socket.receive(offer(bytes(10)));
    await until(() => h.page.files()?.offerName === "report.pdf");
    h.picked = new File([bytes(3)], "b.bin");
    await assert.rejects(h.script.sendFile(), { message: T.BusyText });
    const idle = harness();
    await joined(idle);
    await assert.rejects(idle.script.sendFile(), { message: T.NoActiveSessionText });
  });

  test("the host's cancel with a reason shows the reason", async () => {
    const [h, socket] = await viewing();
    h.picked = new File([bytes(3)], "b.bin");
    await h.script.sendFile();
    socket.receive({ kind: "file-cancel", id: socket.last().id, text: "Declined <b>by host</b>" });
    await until(() => h.page.files()?.status === "Declined <b>by host</b>");
    assert.equal(h.page.files()!.busy, false);
  });
});

describe("receiving a file from the host", () => {
  async function receive(h: Harness, socket: FakeSocket, content: Uint8Array) {
    socket.receive(offer(content));
    await until(() => h.page.files()?.offerName === "report.pdf", "offer shown");
    assert.equal(h.page.files()!.offerSize, content.length);
    await h.script.acceptFile();
    assert.deepEqual([socket.last().kind, socket.last().id], ["file-accept", Id]);
    let seq = 0;
    for (let at = 0; at < content.length; at += 4096) {
      socket.receive({ kind: "file-chunk", id: Id, sequence: ++seq, data: b64(content.subarray(at, at + 4096)) });
      await until(() => socket.last().kind === "file-ack" && socket.last().sequence === seq, `ack ${seq}`);
    }
    socket.receive({ kind: "file-done", id: Id });
  }

  for (const size of [0, 1, 4096, 5000, 2 * 1048576 + 3]) {
    test(`a file of ${size} bytes is verified, saved and downloadable under its name`, async () => {
      const [h, socket] = await viewing();
      const content = bytes(size, 3);
      await receive(h, socket, content);
      await until(() => h.page.files()?.status === T.SavedText, "saved");
      assert.equal(socket.last().kind, "file-saved");
      assert.deepEqual(h.page.files(), { status: T.SavedText, offerName: "", offerSize: 0, busy: false, done: size,
        total: size, ready: true });
      const doc = h.window.document;
      let clicked: { name: string; href: string } | null = null;
      const proto = h.window.HTMLAnchorElement.prototype as unknown as { click(): void };
      const originalClick = proto.click;
      proto.click = function (this: HTMLAnchorElement) { clicked = { name: this.download, href: this.href }; };
      try {
        h.script.downloadFile();
      } finally {
        proto.click = originalClick;
      }
      assert.equal(clicked!.name, "report.pdf");
      assert.equal(doc.querySelectorAll("a").length, 0);
    });
  }

  const violations: [string, (s: FakeSocket) => void, string][] = [
    ["a chunk out of order", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 2, data: "AAAA" }), T.BadChunkText],
    ["a chunk without data", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 1 }), T.BadChunkText],
    ["an empty chunk", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 1, data: "" }), T.BadChunkLengthText],
    ["data of 5465 characters", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 1, data: "A".repeat(5465) }), T.BadChunkText],
    ["data that is not base64", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 1, data: "AB$=" }), T.BadBase64Text],
    ["a chunk past the offered size", (s) => s.receive({ kind: "file-chunk", id: Id, sequence: 1, data: b64(bytes(4096)) }), T.BadChunkLengthText],
    ["done before all bytes", (s) => s.receive({ kind: "file-done", id: Id }), T.IncompleteText],
    ["an ack on the receiving side", (s) => s.receive({ kind: "file-ack", id: Id, sequence: 0 }), T.UnexpectedMessageText],
    ["an unknown transfer kind", (s) => s.receive({ kind: "file-bogus", id: Id }), T.UnexpectedMessageText],
  ];
  for (const [what, act, reason] of violations) {
    test(`${what} ends the transfer with a cancel`, async () => {
      const [h, socket] = await viewing();
      socket.receive(offer(bytes(100)));
      await until(() => h.page.files()?.offerName === "report.pdf");
      await h.script.acceptFile();
      act(socket);
      await until(() => socket.last().kind === "file-cancel", "cancel");
      assert.equal(socket.last().id, Id);
      assert.deepEqual([h.page.files()!.status, h.page.files()!.busy, h.page.files()!.ready],
        [T.FailurePrefixText + reason, false, false]);
      assert.equal(h.page.viewer()!.active, true); // the session goes on
    });
  }

  test("a digest that does not match ends the transfer with a cancel and nothing to download", async () => {
    const [h, socket] = await viewing();
    const content = bytes(100);
    socket.receive(offer(content, { hash: sha(bytes(100, 9)).toLowerCase() }));
    await until(() => h.page.files()?.offerName === "report.pdf");
    await h.script.acceptFile();
    socket.receive({ kind: "file-chunk", id: Id, sequence: 1, data: b64(content) });
    await until(() => socket.last().kind === "file-ack");
    socket.receive({ kind: "file-done", id: Id });
    await until(() => socket.last().kind === "file-cancel");
    assert.equal(h.page.files()!.status, T.FailurePrefixText + T.DigestMismatchText);
    assert.throws(() => h.script.downloadFile(), { message: T.NothingToDownloadText });
  });

  test("a lower-case digest matches", async () => {
    const [h, socket] = await viewing();
    const content = bytes(10);
    socket.receive(offer(content, { hash: sha(content).toLowerCase() }));
    await until(() => h.page.files()?.offerName === "report.pdf");
    await h.script.acceptFile();
    socket.receive({ kind: "file-chunk", id: Id, sequence: 1, data: b64(content) });
    await until(() => socket.last().kind === "file-ack");
    socket.receive({ kind: "file-done", id: Id });
    await until(() => socket.last().kind === "file-saved");
  });

  test("declining the offer sends a cancel", async () => {
    const [h, socket] = await viewing();
    socket.receive(offer(bytes(10)));
    await until(() => h.page.files()?.offerName === "report.pdf");
    await h.script.cancelFile();
    assert.deepEqual([socket.last().kind, socket.last().id], ["file-cancel", Id]);
    assert.deepEqual([h.page.files()!.status, h.page.files()!.offerName], [T.CancelledText, ""]);
    await assert.rejects(h.script.acceptFile(), { message: T.NothingToAcceptText });
  });

  test("an offer while one is current is answered with a cancel of the new one only", async () => {
    const [h, socket] = await viewing();
    socket.receive(offer(bytes(10)));
    await until(() => h.page.files()?.offerName === "report.pdf");
    const other = "f".repeat(32);
    socket.receive(offer(bytes(10), { id: other, name: "second.txt" }));
    await until(() => socket.last().kind === "file-cancel");
    assert.equal(socket.last().id, other);
    assert.equal(h.page.files()!.offerName, "report.pdf");
  });

  test("messages of another transfer are ignored", async () => {
    const [h, socket] = await viewing();
    socket.receive(offer(bytes(10)));
    await until(() => h.page.files()?.offerName === "report.pdf");
    await h.script.acceptFile();
    const count = socket.sent.length;
    socket.receive({ kind: "file-chunk", id: "e".repeat(32), sequence: 1, data: "AAAA" });
    await settle();
    assert.equal(socket.sent.length, count);
    assert.equal(h.page.files()!.busy, true);
  });

  test("transfer messages before started are not handled", async () => {
    const h = harness();
    const socket = await joined(h);
    socket.receive(offer(bytes(10)));
    await settle();
    assert.equal(socket.sent.length, 1);
    assert.equal(h.page.files(), undefined);
  });

  // However the session ends (the host, the relay lost, the viewer leaving), a transfer cut by it says so
  // until the next action: the next transfer, or the next join. One that had ended before says nothing.
  const ends: [string, (h: Harness, s: FakeSocket) => Promise<void> | void][] = [
    ["the host ends the session", (_h, s) => s.receive({ kind: "ended" })],
    ["the relay is lost", (_h, s) => s.drop(false, 1006)],
    ["the viewer leaves", (h) => h.script.stop()],
  ];
  for (const [what, end] of ends) {
    test(`${what}: a running transfer ends with its session and says so until the next join`, async () => {
      const [h, socket] = await viewing();
      socket.receive(offer(bytes(10)));
      await until(() => h.page.files()?.offerName === "report.pdf");
      await end(h, socket);
      await until(() => h.page.viewer()?.active === false);
      await settle();
      assert.deepEqual([h.page.files()!.status, h.page.files()!.busy, h.page.files()!.offerName],
        [T.EndedWithSessionText, false, ""]);
      await joined(h);
      assert.equal(h.page.files()!.status, T.InitialFileText);
    });
  }

  test("a session that ends with no transfer current leaves no line about one", async () => {
    const [h, socket] = await viewing();
    h.picked = new File([bytes(3)], "b.bin");
    await h.script.sendFile();
    socket.receive({ kind: "file-cancel", id: socket.last().id });
    await until(() => h.page.files()?.status === T.CancelledText);
    socket.receive({ kind: "ended" });
    await until(() => h.page.viewer()?.active === false);
    await settle();
    assert.equal(h.page.files()!.status, T.InitialFileText);
  });

  test("a cancel while no transfer is current changes nothing: an offer never made is never cancelled", async () => {
    const [h, socket] = await viewing();
    h.picked = new File([bytes(3)], "b.bin");
    await h.script.sendFile();
    const id = socket.last().id;
    socket.receive({ kind: "file-cancel", id, text: "Declined." });
    await until(() => h.page.files()?.status === "Declined.");
    for (const cancel of [{ kind: "file-cancel", id: null }, { kind: "file-cancel", id }, { kind: "file-cancel" }]) {
      socket.receive(cancel);
      await settle();
      assert.deepEqual([h.page.files()!.status, h.page.files()!.busy], ["Declined.", false], JSON.stringify(cancel));
    }
  });
});

describe("offers of the host refused by the checks: a cancel, and the reason as the line, never the name", () => {
  const names = [
    "../evil.sh", "a/b", "a\\b", "..", ".", "CON", "con.txt", "Lpt1.log", "COM9", "name.", "name ", "   ", "",
    "tab\tname", "evil\u202Etxt.exe", "zero\u200Bwidth", "x".repeat(181), "\u00e9".repeat(104), "a:b", "what?", "<script>.html",
  ];
  for (const name of names) {
    test(JSON.stringify(name), async () => {
      const [h, socket] = await viewing();
      socket.receive(offer(bytes(5), { name }));
      await until(() => socket.last().kind === "file-cancel");
      assert.deepEqual(h.page.files(), { status: T.OfferRefusedPrefix + T.OfferNameReason, offerName: "",
        offerSize: 0, busy: false, done: 0, total: 0, ready: false });
    });
  }

  test("allowed look-alikes are accepted: a leading space, COM10, 180 units, 207 bytes, a dotted name", async () => {
    for (const name of [" lead", "COM10.txt", "x".repeat(180), "\u00e9".repeat(103) + "e", "archive.tar.gz", "CONSOLE.txt"]) {
      const [h, socket] = await viewing();
      socket.receive(offer(bytes(5), { name }));
      await until(() => h.page.files()?.offerName === name, name);
      assert.equal(socket.last().kind, "join");
    }
  });

  // The size decides first, whatever else is wrong; then the name; anything else is a malformed offer.
  for (const [what, changes, reason] of [
    ["a 31-character id", { id: "a".repeat(31) }, T.OfferMalformedReason],
    ["a non-hex id", { id: "g".repeat(32) }, T.OfferMalformedReason],
    ["a short digest", { hash: "A".repeat(63) }, T.OfferMalformedReason],
    ["a negative size", { size: -1 }, T.OfferMalformedReason],
    ["no name", { name: null }, T.OfferMalformedReason],
    ["a size over 100 MiB", { size: 104857601 }, T.OfferTooLargeReason],
    ["a size over 100 MiB and a name that names a path", { size: 104857601, name: "../x" }, T.OfferTooLargeReason],
    ["a size over 100 MiB and a short digest", { size: 104857601, hash: "A" }, T.OfferTooLargeReason],
    ["a bad name and a short digest", { name: "CON", hash: "A" }, T.OfferNameReason],
  ] as const) {
    test(`an offer with ${what} is answered with a cancel and the reason`, async () => {
      const [h, socket] = await viewing();
      socket.receive(offer(bytes(5), changes));
      await until(() => socket.last().kind === "file-cancel");
      assert.equal(h.page.files()!.status, T.OfferRefusedPrefix + reason);
      assert.equal(h.page.files()!.offerName, "");
    });
  }

  test("while a transfer runs, a refused offer leaves its line and its state alone", async () => {
    const [h, socket] = await viewing();
    h.picked = new File([bytes(9000)], "mine.bin");
    await h.script.sendFile();
    const before = h.page.files();
    const reports = h.page.calls.length;
    socket.receive(offer(bytes(5), { id: "e".repeat(32), name: "../x" }));
    await until(() => socket.last().kind === "file-cancel");
    await settle();
    assert.deepEqual(h.page.files(), before);
    assert.equal(h.page.calls.length, reports);
  });
});


