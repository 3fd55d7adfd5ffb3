// What the workspace page and its script module agree on: the module's path and function names, the
// callbacks it calls on the page, and the elements it looks up by identifier.
import { KindHistory } from "../generated/shared-constants";

export const ScriptPath = "./workspace-script.js";

export const ScriptFunctions = {
  init: "init",
  sidebarState: "sidebarState",
  sidebar: "sidebar",
  connect: "connect",
  stop: "stop",
  fullscreen: "fullscreen",
  text: "typeText",
  key: "sendKey",
  sendFile: "sendFile",
  acceptFile: "acceptFile",
  cancelFile: "cancelFile",
  downloadFile: "downloadFile",
  // The page reads a reply as successful when its kind equals this name.
  history: KindHistory,
  test: "testConnection",
  copyLink: "copyLink",
  dispose: "dispose",
} as const;

export const PageCallbacks = {
  viewerChanged: "ViewerChanged",
  remoteDetails: "RemoteDetails",
  filesChanged: "FilesChanged",
} as const;

export const ScreenSurfaceId = "velarn-screen";
/** The viewer's stage around the screen surface: brought into view with the session's first frame. */
export const StageId = "velarn-stage";
/** The viewer's toolbar above the screen: where the keyboard goes when it leaves the screen. */
export const ToolbarId = "velarn-viewer-toolbar";
export const SidebarId = "velarn-sidebar";
/** The wide layout, where the sidebar sits beside the main column; narrower, it lies over the page. The
 *  stylesheet's breakpoints are the same width. */
export const WideLayoutQuery = "(min-width: 1024px)";
export const MenuButtonId = "velarn-menu-button";

/** The page's reference as the script bridge hands it over. */
export interface PageReference {
  invokeMethodAsync(name: string, ...args: unknown[]): Promise<unknown>;
}
