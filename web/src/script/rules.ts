// The checks the viewer applies before it sends anything: input messages, file offers, the join message,
// and relay addresses. They mirror the host's own checks, so a message the viewer sends is never refused.
import {
  ActionKey, ActionText, DeviceIdLength, DeviceNumberCharacters, ForbiddenNameCharacters, InputActions, KeyNames,
  KindInput, KindJoin, MaxDisplayNameLength, MaxInputTextLength, MaxPasswordLength, MaxScrollDelta, MaxTransferBytes,
  MaxTransferNameBytes, MaxTransferNameLength, MinPasswordLength, MinScrollDelta, ActionDrag, ActionScroll, ReservedDeviceNames,
  ReservedDevicePrefixes, ReservedFileNames, WebSocketPath, BadRelayText,
} from "../generated/shared-constants";
export { BadRelayText };
import type { Message } from "../shared/message";

export function coordinates(x: number, y: number): boolean {
  return Number.isFinite(x) && Number.isFinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

export function validInput(m: Message): boolean {
  if (m.kind !== KindInput || m.action === null) return false;
  if (!(InputActions as readonly string[]).includes(m.action)) return false;
  switch (m.action) {
    case ActionText:
      return m.text !== null && m.text.length >= 1 && m.text.length <= MaxInputTextLength;
    case ActionKey:
      return m.key !== null && (KeyNames as readonly string[]).includes(m.key);
    case ActionDrag:
      return coordinates(m.x, m.y) && coordinates(m.endX, m.endY);
    case ActionScroll:
      return coordinates(m.x, m.y) && Number.isInteger(m.delta) && m.delta >= MinScrollDelta &&
        m.delta <= MaxScrollDelta && m.delta !== 0;
    default:
      return coordinates(m.x, m.y);
  }
}

const hex = /^[0-9A-Fa-f]*$/;
const controlCharacter = /[\u0000-\u001F\u007F-\u009F]/;
// Format characters, and the line and paragraph separators that would split a name where it is shown.
const formatCharacter = /[\p{Cf}\u2028\u2029]/u;
const whiteSpaceOnly = /^[\s\u0085]*$/u;
const utf8 = new TextEncoder();

export function isBlank(text: string): boolean {
  return whiteSpaceOnly.test(text);
}

/** The offer checks: an identifier, a digest, a size within the cap, and a name that can never name a path. */
export function validOffer(m: Message): boolean {
  if (m.id === null || m.id.length !== 32 || !hex.test(m.id)) return false;
  if (m.hash === null || m.hash.length !== 64 || !hex.test(m.hash)) return false;
  if (!Number.isInteger(m.size) || m.size < 0 || m.size > MaxTransferBytes) return false;
  return m.name !== null && validOfferName(m.name);
}

/** The name rule of an offer: a name that a file of the receiving end can carry and that never names a path. */
export function validOfferName(name: string): boolean {
  if (name.length === 0 || isBlank(name) || name.length > MaxTransferNameLength) return false;
  // The receiving file system counts bytes: a longer name could not be saved at the other end.
  if (utf8.encode(name).length > MaxTransferNameBytes) return false;
  if (name.endsWith(".") || name.endsWith(" ")) return false;
  if (controlCharacter.test(name) || formatCharacter.test(name)) return false;
  for (const c of ForbiddenNameCharacters) if (name.includes(c)) return false;
  if ((ReservedFileNames as readonly string[]).includes(name)) return false;
  const dot = name.indexOf(".");
  const base = (dot < 0 ? name : name.slice(0, dot)).toUpperCase();
  if ((ReservedDeviceNames as readonly string[]).includes(base)) return false;
  if (base.length === 4 && ReservedDevicePrefixes.some((p) => base.startsWith(p)) && /[0-9]/.test(base[3]!)) {
    return false;
  }
  return true;
}

export function validDeviceNumber(id: string | null): boolean {
  if (id === null || id.length !== DeviceIdLength) return false;
  for (const c of id) if (!DeviceNumberCharacters.includes(c)) return false;
  return true;
}

/** The join checks of the viewer, except the token: a join without one is sent as it is. */
export function validJoin(m: Message): boolean {
  return m.kind === KindJoin && validDeviceNumber(m.id) && m.secret !== null &&
    m.secret.length >= MinPasswordLength && m.secret.length <= MaxPasswordLength && m.name !== null &&
    !isBlank(m.name) && m.name.length <= MaxDisplayNameLength;
}


export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  return h === "localhost" || h === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

function parse(text: string): URL {
  try {
    return new URL(text);
  } catch {
    throw new RangeError(BadRelayText);
  }
}

/** The relay's WebSocket address for an address as the user typed it (https -> wss, http on loopback -> ws). */
export function relayUri(text: string): string {
  // Only an absolute address with an explicit authority; the URL parser would accept "https:relay" too.
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) throw new RangeError(BadRelayText);
  const url = parse(text);
  const secure = url.protocol === "https:";
  if (!secure && url.protocol !== "http:") throw new RangeError(BadRelayText);
  if (url.username || url.password || url.search || url.hash || url.pathname !== "/") {
    throw new RangeError(BadRelayText);
  }
  if (!secure && !isLoopbackHost(url.hostname)) throw new RangeError(BadRelayText);
  return `${secure ? "wss" : "ws"}://${url.host}${WebSocketPath}`;
}

/** Checks a WebSocket address handed over by the page: wss, or ws to this computer only. */
export function checkSocketAddress(text: string): string {
  const url = parse(text);
  const secure = url.protocol === "wss:";
  if (!secure && url.protocol !== "ws:") throw new RangeError(BadRelayText);
  if (url.username || url.password || url.hash) throw new RangeError(BadRelayText);
  if (!secure && !isLoopbackHost(url.hostname)) throw new RangeError(BadRelayText);
  return url.href;
}
