// One file at a time in either direction between the viewer in the page and the viewed host, in
// acknowledged 4096-byte chunks with a SHA-256 digest over the whole file. The viewer session owns it, hands
// it every transfer message and resets it when the session ends. Files are read slice by slice and received
// files are kept as a list of blobs, so a file is never held in one piece in script memory.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import {
  MaxChunkDataLength, MaxTransferBytes, TransferAccept, TransferAck, TransferCancel, TransferChunk, TransferChunkBytes, TransferDone,
  TransferOffer, TransferSaved,
} from "../generated/shared-constants";
import { newMessage, type Message } from "../shared/message";
import { validOffer, validOfferName } from "./rules";
import * as T from "./texts";

export type SendMessage = (message: Message) => Promise<void>;

/** A failure of the transfer itself (bad data from the peer, a file that cannot be read). */
export class TransferError extends Error {
  override name = "TransferError";
}

// Read size of the digest pass over an outgoing file, and the size at which received bytes become a blob.
const ReadBlockBytes = 65536;
const ReceiveBlockBytes = 1 << 20;
const base64Pattern = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

type Hasher = ReturnType<typeof sha256.create>;

export function newTransferId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return bytesToHex(bytes);
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 1024) binary += String.fromCharCode(...bytes.subarray(i, i + 1024));
  return btoa(binary);
}

function fromBase64(text: string): Uint8Array {
  if (!base64Pattern.test(text)) throw new TransferError(T.BadBase64Text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function readSlice(file: Blob, start: number, end: number): Promise<Uint8Array> {
  try {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  } catch {
    // The browser refuses to read a picked file that changed or vanished since it was picked.
    throw new TransferError(T.ReadFailedText);
  }
}

/** Why an offer of the other device is refused, or null when it is taken: its size first (whatever else is
 *  wrong), then its name, then anything else. The host judges its peer's offers in the same order. */
export function offerRefusal(m: Message): string | null {
  if (validOffer(m)) return null;
  if (Number.isInteger(m.size) && m.size > MaxTransferBytes) return T.OfferTooLargeReason;
  if (m.name !== null && !validOfferName(m.name)) return T.OfferNameReason;
  return T.OfferMalformedReason;
}

/** A received file that is ready for download. */
export interface ReceivedFile {
  name: string;
  blob: Blob;
}

export class ViewerTransfer {
  status = T.InitialFileText;
  transferred = 0;
  completed: ReceivedFile | null = null;

  private offer: Message | null = null;
  private outgoing = false;
  private active = false;
  private sequence = 0;
  private source: Blob | null = null;
  private hasher: Hasher | null = null;
  private parts: Blob[] = [];
  /** The block of the outgoing file that the next chunks are cut from. */
  private readAhead: { start: number; bytes: Uint8Array } | null = null;
  private block: Uint8Array | null = null;
  private blockLength = 0;
  private gate: Promise<void> = Promise.resolve();

  constructor(private readonly send: SendMessage, private readonly changed: () => void) {}

  /** The peer's offer while it waits for a decision. */
  get pending(): Message | null {
    return this.offer !== null && !this.outgoing && !this.active ? this.offer : null;
  }

  get busy(): boolean {
    return this.offer !== null;
  }

  get total(): number {
    return this.offer !== null ? this.offer.size : this.transferred;
  }

  /**
   * Offers a picked file: checks it, computes its digest slice by slice and sends the offer. A file refused
   * before anything was sent (its size, its name, a file that cannot be read) reaches the peer not at all;
   * the refusal is the call's failure, and the line of an earlier transfer goes with it.
   */
  offerFile(file: Blob, name: string): Promise<void> {
    return this.locked(async () => {
      if (this.busy) throw new Error(T.BusyText);
      let offer: Message;
      try {
        offer = await digested(file, name);
      } catch (error) {
        this.status = T.InitialFileText;
        this.changed();
        throw error;
      }
      this.offer = offer;
      this.source = file;
      this.readAhead = null;
      this.outgoing = true;
      this.active = false;
      this.sequence = 0;
      this.transferred = 0;
      this.completed = null;
      this.status = T.OfferingPrefixText + name;
      try {
        await this.send(offer);
      } catch (error) {
        this.cleanup();
        this.status = T.InitialFileText;
        this.changed();
        throw error;
      }
      this.changed();
    });
  }

  /** Accepts the pending offer; the chunks are kept until the file is complete and verified. */
  accept(): Promise<void> {
    return this.locked(async () => {
      const offer = this.pending;
      if (offer === null) throw new Error(T.NothingToAcceptText);
      this.hasher = sha256.create();
      this.parts = [];
      this.block = null;
      this.blockLength = 0;
      this.active = true;
      this.status = T.ReceivingPrefixText + (offer.name ?? "");
      try {
        await this.send(newMessage(TransferAccept, { id: offer.id }));
      } catch (error) {
        this.cleanup();
        await this.send(newMessage(TransferCancel, { id: offer.id }));
        throw error;
      }
      this.changed();
    });
  }

  /** Handles one transfer message of the peer; failures of the transfer cancel it towards the peer. */
  handle(message: Message): Promise<void> {
    return this.locked(async () => {
      if (message.kind === TransferOffer) {
        const refusal = offerRefusal(message);
        if (this.busy || refusal !== null) {
          // A transfer that runs keeps its line; with none, the refusal and its reason are the line.
          const idle = !this.busy;
          await this.send(newMessage(TransferCancel, { id: message.id }));
          if (idle) {
            this.status = T.OfferRefusedPrefix + refusal;
            this.changed();
          }
          return;
        }
        this.offer = message;
        this.source = null;
        this.outgoing = false;
        this.active = false;
        this.sequence = 0;
        this.transferred = 0;
        this.completed = null;
        this.status = T.IncomingPrefixText + (message.name ?? "");
        this.changed();
        return;
      }
      try {
        await this.dispatch(message);
        this.changed();
      } catch (error) {
        if (!(error instanceof TransferError)) throw error;
        const id = this.offer?.id ?? null;
        const hadOffer = this.offer !== null;
        this.cleanup();
        this.status = T.FailurePrefixText + error.message;
        if (hadOffer) await this.send(newMessage(TransferCancel, { id }));
        this.changed();
      }
    });
  }

  /** Ends the current transfer (or declines the pending offer) and tells the peer. */
  cancel(): Promise<void> {
    return this.locked(async () => {
      const hadOffer = this.offer !== null;
      const id = this.offer?.id ?? null;
      this.cleanup();
      this.status = T.CancelledText;
      if (hadOffer) await this.send(newMessage(TransferCancel, { id }));
      this.changed();
    });
  }

  /** Ends the current transfer without telling the peer (the session is over): a transfer that was current
   *  says that it ended with its session, until the next action. */
  reset(): Promise<void> {
    return this.locked(async () => {
      const cut = this.offer !== null;
      this.cleanup();
      this.status = cut ? T.EndedWithSessionText : T.InitialFileText;
      this.changed();
    });
  }

  /** A new session begins: the line of the last one's transfer goes. */
  newSession(): Promise<void> {
    return this.locked(async () => {
      if (this.busy || this.status === T.InitialFileText) return;
      this.status = T.InitialFileText;
      this.changed();
    });
  }

  /** Forgets a received file as well; used when the page lets the module go. */
  forget(): void {
    this.cleanup();
    this.completed = null;
  }

  private async dispatch(message: Message): Promise<void> {
    // Another transfer's message, or one while none is current (a cancel of an offer never made): ignored, but
    // still reported.
    const offer = this.offer;
    if (offer === null || message.id !== offer.id) return;
    switch (message.kind) {
      case TransferAccept:
        if (offer && this.outgoing && !this.active) {
          this.active = true;
          return this.sendChunk(offer);
        }
        break;
      case TransferAck:
        if (offer && this.outgoing && this.active && message.sequence === this.sequence) return this.sendChunk(offer);
        break;
      case TransferChunk:
        if (offer && !this.outgoing && this.active) return this.receiveChunk(offer, message);
        break;
      case TransferDone:
        if (offer && !this.outgoing && this.active) return this.complete(offer);
        break;
      case TransferSaved:
        if (offer && this.outgoing && this.active) {
          this.cleanup();
          this.status = T.DeliveredText;
          return;
        }
        break;
      case TransferCancel:
        this.cleanup();
        this.status = message.text ?? T.CancelledText;
        return;
    }
    throw new TransferError(T.UnexpectedMessageText);
  }

  private async sendChunk(offer: Message): Promise<void> {
    if (this.transferred === offer.size) {
      await this.send(newMessage(TransferDone, { id: offer.id }));
      return;
    }
    const n = Math.min(TransferChunkBytes, offer.size - this.transferred);
    const bytes = await this.sourceBytes(this.transferred, n, offer.size);
    if (bytes.length !== n) throw new TransferError(T.SizeMismatchText);
    this.transferred += n;
    this.sequence += 1;
    await this.send(newMessage(TransferChunk, { id: offer.id, sequence: this.sequence, data: toBase64(bytes) }));
    this.status = T.SendingPrefixText + (offer.name ?? "");
  }

  /** Bytes [start, start + n) of the outgoing file. Each read of a picked file is a round trip inside the
   *  browser, so the file is read a block at a time and the chunks are cut from the block. */
  private async sourceBytes(start: number, n: number, size: number): Promise<Uint8Array> {
    let block = this.readAhead;
    if (block === null || start < block.start || start + n > block.start + block.bytes.length) {
      block = { start, bytes: await readSlice(this.source!, start, Math.min(start + ReadBlockBytes, size)) };
      this.readAhead = block;
    }
    const from = start - block.start;
    return block.bytes.subarray(from, Math.min(from + n, block.bytes.length));
  }

  private async receiveChunk(offer: Message, message: Message): Promise<void> {
    if (message.sequence !== this.sequence + 1 || message.data === null ||
      message.data.length > MaxChunkDataLength) {
      throw new TransferError(T.BadChunkText);
    }
    const bytes = fromBase64(message.data);
    if (bytes.length < 1 || bytes.length > TransferChunkBytes || this.transferred + bytes.length > offer.size) {
      throw new TransferError(T.BadChunkLengthText);
    }
    this.append(bytes);
    this.transferred += bytes.length;
    this.sequence += 1;
    await this.send(newMessage(TransferAck, { id: offer.id, sequence: this.sequence }));
  }

  private append(bytes: Uint8Array): void {
    this.hasher!.update(bytes);
    if (this.block === null) this.block = new Uint8Array(ReceiveBlockBytes);
    let offset = 0;
    while (offset < bytes.length) {
      const take = Math.min(bytes.length - offset, ReceiveBlockBytes - this.blockLength);
      this.block.set(bytes.subarray(offset, offset + take), this.blockLength);
      this.blockLength += take;
      offset += take;
      if (this.blockLength === ReceiveBlockBytes) this.flushBlock();
    }
  }

  private flushBlock(): void {
    if (this.block !== null && this.blockLength > 0) {
      this.parts.push(new Blob([this.block.slice(0, this.blockLength)]));
    }
    this.blockLength = 0;
  }

  private async complete(offer: Message): Promise<void> {
    if (this.transferred !== offer.size) throw new TransferError(T.IncompleteText);
    const digest = bytesToHex(this.hasher!.digest());
    if (digest.toUpperCase() !== (offer.hash ?? "").toUpperCase()) throw new TransferError(T.DigestMismatchText);
    this.flushBlock();
    const blob = new Blob(this.parts, { type: "application/octet-stream" });
    const id = offer.id;
    this.cleanup();
    this.completed = { name: downloadName(offer.name), blob };
    this.status = T.SavedText;
    await this.send(newMessage(TransferSaved, { id }));
  }

  private cleanup(): void {
    this.offer = null;
    this.active = false;
    this.source = null;
    this.readAhead = null;
    this.hasher = null;
    this.parts = [];
    this.block = null;
    this.blockLength = 0;
  }

  private locked(work: () => Promise<void>): Promise<void> {
    const run = this.gate.then(work);
    this.gate = run.catch(() => undefined);
    return run;
  }
}

/** The offer of a picked file under `name`, with its digest; refused before anything is read when its size or
 *  its name cannot be offered (over the limit, the size text whatever the name). */
async function digested(file: Blob, name: string): Promise<Message> {
  const draft = newMessage(TransferOffer, { id: newTransferId(), name, size: file.size, hash: "0".repeat(64) });
  if (draft.size > MaxTransferBytes) throw new TransferError(T.TooLargeOfferText);
  if (!validOffer(draft)) throw new TransferError(T.UnacceptableOfferText);
  const hasher = sha256.create();
  let read = 0;
  while (read < draft.size) {
    const bytes = await readSlice(file, read, Math.min(read + ReadBlockBytes, draft.size));
    if (bytes.length === 0) break;
    hasher.update(bytes);
    read += bytes.length;
  }
  if (read !== draft.size) throw new TransferError(T.SizeMismatchText);
  return { ...draft, hash: bytesToHex(hasher.digest()).toUpperCase() };
}

/** A name that is safe to hand to the browser's download: the offered name when it passes the offer checks. */
export function downloadName(name: string | null): string {
  const probe = newMessage(TransferOffer, { id: "0".repeat(32), hash: "0".repeat(64), name });
  return validOffer(probe) && name !== null ? name : T.FallbackDownloadName;
}
