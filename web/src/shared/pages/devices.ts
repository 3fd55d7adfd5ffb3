// The device history as the page keeps it: a reply read without trusting its shape (null entries dropped,
// missing or mistyped members at their defaults), the filter and search over it, and the texts it shows.
import { newMessage, type DeviceDetails, type DeviceInfo, type Message } from "../message";
import { BytesSuffix, FilterAll, FilterOnline, MegabytesSuffix } from "./texts";

type Loose = Record<string, unknown>;

function isRecord(value: unknown): value is Loose {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Members by lower-case name: records cross the script bridge with member names in any case. */
function members(record: Loose): Map<string, unknown> {
  const map = new Map<string, unknown>();
  for (const key of Object.keys(record)) {
    const name = key.toLowerCase();
    if (!map.has(name)) map.set(name, record[key]);
  }
  return map;
}

export function asText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export function asFlag(value: unknown): boolean {
  return value === true;
}

/** A byte count or position: a finite number, else 0. */
export function asCount(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function readDetails(value: unknown): DeviceDetails | null {
  if (!isRecord(value)) return null;
  const m = members(value);
  return {
    localAddresses: asText(m.get("localaddresses")),
    macAddresses: asText(m.get("macaddresses")),
    user: asText(m.get("user")),
    publicAddress: asText(m.get("publicaddress")),
  };
}

function readDevice(value: unknown): DeviceInfo | null {
  if (!isRecord(value)) return null;
  const m = members(value);
  return {
    id: asText(m.get("id")),
    name: asText(m.get("name")),
    platform: asText(m.get("platform")),
    lastConnected: asText(m.get("lastconnected")),
    online: asFlag(m.get("online")),
    details: readDetails(m.get("details")),
    version: asText(m.get("version")),
    backgroundService: asFlag(m.get("backgroundservice")),
    updateStatus: asText(m.get("updatestatus")),
  };
}

/** A history reply as the module returned it; null when it is no record at all. */
export function readHistoryReply(value: unknown): Message | null {
  if (!isRecord(value)) return null;
  const m = members(value);
  const devices = m.get("devices");
  return newMessage(asText(m.get("kind")) as string, {
    id: asText(m.get("id")),
    secret: asText(m.get("secret")),
    name: asText(m.get("name")),
    platform: asText(m.get("platform")),
    text: asText(m.get("text")),
    online: asFlag(m.get("online")),
    details: readDetails(m.get("details")),
    devices: Array.isArray(devices)
      ? devices.map(readDevice).filter((d): d is DeviceInfo => d !== null)
      : null,
  });
}

const whiteSpace = /^[\s\u0085]+|[\s\u0085]+$/gu;

/** The devices that pass the filter and the search, in list order. Any other filter value acts as offline. */
export function visibleDevices(list: readonly DeviceInfo[], filter: string, search: string): DeviceInfo[] {
  const wanted = search.replace(whiteSpace, "").toLowerCase();
  return list.filter((d) => {
    if (filter !== FilterAll && (filter === FilterOnline ? !d.online : d.online)) return false;
    if (wanted === "") return true;
    return (d.name ?? "").toLowerCase().includes(wanted) || (d.id ?? "").toLowerCase().includes(wanted);
  });
}

/** Keys that follow each device through filtering and refreshes; a repeated number gets a suffix. */
export function deviceKeys(list: readonly DeviceInfo[]): Map<DeviceInfo, string> {
  const seen = new Map<string, number>();
  const keys = new Map<DeviceInfo, string>();
  for (const d of list) {
    const id = d.id ?? "";
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    keys.set(d, n === 0 ? id : `${id}#${n}`);
  }
  return keys;
}

const bytes = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const megabytes = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

/** Bytes below 1024 (negative included), else megabytes; no kilobyte step. */
export function formatSize(size: number): string {
  if (size < 1024) return bytes.format(size) + BytesSuffix;
  return megabytes.format(size / 1024 / 1024) + MegabytesSuffix;
}

const two = (n: number) => String(n).padStart(2, "0");

/**
 * A time the relay sent, in this computer's time zone as "YYYY-MM-DD HH:MM"; null when it is no time, or the
 * earliest time, which a relay sends for a device it has never seen.
 */
export function formatLastSeen(text: string | null): string | null {
  if (text === null) return null;
  const time = new Date(text);
  const year = time.getFullYear();
  if (Number.isNaN(time.getTime()) || time.getUTCFullYear() <= 1 || year > 9999) return null;
  return `${String(year).padStart(4, "0")}-${two(time.getMonth() + 1)}-${two(time.getDate())} ` +
    `${two(time.getHours())}:${two(time.getMinutes())}`;
}
