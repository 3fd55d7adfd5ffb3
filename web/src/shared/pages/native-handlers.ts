// Native mode's handlers of the workspace page: the host's actions on the host session, the shell's file
// callbacks, and the operator's sign-in. Each awaits its call and turns the failures it expects into a
// line of the page (the host error line, the fault line for the device page's link, or the viewer's status
// line for the sign-in); anything else ends the handler and reaches the page's fault line. None tests a state
// first: the layout enables the controls, and the host session checks every call. The page's render rule
// renders them, none asks for a render. Each host action is the next action after the line of a transfer
// that the host's last session cut, which goes with it.
import type { AgentErrorKind } from "./agent";
import { isKind, messageOf } from "./failures";
import type { Home } from "./home";
import * as T from "./texts";

/** The page's emptied text fields hold this. */
export const ClearText = "";

/** What the remembered sign-in at the start turns into the status line: a relay address the keyring cannot
 * name, a keyring failure, and a remembered sign-in that is no sign-in record. */
export const RememberedSignInKinds: readonly AgentErrorKind[] = ["InvalidArgument", "InvalidOperation", "Json"];

/** What opening the device's web page tells on the fault line as its own failure, once: cancellation (a
 * disconnect while the link is awaited, and a time limit) and what the link request (the relay's refusal
 * among it) and the launcher refuse. An I/O failure (the host session ended meanwhile) and a failure of the
 * bridge itself reach it as failures the page did not expect. */
export const DeviceLinkKinds: readonly AgentErrorKind[] =
  ["Cancelled", "TimedOut", "InvalidArgument", "InvalidOperation", "InvalidData", "WebSocket"];

/** The first render's native steps: register a host that can host and is not connecting yet, then sign in
 * with the remembered sign-in of the relay field's relay. */
export async function nativeStart(page: Home): Promise<void> {
  const agent = page.props.Agent;
  if (agent.state.canHost && !agent.state.connectionEnabled) await page.Register();
  const load = page.props.LoadSavedLogin;
  if (load === undefined || page.removed) return;
  try {
    const saved = await load(page.server);
    if (saved === null || page.removed) return;
    page.operatorUser = saved.username;
    page.operatorPassword = saved.password;
    await page.SignInNative();
  } catch (error) {
    if (!isKind(error, RememberedSignInKinds)) throw error;
    // Shown with the next render that something else causes.
    page.viewerStatus = T.SavedSignInPrefix + messageOf(error);
  }
}

/** Runs a host action's call; a failure becomes the host error line. */
async function hostAction(page: Home, call: () => Promise<unknown>): Promise<void> {
  page.hostFilesCut = false;
  try {
    await call();
  } catch (error) {
    page.hostError = messageOf(error);
  }
}

/** A host action that holds the host-busy flag from its start to its end, whatever the outcome. */
async function busyAction(page: Home, clearError: boolean, call: () => Promise<unknown>): Promise<void> {
  page.hostBusy = true;
  page.hostFilesCut = false;
  if (clearError) page.hostError = ClearText;
  try {
    await call();
  } finally {
    page.hostBusy = false;
  }
}

export function register(page: Home): Promise<void> {
  const { server, hostName } = page;
  return busyAction(page, true, () => hostAction(page, () => page.props.Agent.connect(server, hostName)));
}

/** Answers the join request as the page last showed it: a request that replaced it meanwhile is refused by
 * the host session, and the prompt then shows the newer one. */
export function decide(page: Home, accept: boolean): Promise<void> {
  const { id, control } = page.shownRequest;
  return busyAction(page, false, () => hostAction(page, () => page.props.Agent.decide(accept, id ?? ClearText, control)));
}

export function disconnect(page: Home): Promise<void> {
  return hostAction(page, () => page.props.Agent.disconnect());
}

export function stopHost(page: Home): Promise<void> {
  return hostAction(page, () => page.props.Agent.end());
}

export function clearPassword(page: Home): Promise<void> {
  return hostAction(page, () => page.props.Agent.setPassword(ClearText));
}

/** Sets the fixed password as typed; the field is emptied at the end of every attempt, so the password lives
 * in the page only while the user types it. */
export async function savePassword(page: Home): Promise<void> {
  const password = page.fixedPassword;
  try {
    await hostAction(page, async () => {
      await page.props.Agent.setPassword(password);
      page.hostError = ClearText;
    });
  } finally {
    page.fixedPassword = page.fixedPasswordTyped = ClearText;
  }
}

/** Opens the device's page on the relay. A refused link is told once, on the fault line, in a sentence of the
 * page with the relay's or the host session's words after it; the launcher's own refusal is one already. */
export function openLocalDeviceWeb(page: Home): Promise<void> {
  const server = page.server;
  return busyAction(page, true, async () => {
    let link: string;
    try {
      link = await page.props.Agent.webDeviceLink(server);
    } catch (error) {
      if (!isKind(error, DeviceLinkKinds)) throw error;
      page.showFault(T.DeviceLinkFailedPrefix + messageOf(error));
      return;
    }
    try {
      await page.props.OpenDevicePanel?.(link);
    } catch (error) {
      if (!isKind(error, DeviceLinkKinds)) throw error;
      page.showFault(messageOf(error));
    }
  });
}

/** A file action of the host: the next action after an earlier one's failure, whose line goes with it. Its own
 * failure speaks of the session's files and goes with that session (Home.AgentChanged). */
async function fileAction(page: Home, call: () => Promise<unknown>): Promise<void> {
  page.hostError = ClearText;
  page.hostFileError = null;
  await hostAction(page, call);
  if (page.hostError !== ClearText) page.hostFileError = page.hostError;
}

export function cancelNativeFile(page: Home): Promise<void> {
  return fileAction(page, () => page.props.Agent.cancelFile());
}

export function sendNativeFile(page: Home): Promise<void> {
  return fileAction(page, async () => page.props.SendHostFile?.());
}

/** Accepts the viewer's offer as the host session holds it now; nothing when none waits. */
export function acceptNativeFile(page: Home): Promise<void> {
  const offer = page.props.Agent.state.files?.pending ?? null;
  if (offer === null) return Promise.resolve();
  return fileAction(page, async () => page.props.ReceiveHostFile?.(offer));
}

/** Shows the file received last, as the host session holds it now (null once a new offer reset it). */
export function saveCompletedFile(page: Home): Promise<void> {
  const path = page.props.Agent.state.files?.completedPath ?? null;
  return fileAction(page, async () => page.props.OpenReceivedFile?.(path));
}

/**
 * Signs in at the relay field's relay. The token stays in page memory; the sign-in is remembered (or
 * forgotten) through the shell. The relay, user name and password are those of the moment the sign-in
 * started: the token belongs to the relay that issued it, and only a sign-in the relay accepted is
 * remembered, whatever the fields hold by the time it answers.
 */
export async function signInNative(page: Home): Promise<void> {
  page.signingIn = true;
  const { server, operatorUser: user, operatorPassword: password } = page;
  try {
    const token = await page.props.Agent.signIn(server, user, password);
    page.operatorToken = token;
    page.tokenServer = server;
    const save = page.props.SaveLogin;
    if (save !== undefined) await save(server, page.remember ? { username: user, password } : null);
    page.viewerStatus = T.SignedInText;
    await page.RefreshHistory();
  } catch (error) {
    page.viewerStatus = messageOf(error);
  } finally {
    page.operatorPassword = ClearText;
    page.signingIn = false;
  }
}

/** Forgets the remembered sign-in of the token's relay first, then hands the token back to that relay. */
export async function signOutNative(page: Home): Promise<void> {
  const relay = page.tokenServer;
  try {
    const save = page.props.SaveLogin;
    if (save !== undefined) await save(relay, null);
    const token = page.operatorToken;
    if (token !== null) await page.props.Agent.signOut(relay, token);
    page.operatorToken = null;
    page.operatorPassword = ClearText;
    page.deviceList = [];
    page.historyOk = false;
    // Nothing on the page may still say signed in; any other line (a viewer's outcome) stays.
    if (page.viewerStatus === T.SignedInText) page.viewerStatus = ClearText;
  } catch (error) {
    page.viewerStatus = messageOf(error);
  }
}
