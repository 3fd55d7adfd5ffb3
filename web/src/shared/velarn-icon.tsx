// One inline vector icon chosen by name from a fixed set of nine; an unknown name draws nothing.
import type { JSX } from "preact";
import { IconStyle, OffValue, OnValue } from "./widget-constants";

export const IconWorkspace = "workspace";
export const IconDevices = "devices";
export const IconAccount = "account";
export const IconBackups = "backups";
export const IconSidebar = "sidebar";
export const IconClose = "close";
export const IconJoin = "join";
export const IconSpare = "spare";
export const IconSearch = "search";

const stroke = { fill: "none", stroke: "currentColor", "stroke-width": "2", "stroke-linecap": "round",
  "stroke-linejoin": "round" } as const;

// Drawings in the fixed order of the set; each is fixed markup of this file, never built from input.
const drawings: ReadonlyMap<string, JSX.Element> = new Map([
  [IconWorkspace, <g {...stroke}><rect x="3" y="4" width="18" height="12" rx="2" /><path d="M8 20h8M12 16v4" /></g>],
  [IconDevices, <g {...stroke}><rect x="2" y="6" width="13" height="10" rx="1" /><rect x="17" y="8" width="5" height="12" rx="1" /></g>],
  [IconAccount, <g {...stroke}><circle cx="12" cy="8" r="4" /><path d="M4 21c1.5-4 4.5-6 8-6s6.5 2 8 6" /></g>],
  [IconBackups, <g {...stroke}><ellipse cx="12" cy="6" rx="8" ry="3" /><path d="M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3" /></g>],
  [IconSidebar, <g {...stroke}><path d="M4 6h16M4 12h16M4 18h16" /></g>],
  [IconClose, <g {...stroke}><path d="M6 6l12 12M18 6L6 18" /></g>],
  [IconJoin, <g {...stroke}><path d="M10 17l5-5-5-5M15 12H3M14 4h5a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-5" /></g>],
  [IconSpare, <g {...stroke}><circle cx="12" cy="12" r="9" /><path d="M12 8v4l3 2" /></g>],
  [IconSearch, <g {...stroke}><circle cx="11" cy="11" r="7" /><path d="M20 20l-4-4" /></g>],
]);

export const IconNames: readonly string[] = [...drawings.keys()];

export interface VelarnIconProps {
  Name?: string;
}

export function VelarnIcon({ Name = IconWorkspace }: VelarnIconProps) {
  return (
    <svg class={IconStyle} viewBox="0 0 24 24" aria-hidden={OnValue} focusable={OffValue}>
      {drawings.get(Name) ?? null}
    </svg>
  );
}
