// The script module that the workspace page imports. Each export is one function the page calls by name
// (see ScriptFunctions); they all act on the one viewer of this page.
import type { PageReference } from "../shared/script-contract";
import { browserEnvironment } from "./environment";
import { WorkspaceScript } from "./workspace";

let viewer: WorkspaceScript | null = null;

function current(): WorkspaceScript {
  viewer ??= new WorkspaceScript(browserEnvironment());
  return viewer;
}

/** A page takes the module; a session that an earlier page left running ends, so nothing of it lingers. */
export async function init(page: PageReference): Promise<void> {
  const previous = viewer;
  viewer = new WorkspaceScript(browserEnvironment());
  viewer.init(page);
  await previous?.dispose();
}
export const sidebarState = (): boolean => current().sidebarState();
export const sidebar = (changed: boolean): void => current().sidebar(changed);
export const connect = (address: string, join: unknown): Promise<void> => current().connect(address, join);
export const stop = (): Promise<void> => current().stop();
export const fullscreen = (): Promise<void> => current().fullscreen();
export const typeText = (text: string): void => current().typeText(text);
export const sendKey = (key: string): void => current().sendKey(key);
export const sendFile = (): Promise<void> => current().sendFile();
export const acceptFile = (): Promise<void> => current().acceptFile();
export const cancelFile = (): Promise<void> => current().cancelFile();
export const downloadFile = (): void => current().downloadFile();
export const history = (address: string, token: string | null): Promise<Record<string, unknown>> =>
  current().history(address, token);
export const testConnection = (relay: string): Promise<string> => current().testConnection(relay);
export const copyLink = (): Promise<void> => current().copyLink();
export async function dispose(): Promise<void> {
  const v = viewer;
  viewer = null;
  await v?.dispose();
}
