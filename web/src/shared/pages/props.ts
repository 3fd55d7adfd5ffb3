// The workspace page's parameters: what the application page (native mode) or the browser entry sets.
// Unset parameters keep their defaults; an unset callback does nothing when the page invokes it.
import type { ComponentChildren } from "preact";
import type { Message } from "../message";
import type { Agent, LoginCredentials } from "./agent";
import type { Clock } from "./periodic-timer";
import type { Post } from "./render-rule";
import type { ScriptExports } from "./script-references";

/** The page's services besides the host session; tests replace them. */
export interface PageEnvironment {
  /** Imports the script module. */
  importScript(): Promise<ScriptExports>;
  /** The page's own absolute address (browser mode takes the relay from it). */
  baseAddress(): string;
  /** The history poll's time. */
  clock: Clock;
  /** A later turn of the event loop, where renders happen. */
  post: Post;
  /** Browser mode: whether the window has the wide layout, followed as it changes; null where none is known. */
  wideLayout(): MediaQueryList | null;
}

export interface HomeProps {
  /** Native mode (inside the application) when true, browser mode when false. */
  NativeApp?: boolean;
  /** Browser mode: the backups link and the per-device management forms. */
  CanManageBackups?: boolean;
  /** Native: pick a file and offer it to the viewer of the host session. */
  SendHostFile?: () => Promise<void>;
  /** Native: accept the viewer's pending offer (ask where to save it, then accept). */
  ReceiveHostFile?: (offer: Message) => Promise<void>;
  /** Native: show a received file; its path, or null when a new offer has reset it meanwhile. */
  OpenReceivedFile?: (path: string | null) => Promise<void>;
  /** Native: open the web link to this device's page on the relay. */
  OpenDevicePanel?: (link: string) => Promise<void>;
  /** Native: listens to the shell's failures that no call waits for (a download that was not saved), which the
   * page shows on its fault line; returns the removal. */
  ShellFaults?: (show: (text: string) => void) => () => void;
  /** Native: listens to the downloads the shell saved (the name it saved under, which may differ from the
   * offered one, and the folder), which the page tells on the viewer's transfer line; returns the removal. */
  ShellDownloads?: (saved: (name: string, folder: string) => void) => () => void;
  /** Native: the relay address to start with. */
  InitialServer?: string;
  /** Native: the remembered sign-in for a relay, or null. */
  LoadSavedLogin?: (relay: string) => Promise<LoginCredentials | null>;
  /** Native: remember the sign-in for a relay, or forget it (null). */
  SaveLogin?: (relay: string, credentials: LoginCredentials | null) => Promise<void>;
  /** A device number to preset in the join form. */
  SelectedId?: string | null;
  /** Browser mode: outcome code of the last password form. */
  PasswordResult?: string | null;
  /** Browser mode: outcome code of the last update form. */
  UpdateResult?: string | null;
  /** Content of the header's account area. */
  AccountContent?: ComponentChildren;
  /** Native: this machine's name, the host name field's first value. */
  MachineName?: string;
  /** The host session: the bridge in the application, the idle stand-in in a plain browser. */
  Agent: Agent;
  Environment?: Partial<PageEnvironment>;
}
