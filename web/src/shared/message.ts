// The relay's records as the web code sees them, and their JSON form: written with every member in
// declaration order, read strictly (exact member names, exact types) from the relay, and leniently (member
// names in any case) from the script bridge.
import { MaxKindLength } from "../generated/shared-constants";

export interface DeviceDetails {
  localAddresses: string | null;
  macAddresses: string | null;
  user: string | null;
  publicAddress: string | null;
}

export interface DeviceInfo {
  id: string | null;
  name: string | null;
  platform: string | null;
  lastConnected: string | null;
  online: boolean;
  details: DeviceDetails | null;
  version: string | null;
  backgroundService: boolean;
  updateStatus: string | null;
}

export interface Message {
  kind: string | null;
  id: string | null;
  secret: string | null;
  name: string | null;
  platform: string | null;
  control: boolean;
  action: string | null;
  x: number;
  y: number;
  text: string | null;
  key: string | null;
  endX: number;
  endY: number;
  delta: number;
  token: string | null;
  size: number;
  sequence: number;
  hash: string | null;
  data: string | null;
  devices: (DeviceInfo | null)[] | null;
  fixedPassword: boolean;
  online: boolean;
  details: DeviceDetails | null;
  previousToken: string | null;
}

/** The relay sent something that breaks the message format or a limit. */
export class InvalidDataError extends Error {
  override name = "InvalidDataError";
}

export const BadMessageText = "The relay sent a message that is not valid.";
export const OversizeText = "The relay sent a message that is too large.";
const NoValueDefault = "-";

type Kind = "text" | "bool" | "double" | "int32" | "int64" | "details" | "devices" | "date";
type Schema = readonly (readonly [string, Kind])[];

const detailsSchema: Schema = [
  ["localAddresses", "text"], ["macAddresses", "text"], ["user", "text"], ["publicAddress", "text"],
];
const deviceSchema: Schema = [
  ["id", "text"], ["name", "text"], ["platform", "text"], ["lastConnected", "date"], ["online", "bool"],
  ["details", "details"], ["version", "text"], ["backgroundService", "bool"], ["updateStatus", "text"],
];
const messageSchema: Schema = [
  ["kind", "text"], ["id", "text"], ["secret", "text"], ["name", "text"], ["platform", "text"],
  ["control", "bool"], ["action", "text"], ["x", "double"], ["y", "double"], ["text", "text"], ["key", "text"],
  ["endX", "double"], ["endY", "double"], ["delta", "int32"], ["token", "text"], ["size", "int64"],
  ["sequence", "int32"], ["hash", "text"], ["data", "text"], ["devices", "devices"], ["fixedPassword", "bool"],
  ["online", "bool"], ["details", "details"], ["previousToken", "text"],
];

function defaultOf(kind: Kind): unknown {
  switch (kind) {
    case "bool": return false;
    case "double": case "int32": case "int64": return 0;
    default: return null;
  }
}

function build<T>(schema: Schema, values: Map<string, unknown>, extra?: (r: Record<string, unknown>) => void): T {
  const record: Record<string, unknown> = {};
  for (const [member, kind] of schema) record[member] = values.has(member) ? values.get(member) : defaultOf(kind);
  extra?.(record);
  return record as T;
}

/** A message with only `kind` set and every other member at its default. */
export function newMessage(kind: string, changes: Partial<Message> = {}): Message {
  return { ...build<Message>(messageSchema, new Map()), kind, ...changes };
}

// ---- writing -------------------------------------------------------------------------------------

function writeValue(kind: Kind, value: unknown): unknown {
  if (value === null || value === undefined) return kind === "bool" ? false : kind === "double" || kind === "int32" || kind === "int64" ? 0 : null;
  if (kind === "details") return ordered(detailsSchema, value as Record<string, unknown>);
  if (kind === "devices") {
    return (value as unknown[]).map((d) => (d === null ? null : ordered(deviceSchema, d as Record<string, unknown>)));
  }
  return value;
}

function ordered(schema: Schema, record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [member, kind] of schema) out[member] = writeValue(kind, record[member]);
  return out;
}

/** The JSON object of a message: all 24 members in declaration order. */
export function messageObject(message: Message): Record<string, unknown> {
  return ordered(messageSchema, message as unknown as Record<string, unknown>);
}

export function writeMessage(message: Message): string {
  return JSON.stringify(messageObject(message));
}

// ---- strict reading (relay) ----------------------------------------------------------------------

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function fail(what: string): never {
  throw new SyntaxError(`JSON value of ${what} has the wrong type.`);
}

function readValue(kind: Kind, member: string, v: unknown, caseless: boolean): unknown {
  switch (kind) {
    case "text":
    case "date":
      if (v === null || typeof v === "string") return v;
      return fail(member);
    case "bool":
      if (typeof v === "boolean") return v;
      return fail(member);
    case "double":
      if (typeof v === "number") return v;
      return fail(member);
    case "int32":
      if (typeof v === "number" && Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) return v;
      return fail(member);
    case "int64":
      if (typeof v === "number" && Number.isSafeInteger(v)) return v;
      return fail(member);
    case "details":
      if (v === null) return null;
      if (!isObject(v)) return fail(member);
      return readRecord(detailsSchema, v, caseless, (r) => {
        if (!hasMember(detailsSchema, v, "publicAddress", caseless)) r.publicAddress = NoValueDefault;
      });
    case "devices":
      if (v === null) return null;
      if (!Array.isArray(v)) return fail(member);
      return v.map((d) => {
        if (d === null) return null;
        if (!isObject(d)) return fail(member);
        return readRecord(deviceSchema, d, caseless);
      });
  }
}

function hasMember(schema: Schema, source: Record<string, unknown>, member: string, caseless: boolean): boolean {
  void schema;
  if (!caseless) return Object.prototype.hasOwnProperty.call(source, member);
  return Object.keys(source).some((k) => k.toLowerCase() === member.toLowerCase());
}

function readRecord<T>(schema: Schema, source: Record<string, unknown>, caseless: boolean,
  extra?: (r: Record<string, unknown>) => void): T {
  const values = new Map<string, unknown>();
  const byName = new Map<string, readonly [string, Kind]>();
  for (const entry of schema) byName.set(caseless ? entry[0].toLowerCase() : entry[0], entry);
  for (const key of Object.keys(source)) {
    const entry = byName.get(caseless ? key.toLowerCase() : key);
    if (!entry) continue;
    values.set(entry[0], readValue(entry[1], entry[0], source[key], caseless));
  }
  return build<T>(schema, values, extra);
}

// Deeper nesting than this is refused before parsing, as the C++ reader does.
const MaxDepth = 64;

function checkDepth(text: string): void {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x7b || c === 0x5b) {
      if (++depth > MaxDepth) throw new SyntaxError("JSON nesting is too deep.");
    } else if (c === 0x7d || c === 0x5d) depth--;
  }
}

function validKind(kind: string | null): boolean {
  return kind !== null && kind.length > 0 && kind.length <= MaxKindLength && /^[A-Za-z-]+$/.test(kind);
}

/**
 * Reads one text message of the relay. Throws SyntaxError for text that is not the JSON form of a message
 * and InvalidDataError for a missing or badly formed kind.
 */
export function readWireMessage(text: string): Message {
  checkDepth(text);
  const root: unknown = JSON.parse(text);
  if (root === null) throw new InvalidDataError(BadMessageText);
  if (!isObject(root)) throw new SyntaxError("A message must be a JSON object.");
  const message = readRecord<Message>(messageSchema, root, false);
  if (!validKind(message.kind)) throw new InvalidDataError(BadMessageText);
  return message;
}

/** Reads a record that crossed the script bridge: member names in any case, values by their JSON types. */
export function readBridgeMessage(value: unknown): Message {
  if (!isObject(value)) throw new TypeError("A message object was expected.");
  return readRecord<Message>(messageSchema, value, true);
}
