// The workspace page: both ends of a support session and the operator's device list, in the application's
// web view (native mode) and in a plain browser (browser mode). The page holds its state in plain fields and
// renders it through the render rule: a handler renders when it first waits and when it ends, and the
// module's callbacks, the host session's changes and the history poll hand their work to the page's turn.
// The viewer itself, the history request, the connection test and the link copy live in the script module.
import { Component, Fragment } from "preact";
import { KeyBackspace, KeyEnter, KeyEscape, KindJoin } from "../../generated/shared-constants";
import { isBlank, relayUri, validDeviceNumber } from "../../script/rules";
import { EndedWithSessionText } from "../../script/texts";
import { messageObject, newMessage, type DeviceDetails, type DeviceInfo, type Message } from "../message";
import {
  MenuButtonId, PageCallbacks, ScriptFunctions, ScriptPath, SidebarId, WideLayoutQuery,
} from "../script-contract";
import type { AgentState } from "./agent";
import { asCount, asFlag, asText, readDetails, readHistoryReply, visibleDevices } from "./devices";
import { messageOf, PageError } from "./failures";
import { FocusKeeper, focusNext, trapTab } from "./focus-keeper";
import { DeviceListSection } from "./home-devices";
import { ViewerStage, HostFileSection } from "./home-files";
import { ConnectSection, Footer, JoinRequestDialog, PageHeader, TestSection } from "./home-main";
import { Sidebar } from "./home-sidebar";
import * as N from "./native-handlers";
import { CancelledError, PeriodicTimer, systemClock } from "./periodic-timer";
import type { HomeProps, PageEnvironment } from "./props";
import { nextTurn, RenderRule } from "./render-rule";
import { PageCallbackReference, ScriptModule, type ScriptExports } from "./script-references";
import * as S from "./styles";
import * as T from "./texts";

export type { HomeProps } from "./props";

const MinPasswordLength = 12;
const MaxPasswordLength = 128;
export const PollPeriodMs = 30_000;

function passwordFits(password: string): boolean {
  return password.length >= MinPasswordLength && password.length <= MaxPasswordLength;
}

/** The fault line's text for a failure that the page did not turn into a line of its own. */
function faultText(error: unknown): string {
  return T.PageFaultPrefix + messageOf(error);
}

/** Scheme and authority of an absolute address (a port only when it is not the scheme's default). */
export function relayOfPage(address: string): string {
  const url = new URL(address);
  return `${url.protocol}//${url.host}`;
}

const defaultEnvironment: PageEnvironment = {
  // Resolved beside the page's own bundle at run time, so the module stays a file of its own.
  importScript: () => import(new URL(ScriptPath, import.meta.url).href) as Promise<ScriptExports>,
  baseAddress: () => document.baseURI,
  clock: systemClock,
  post: nextTurn,
  wideLayout: () => typeof matchMedia === "function" ? matchMedia(WideLayoutQuery) : null,
};

export class Home extends Component<HomeProps> {
  // ---- state, at its initial values ----------------------------------------------------------------------
  search = "";
  filter: string = T.FilterAll;
  fixedPassword = "";
  deviceList: DeviceInfo[] = [];
  thisDevice: Message | null = null;
  historyError = "";
  viewerFileStatus: string | null = T.InitialViewerFileText;
  viewerOfferName: string | null = "";
  copyLinkResult = "";
  testResult = T.InitialTestText;
  remoteDetails: DeviceDetails | null = null;
  readonly lifetime = new AbortController();
  pollTask: Promise<void> | null = null;
  server = T.DefaultRelayText;
  hostName = T.DefaultHostNameText;
  displayName = T.DefaultDisplayNameText;
  targetId = "";
  targetPassword = "";
  textToType = "";
  operatorUser = T.DefaultOperatorUserText;
  operatorPassword = "";
  tokenServer = "";
  operatorToken: string | null = null;
  viewerStatus: string | null = T.InitialViewerText;
  remoteName: string | null = "";
  hostError = "";
  scriptModule: ScriptModule | null = null;
  pageReference: PageCallbackReference | null = null;
  viewerOfferSize = 0;
  viewerDone = 0;
  viewerTotal = 0;
  sidebarOpen = false;
  sidebarChanged = false;
  refreshing = false;
  historyOk = false;
  testing = false;
  viewerTransferBusy = false;
  viewerFileReady = false;
  signingIn = false;
  remember = true;
  scriptReady = false;
  hostBusy = false;
  viewerActive = false;
  viewerConnected = false;
  viewerControl = false;
  requestControl = true;

  /** The last failure of a handler that the page did not turn into one of its own lines. */
  pageFault = "";
  /** The fixed-password field as typed now; `fixedPassword` holds what the field committed. The save button
   *  follows what is typed, so one click commits the field (it loses the focus) and saves. */
  fixedPasswordTyped = "";
  /** In the application's window: where the last download was saved, shown as the viewer's transfer line
   *  until the next transfer action or transfer report. */
  downloadNote: string | null = null;
  /** The host's last session ended while a transfer of it was current: its line stays shown in the sidebar
   *  (the host's file panel went with the session) until the next host action or session. */
  hostFilesCut = false;
  /** The host error line's text that the last host file action's failure gave it. */
  hostFileError: string | null = null;
  /** The viewed host accepted the join (its details came with its acceptance). */
  remoteStarted = false;
  /** Browser mode: the window has the wide layout, where the sidebar sits beside the page. */
  wide = true;
  /** Renders so far (the page's own, not its children's). */
  renders = 0;
  /** The page's teardown, once it has begun. */
  disposal: Promise<void> | null = null;
  /** The join request as the last render showed it: the one an answer is for. */
  shownRequest: { id: string | null; control: boolean } = { id: null, control: false };

  readonly rule: RenderRule;
  /** Wraps a control's handler with the render rule. */
  readonly handle: RenderRule["handler"];
  readonly tryDevice: (device: DeviceInfo) => void;
  private readonly env: PageEnvironment;
  private readonly unsubscribe: () => void;
  private readonly unsubscribeFaults: () => void;
  private readonly unsubscribeDownloads: () => void;
  private stopFollowingLayout: () => void = () => undefined;
  private stopFollowingFocus: () => void = () => undefined;
  private readonly focus: FocusKeeper;
  /** The host session as the page last heard of it. */
  private heardAgent: AgentState;
  /** The focus before the join request's dialog took it, handed back when the dialog goes. */
  private beforeDialog: Element | null = null;
  /** The fault line's text that the last viewer transfer action's failure gave it. */
  private transferFault: string | null = null;
  private dialogShown = false;
  private disposed = false;

  constructor(props: HomeProps) {
    super(props);
    this.env = { ...defaultEnvironment, ...props.Environment };
    this.rule = new RenderRule(() => this.forceUpdate(), (error) => this.fault(error), this.env.post);
    this.handle = this.rule.handler.bind(this.rule);
    this.tryDevice = this.handle((device: DeviceInfo) => this.TryDevice(device));

    // Initialisation, once, before the first render.
    if (this.native) {
      this.hostName = props.MachineName ?? T.DefaultHostNameText;
      this.server = props.InitialServer ?? T.DefaultRelayText;
    } else {
      this.server = relayOfPage(this.env.baseAddress());
      // The first paint has the layout that the module's answer will bring (the sidebar open in the wide
      // layout, closed in the narrow one), so nothing moves when it comes; the answer still decides.
      const layout = this.env.wideLayout();
      if (layout !== null) {
        this.wide = layout.matches;
        this.sidebarOpen = layout.matches;
      }
    }
    const selected = props.SelectedId;
    if (selected !== undefined && selected !== null && validDeviceNumber(selected)) this.targetId = selected;
    this.heardAgent = props.Agent.state;
    this.unsubscribe = props.Agent.subscribe(() => this.AgentChanged());
    this.unsubscribeFaults = props.ShellFaults?.((text) => this.fault(text)) ?? (() => undefined);
    this.unsubscribeDownloads = props.ShellDownloads?.((name, folder) => this.Downloaded(name, folder)) ??
      (() => undefined);
    this.focus = new FocusKeeper(document, () => this.focusHeading());
  }

  get native(): boolean {
    return this.props.NativeApp === true;
  }

  /** The page has been removed: work that was waiting ends without acting. */
  get removed(): boolean {
    return this.disposed;
  }

  /** The devices that pass the filter and the search, walked afresh on each reading. */
  get VisibleDevices(): DeviceInfo[] {
    return visibleDevices(this.deviceList, this.filter, this.search);
  }

  // ---- lifecycle ------------------------------------------------------------------------------------------

  /** Browser mode: the sidebar lies over the page (the narrow layout) and is then a modal panel. */
  get overlaid(): boolean {
    return !this.native && this.sidebarOpen && !this.wide;
  }

  /** The viewer's transfer line: where the last download was saved, or what the module reported. */
  get viewerFileLine(): string | null {
    return this.downloadNote ?? this.viewerFileStatus;
  }

  override componentDidMount(): void {
    document.title = T.PageTitle;
    const stopFocus = this.focus.follow();
    document.addEventListener("keydown", this.keepKeyboardInPanel);
    this.stopFollowingFocus = () => {
      stopFocus();
      document.removeEventListener("keydown", this.keepKeyboardInPanel);
    };
    // A page just loaded (opened, reloaded, reached by a link) is a navigation: reading starts at its
    // heading. A focus already placed elsewhere stays, and a scroll position the browser restores is kept.
    const focused = document.activeElement;
    if (focused === null || focused === document.body) this.focusHeading({ preventScroll: true });
    if (!this.native) this.followLayout();
    this.background(this.OnAfterRenderAsync(true));
  }

  override componentDidUpdate(): void {
    this.keepFocus();
    this.background(this.OnAfterRenderAsync(false));
  }

  /** Over the page, the sidebar keeps the keyboard inside it, as a modal panel does. */
  private readonly keepKeyboardInPanel = (ev: KeyboardEvent) => {
    const panel = document.getElementById(SidebarId);
    if (this.overlaid && panel !== null) trapTab(ev, panel);
  };

  /** The join request's dialog takes the focus while it is shown and hands it back when it goes; a control
   *  that disappeared with the focus hands it to its place. */
  private keepFocus(): void {
    const shown = this.props.Agent.state.requester !== null && !this.disposed;
    if (shown && !this.dialogShown) {
      this.beforeDialog = this.focus.current();
      this.focus.place(document.getElementById(S.RejectRequestId));
    } else if (!shown && this.dialogShown) {
      const back = this.beforeDialog;
      this.beforeDialog = null;
      const focused = this.focus.current();
      if (focused === null || !focused.isConnected) this.focus.place(back);
    }
    this.dialogShown = shown;
    this.focus.keep();
  }

  override componentWillUnmount(): void {
    this.disposal ??= this.DisposeAsync();
    this.background(this.disposal);
  }

  override render() {
    this.renders++;
    const agent = this.props.Agent.state;
    this.shownRequest = { id: agent.requester !== null ? agent.requestId : null, control: agent.requestedControl };
    const browser = !this.native;
    const rootStyle = S.PageStyle + (browser ? S.BrowserModeStyle : "") + T.SeparatorText +
      (browser && !this.sidebarOpen ? S.CollapsedStyle : "");
    // Behind a modal panel (the join request, the sidebar over the page) the page takes neither the focus
    // nor a screen reader's reading.
    const requested = agent.requester !== null;
    const behind = this.overlaid || requested;
    return (
      <Fragment>
        <a class={S.SkipLinkStyle} href={`#${S.HeadingId}`} onClick={() => this.focusHeading()} inert={behind}>
          {T.SkipLinkText}
        </a>
        <div class={rootStyle} dir="auto" inert={requested}
          onKeyDown={this.handle((ev: KeyboardEvent) => this.CloseSidebarOnEscape(ev))}>
          {/* For the pointer only: the sidebar's own close button is the one the keyboard and screen readers
              meet, so the two never share a name for them. */}
          {browser && this.sidebarOpen
            ? <button type="button" class={S.BackdropStyle} aria-label={T.CloseMenuLabel} tabIndex={-1}
                aria-hidden="true" {...focusNext(MenuButtonId)} onClick={this.handle(() => this.closeSidebar())} />
            : null}
          <Sidebar page={this} agent={agent} />
          <main class={S.MainStyle} id={S.MainId} inert={this.overlaid}>
            <PageHeader page={this} />
            <ConnectSection page={this} agent={agent} />
            <ViewerStage page={this} />
            <DeviceListSection page={this} agent={agent} />
            <HostFileSection page={this} agent={agent} />
            {browser ? <TestSection page={this} /> : null}
            <Footer page={this} agent={agent} />
            {/* Last in the main column and held at the bottom of the window: it shows wherever the user has
                scrolled to, and neither moves the column nor shifts what is above it. */}
            <div class={S.FaultStyle} role={S.RoleAlert} hidden={this.pageFault === ""} {...focusNext(S.HeadingId)}>
              {this.pageFault}
              <button type="button" class={S.SecondaryButton} onClick={this.handle(() => { this.pageFault = ""; })}>
                {T.DismissText}
              </button>
            </div>
          </main>
        </div>
        {agent.requester !== null ? <JoinRequestDialog page={this} agent={agent} /> : null}
      </Fragment>
    );
  }

  /** After each render: the first one brings the page to life; later ones tell the module of sidebar changes. */
  async OnAfterRenderAsync(firstRender: boolean): Promise<void> {
    if (!firstRender) {
      if (this.sidebarChanged && this.scriptModule !== null) {
        this.sidebarChanged = false;
        await this.scriptModule.invoke(ScriptFunctions.sidebar, true);
      }
      return;
    }
    // A failure to load the viewer is shown, and the rest of the page (the device list and its poll) goes on.
    let loaded = false;
    try {
      const exports = await this.env.importScript();
      if (this.disposed) return;
      this.scriptModule = new ScriptModule(exports);
      this.pageReference = new PageCallbackReference({
        [PageCallbacks.viewerChanged]: (...a) => this.ViewerChanged(a[0], a[1], a[2], a[3], a[4]),
        [PageCallbacks.remoteDetails]: (...a) => this.RemoteDetails(a[0]),
        [PageCallbacks.filesChanged]: (...a) => this.FilesChanged(a[0], a[1], a[2], a[3], a[4], a[5], a[6]),
      }, (work) => this.rule.invoke(work));
      await this.scriptModule.invoke(ScriptFunctions.init, this.pageReference);
      if (this.disposed) return;
      this.scriptReady = true;
      if (!this.native) this.sidebarOpen = asFlag(await this.scriptModule.invoke(ScriptFunctions.sidebarState));
      this.rule.request();
      loaded = true;
    } catch (error) {
      if (this.disposed) return;
      this.viewerStatus = T.FirstRenderFailedPrefix + messageOf(error);
      this.rule.request();
    }
    if (this.disposed) return;
    // Registering and the remembered sign-in handle their own failures; one they do not expect ends the
    // first render and shows on the fault line.
    if (loaded && this.native) await N.nativeStart(this);
    if (this.disposed) return;
    await this.RefreshHistory();
    if (this.disposed) return;
    this.pollTask = this.PollHistory();
  }

  /** Teardown: ends the poll, leaves the host session, releases the module and the page reference. */
  async DisposeAsync(): Promise<void> {
    this.disposed = true;
    this.rule.stop();
    this.stopFollowingLayout();
    this.stopFollowingFocus();
    this.lifetime.abort();
    if (this.pollTask !== null) await this.pollTask;
    this.unsubscribe();
    this.unsubscribeFaults();
    this.unsubscribeDownloads();
    if (this.scriptModule !== null) {
      try {
        await this.scriptModule.invoke(ScriptFunctions.dispose);
        this.scriptModule.release();
      } catch {
        // A module that fails to close is left to the page's own end.
      }
    }
    this.pageReference?.release();
  }

  // ---- device history ----------------------------------------------------------------------------------

  /** Asks the module for the device history; at most one at a time, a request made meanwhile is dropped. */
  async RefreshHistory(): Promise<void> {
    if (this.refreshing || this.scriptModule === null || (this.native && this.operatorToken === null)) return;
    this.refreshing = true;
    try {
      const address = relayUri(this.server);
      // The operator token goes only to the relay that issued it.
      const token = this.native && this.tokenServer === this.server ? this.operatorToken : null;
      const reply = readHistoryReply(await this.scriptModule.invoke(ScriptFunctions.history, address, token));
      this.historyOk = reply !== null && reply.kind === ScriptFunctions.history;
      if (reply !== null && this.historyOk) {
        this.deviceList = (reply.devices ?? []) as DeviceInfo[];
        if (!this.native) this.thisDevice = reply;
        this.historyError = "";
      } else {
        this.historyError = reply?.text ?? T.HistoryFailedText;
      }
    } catch {
      // A relay address the page refuses and a failed module call alike: the next refresh may work.
      this.historyOk = false;
      this.historyError = T.HistoryErrorText;
    } finally {
      if (!this.historyOk && this.thisDevice !== null) this.thisDevice = { ...this.thisDevice, secret: null };
      this.refreshing = false;
      await this.rule.rendered();
    }
  }

  /** Refreshes the history every period until the page is removed; never two at once, never ended by a failure. */
  async PollHistory(): Promise<void> {
    const timer = new PeriodicTimer(this.env.clock, PollPeriodMs);
    try {
      for (;;) {
        const ticked = await timer.waitForNextTick(this.lifetime.signal);
        if (!ticked) return;
        try {
          await this.rule.invoke(() => this.RefreshHistory());
        } catch (error) {
          if (this.lifetime.signal.aborted) throw error;
          this.fault(error);
        }
      }
    } catch (error) {
      if (!(error instanceof CancelledError) || !this.lifetime.signal.aborted) throw error;
    } finally {
      timer.dispose();
    }
  }

  // ---- viewer ---------------------------------------------------------------------------------------------

  /** Joins the device named by the join form. */
  async Join(): Promise<void> {
    try {
      const module = this.scriptModule;
      if (module === null) throw new PageError(T.ScriptMissingText);
      const address = relayUri(this.server);
      if (this.native && (this.operatorToken === null || this.tokenServer !== this.server)) {
        this.operatorToken = null;
        throw new PageError(T.SignInRequiredText);
      }
      if (!validDeviceNumber(this.targetId) || !passwordFits(this.targetPassword) || isBlank(this.displayName)) {
        throw new PageError(T.JoinFieldsText);
      }
      this.viewerActive = true;
      this.viewerStatus = T.JoiningText;
      this.remoteStarted = false;
      const join = newMessage(KindJoin, { id: this.targetId, secret: this.targetPassword, name: this.displayName,
        control: this.requestControl, token: this.operatorToken });
      await module.invoke(ScriptFunctions.connect, address, messageObject(join));
      this.targetPassword = "";
    } catch (error) {
      this.viewerActive = false;
      this.viewerStatus = messageOf(error);
    }
  }

  /** Joins a device picked from the list, after checking with a fresh history that it is online. */
  async TryDevice(device: DeviceInfo): Promise<void> {
    const id = device.id ?? "";
    if (this.targetId !== id) this.targetPassword = "";
    this.targetId = id;
    await this.RefreshHistory();
    if (!this.historyOk) {
      this.viewerStatus = this.historyError;
      return;
    }
    if (!this.deviceList.some((d) => d.id === id && d.online)) {
      this.viewerStatus = T.OfflineText;
      return;
    }
    if (passwordFits(this.targetPassword)) {
      await this.Join();
      return;
    }
    this.viewerStatus = T.AskPasswordPrefix + (device.name ?? "") + T.AskPasswordSuffix;
  }

  private async call(name: string, ...args: unknown[]): Promise<void> {
    if (this.scriptModule !== null) await this.scriptModule.invoke(name, ...args);
  }

  StopViewer = () => this.call(ScriptFunctions.stop);
  Fullscreen = () => this.call(ScriptFunctions.fullscreen);
  SendEnter = () => this.call(ScriptFunctions.key, KeyEnter);
  SendBack = () => this.call(ScriptFunctions.key, KeyBackspace);
  // Each is the next transfer action: a note of where the last download was saved goes with it.
  SendViewerFile = () => this.transferCall(ScriptFunctions.sendFile);
  AcceptViewerFile = () => this.transferCall(ScriptFunctions.acceptFile);
  CancelViewerFile = () => this.transferCall(ScriptFunctions.cancelFile);
  DownloadViewerFile = () => this.transferCall(ScriptFunctions.downloadFile);

  private async transferCall(name: string): Promise<void> {
    this.downloadNote = null;
    // The refusal of the last transfer action goes from the fault line with the next one; a failure of
    // anything else that took the line since keeps it.
    if (this.transferFault !== null && this.pageFault === this.transferFault) this.pageFault = "";
    this.transferFault = null;
    try {
      await this.call(name);
    } catch (error) {
      this.transferFault = faultText(error);
      throw error;
    }
  }

  async SendText(): Promise<void> {
    await this.call(ScriptFunctions.text, this.textToType);
    this.textToType = "";
  }

  async TestConnection(): Promise<void> {
    this.testing = true;
    this.testResult = T.TestingText;
    try {
      if (this.scriptModule === null) throw new PageError(T.ScriptMissingText);
      this.testResult = asText(await this.scriptModule.invoke(ScriptFunctions.test, this.server)) ?? "";
    } catch (error) {
      this.testResult = T.TestFailedPrefix + messageOf(error);
    } finally {
      this.testing = false;
    }
  }

  async CopyClientLink(): Promise<void> {
    try {
      if (this.scriptModule === null) throw new PageError(T.ScriptMissingText);
      await this.scriptModule.invoke(ScriptFunctions.copyLink);
      this.copyLinkResult = T.LinkCopiedText;
    } catch {
      this.copyLinkResult = T.CopyFailedText;
    }
  }

  // ---- callbacks of the module and of the host session ------------------------------------------------

  ViewerChanged(status: unknown, connected: unknown, control: unknown, remoteName: unknown, active: unknown): void {
    this.viewerStatus = asText(status);
    this.viewerConnected = asFlag(connected);
    this.viewerControl = asFlag(control);
    this.remoteName = asText(remoteName);
    this.viewerActive = asFlag(active);
    if (!this.viewerActive) this.remoteStarted = false;
    this.rule.request();
  }

  /** The module reports the host's details when the host accepted the join, and only then. */
  RemoteDetails(details: unknown): void {
    this.remoteDetails = readDetails(details);
    this.remoteStarted = true;
    this.rule.request();
  }

  FilesChanged(status: unknown, offerName: unknown, offerSize: unknown, busy: unknown, done: unknown,
    total: unknown, ready: unknown): void {
    this.viewerFileStatus = asText(status);
    this.viewerOfferName = asText(offerName);
    this.viewerOfferSize = asCount(offerSize);
    this.viewerTransferBusy = asFlag(busy);
    this.viewerDone = asCount(done);
    this.viewerTotal = asCount(total);
    this.viewerFileReady = asFlag(ready);
    this.downloadNote = null;
    this.rule.request();
  }

  /** The application's window saved a download: under which name (the offered one, or the next free one) and
   *  in which folder. Both are shown as text. */
  Downloaded(name: string, folder: string): void {
    if (this.disposed) return;
    this.downloadNote = T.SavedAsPrefix + name + T.SavedInText + folder + T.SavedEndText;
    this.rule.request();
  }

  AgentChanged(): void {
    const heard = this.props.Agent.state;
    const before = this.heardAgent;
    this.heardAgent = heard;
    // A session that ends takes the host's file panel with it: a transfer it cut keeps its line in view. The
    // host says so in its transfer's line (the wording the viewer uses too), whatever order its state takes.
    const current = before.files !== null && (before.files.busy || before.files.pending !== null);
    const endedNow = heard.files?.status === EndedWithSessionText && before.files?.status !== EndedWithSessionText;
    if ((before.sharing && !heard.sharing && current) || endedNow) this.hostFilesCut = true;
    if (heard.sharing && !endedNow) this.hostFilesCut = false;
    // The failure of a file action of the session that ended speaks of files no longer on offer: it goes too,
    // unless another action's failure took the line since.
    if (before.sharing && !heard.sharing) {
      if (this.hostFileError !== null && this.hostError === this.hostFileError) this.hostError = "";
      this.hostFileError = null;
    }
    this.rule.request();
  }

  // ---- sidebar, filter, binds ---------------------------------------------------------------------------

  ChangeSidebar(open: boolean): void {
    this.sidebarOpen = open;
    this.sidebarChanged = true;
  }

  CloseSidebarOnEscape(ev: KeyboardEvent): void {
    if (this.native || !this.sidebarOpen) return;
    if (ev.key === KeyEscape) this.ChangeSidebar(false);
  }

  closeSidebar(): void {
    this.ChangeSidebar(false);
  }

  /**
   * Browser mode: a window that narrows past the wide layout closes the sidebar, which there would lie over
   * the page (and a running session's screen) behind a backdrop; it opens over the page only when the user
   * opens it in the narrow layout.
   */
  private followLayout(): void {
    const wide = this.env.wideLayout();
    if (wide === null) return;
    const changed = (ev: MediaQueryListEvent) => {
      this.wide = ev.matches;
      this.rule.run(() => {
        if (!ev.matches && this.sidebarOpen) this.closeSidebar();
      });
    };
    wide.addEventListener("change", changed);
    this.stopFollowingLayout = () => wide.removeEventListener("change", changed);
  }

  /** Reading starts at the page's heading: the keyboard focus goes there. */
  focusHeading(options?: FocusOptions): void {
    document.getElementById(S.HeadingId)?.focus(options);
  }

  toggleSidebar(): void {
    this.ChangeSidebar(!this.sidebarOpen);
  }

  setFilter(filter: string): void {
    this.filter = filter;
  }

  resetSearch(): void {
    this.search = "";
    this.filter = T.FilterAll;
  }

  /** A two-way bind: stores what the input delivers, unchanged, and renders. */
  bind(store: (value: string) => void): (value: string) => void {
    return this.handle(store);
  }

  // ---- native mode's host actions and sign-in (native-handlers.ts) -------------------------------------
  // Their controls are shown in native mode only; in a plain browser the idle host session refuses them all.

  Register = () => N.register(this);
  Disconnect = () => N.disconnect(this);
  StopHost = () => N.stopHost(this);
  SavePassword = () => N.savePassword(this);
  ClearPassword = () => N.clearPassword(this);
  OpenLocalDeviceWeb = () => N.openLocalDeviceWeb(this);
  Decide = (accept: boolean) => N.decide(this, accept);
  Accept = () => this.Decide(true);
  Reject = () => this.Decide(false);
  SignInNative = () => N.signInNative(this);
  SignOutNative = () => N.signOutNative(this);
  SendNativeFile = () => N.sendNativeFile(this);
  CancelNativeFile = () => N.cancelNativeFile(this);
  AcceptNativeFile = () => N.acceptNativeFile(this);
  SaveCompletedFile = () => N.saveCompletedFile(this);

  // ---- the page's own failures --------------------------------------------------------------------------

  private fault(error: unknown): void {
    this.showFault(faultText(error));
  }

  /** Shows `text` on the fault line, the page's one place for a failure that no line of its own tells. */
  showFault(text: string): void {
    if (this.disposed) return;
    this.pageFault = text;
    this.rule.request();
  }

  private background(task: Promise<void>): void {
    task.catch((error: unknown) => this.fault(error));
  }
}
