// The viewer in the workspace page: joins a device through the relay, draws its screen into the page's
// screen surface, turns pointer and keyboard actions into input messages, moves files both ways, and serves
// the page's history, connection-test and link-copy requests. The page drives it through the script bridge
// and hears back through three callbacks on its page reference. Everything runs on the page's one thread;
// relay messages are handled one at a time in arrival order.
import {
  ActionClick, ActionDrag, ActionKey, ActionMove, ActionRightClick, ActionScroll, ActionText, KeyNames, KindEnded,
  KindError, KindHistory, KindInput, KindStarted, KindStatus, MaxBinaryMessageBytes, MaxScrollDelta,
  MaxTextMessageBytes, TransferPrefix,
} from "../generated/shared-constants";
import {
  InvalidDataError, messageObject, newMessage, OversizeText, readBridgeMessage, readWireMessage, writeMessage,
  type DeviceDetails, type Message,
} from "../shared/message";
import {
  MenuButtonId, PageCallbacks, ScreenSurfaceId, SidebarId, StageId, ToolbarId, type PageReference,
} from "../shared/script-contract";
import { SocketOpen, type ScriptEnvironment, type SocketLike } from "./environment";
import { contentBox, drawnArea, fractionIn } from "./picture";
import { checkSocketAddress, relayUri, validInput, validJoin } from "./rules";
import * as T from "./texts";
import { TransferError, ViewerTransfer } from "./transfer";

type Incoming = string | ArrayBuffer | { close: true; failed: boolean };

// The close code a browser reports when the connection ended without a closing handshake; never sent on the wire.
const AbnormalClosure = 1006;
// Relay messages waiting to be handled; frames coalesce, so only a flood of text messages can reach this.
const MaxQueuedMessages = 1024;
// Pointer travel, in CSS pixels, below which a press and release is a click rather than a drag.
const DragThreshold = 4;
const WheelStepPixels = 100;
const textEncoder = new TextEncoder();
// The key names of the modifiers; X keymaps name Alt with Shift held "Meta".
const ModifierKeys = ["Control", "Alt", "Shift", "Meta", "AltGraph"];

/** Ctrl, Alt and Shift held together, the last of them just pressed: the way out of the remote screen, which
 *  otherwise takes every key (Tab and Escape among them). Remote work rarely needs the three alone. */
function leavesScreen(ev: KeyboardEvent): boolean {
  return ev.ctrlKey && ev.altKey && ev.shiftKey && ModifierKeys.includes(ev.key);
}

function utf8Length(text: string): number {
  return text.length * 3 <= MaxTextMessageBytes ? text.length : textEncoder.encode(text).length;
}

/** One join: its socket, its flags and its queue. A new join makes a new session. */
class Session {
  socket: SocketLike | null = null;
  active = false;
  control = false;
  receivedFrame = false;
  ended = false;
  failed = false;
  queue: Incoming[] = [];
  pumping = false;
  /** Set while the socket is opening: ends that wait at once when the session is left. */
  abortOpen: (() => void) | null = null;
  /** When the relay was last heard from (the environment's clock), and the check that it still is. */
  heardAt = 0;
  watchdog: ReturnType<typeof setTimeout> | null = null;
  /** The stage was brought into view for this session's first frame; the user scrolls as they like after. */
  shown = false;
  constructor(readonly controlWish: boolean, public remoteName: string) {}
}

export class WorkspaceScript {
  private page: PageReference | null = null;
  private disposed = false;
  private session: Session | null = null;
  private status = T.NotConnectedText;
  private readonly transfer: ViewerTransfer;
  private surface: HTMLCanvasElement | null = null;
  private decoding = false;
  private nextFrame: ArrayBuffer | null = null;
  private pressed: { x: number; y: number; px: number; py: number } | null = null;
  /** Where the latest pointer event on the surface happened, in fractional CSS pixels. */
  private lastPointer: { x: number; y: number } | null = null;
  private lastMoveAt = -Infinity;
  private readonly listeners: [string, EventListener][] = [];
  private downloadUrl: string | null = null;

  constructor(private readonly env: ScriptEnvironment) {
    this.transfer = new ViewerTransfer((m) => this.sendTransfer(m), () => this.reportFiles());
  }

  // ---- page calls -------------------------------------------------------------------------------

  init(page: PageReference): void {
    if (this.disposed) throw new Error(T.NotInitialisedText);
    this.page = page;
    this.bindSurface();
  }

  sidebarState(): boolean {
    return this.env.wideScreen();
  }

  /** After the page showed or hid its sidebar: move the keyboard focus along with it. A closing moves only
   *  the focus it took away (from inside the sidebar); one elsewhere, on the remote screen say, stays. */
  sidebar(_changed: boolean): void {
    const doc = this.env.document;
    const sidebar = doc.getElementById(SidebarId);
    if (sidebar && !sidebar.hidden) {
      sidebar.querySelector<HTMLElement>("a[href], button:not([disabled]), input:not([disabled])")?.focus();
      return;
    }
    const focused = doc.activeElement;
    if (focused === null || focused === doc.body || sidebar?.contains(focused)) {
      doc.getElementById(MenuButtonId)?.focus();
    }
  }

  async connect(address: string, join: unknown): Promise<void> {
    const url = checkSocketAddress(address);
    if (this.disposed || (this.session !== null && !this.session.ended)) throw new Error(T.ClientInUseText);
    const message = readBridgeMessage(join);
    if (!validJoin(message)) throw new RangeError(T.BadJoinText);

    const session = new Session(message.control, message.id ?? "");
    this.session = session;
    // A new session is the next action after the line of the last one's transfer.
    void this.transfer.newSession();
    try {
      const socket = await this.open(url, session);
      if (socket.readyState !== SocketOpen) throw new Error(T.ConnectFailedText);
      socket.send(writeMessage(message));
    } catch (error) {
      session.ended = true;
      session.failed = true;
      session.socket?.close();
      throw error;
    }
    if (session.ended) return;
    this.status = T.WaitingText;
    this.bindSurface();
    this.reportViewer();
  }

  async stop(): Promise<void> {
    const session = this.session;
    if (session === null || session.ended) return;
    this.status = T.StoppedText;
    await this.endSession(session);
  }

  async fullscreen(): Promise<void> {
    const doc = this.env.document;
    if (doc.fullscreenElement) {
      await doc.exitFullscreen();
      return;
    }
    const target = doc.getElementById(ScreenSurfaceId);
    if (!target) throw new Error(T.NoActiveSessionText);
    await target.requestFullscreen();
  }

  typeText(text: string): void {
    this.input(newMessage(KindInput, { action: ActionText, text }));
  }

  sendKey(key: string): void {
    this.input(newMessage(KindInput, { action: ActionKey, key }));
  }

  async sendFile(): Promise<void> {
    this.requireActive();
    const file = await this.env.pickFile();
    if (file === null) return;
    await this.transfer.offerFile(file, file.name);
  }

  acceptFile(): Promise<void> {
    return this.transfer.accept();
  }

  cancelFile(): Promise<void> {
    return this.transfer.cancel();
  }

  downloadFile(): void {
    const file = this.transfer.completed;
    if (file === null) throw new Error(T.NothingToDownloadText);
    const doc = this.env.document;
    // The address stays valid until the next download or disposal, so the browser can finish reading it.
    if (this.downloadUrl !== null) URL.revokeObjectURL(this.downloadUrl);
    const url = URL.createObjectURL(file.blob);
    this.downloadUrl = url;
    const link = doc.createElement("a");
    link.href = url;
    link.download = file.name;
    link.rel = "noopener";
    link.style.display = "none";
    doc.body.append(link);
    link.click();
    link.remove();
  }

  /** One history request on a connection of its own; the reply, or an error message that explains. */
  async history(address: string, token: string | null): Promise<Record<string, unknown>> {
    const url = checkSocketAddress(address);
    const reply = await this.exchangeOnce(url, newMessage(KindHistory, { token: token ?? null }));
    return messageObject(reply);
  }

  /** Opens the relay's WebSocket for an address as typed and tells how long that took. */
  async testConnection(relay: string): Promise<string> {
    const url = relayUri(relay);
    const started = this.env.now();
    const socket = await this.open(url, null);
    const elapsed = Math.max(0, Math.round(this.env.now() - started));
    socket.close(1000);
    return T.TestPassedPrefixText + String(elapsed) + T.TestPassedSuffixText;
  }

  /** Copies the page's own address, never with its query or fragment. */
  async copyLink(): Promise<void> {
    try {
      await this.env.copyText(this.env.pageAddress());
    } catch {
      throw new Error(T.ClipboardMissingText);
    }
  }

  async dispose(): Promise<void> {
    const session = this.session;
    if (session !== null && !session.ended) await this.endSession(session);
    this.disposed = true;
    this.unbindSurface();
    this.transfer.forget();
    if (this.downloadUrl !== null) URL.revokeObjectURL(this.downloadUrl);
    this.downloadUrl = null;
    this.page = null;
  }

  // ---- relay connection ---------------------------------------------------------------------------

  /** Opens a socket within the time limit. With a session, its messages go to that session's queue. */
  private open(url: string, session: Session | null): Promise<SocketLike> {
    return new Promise<SocketLike>((resolve, reject) => {
      let settled = false;
      let opened = false;
      let failed = false;
      const socket = this.env.openSocket(url);
      // Frames arrive as array buffers: a browser makes each binary message it hands over as a Blob into a
      // blob of its browser process first, which costs a frame tens of milliseconds before anyone sees it.
      socket.binaryType = "arraybuffer";
      if (session) session.socket = socket;
      const timer = setTimeout(() => settle(new Error(T.ConnectTimeoutText)), this.env.timeoutMs);
      const settle = (error: Error | null) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (error) {
          socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
          socket.close();
          reject(error);
        } else resolve(socket);
        if (session) session.abortOpen = null;
      };
      socket.onopen = () => {
        opened = true;
        settle(null);
      };
      socket.onerror = () => {
        failed = true;
        settle(new Error(T.ConnectFailedText));
      };
      socket.onclose = (ev) => {
        // Before the socket opened, the failure belongs to the caller alone. A connection that ended without a
        // closing handshake failed, though browsers fire no error event for a dropped TCP connection.
        if (session && opened) this.enqueue(session, { close: true, failed: failed || ev.code === AbnormalClosure });
        settle(new Error(T.ConnectFailedText));
      };
      if (session) session.abortOpen = () => settle(new Error(T.StoppedText));
      if (session) socket.onmessage = (ev) => this.enqueue(session, ev.data as string | ArrayBuffer);
    });
  }

  private enqueue(session: Session, item: Incoming): void {
    if (session.ended) return;
    session.heardAt = this.env.now();
    const last = session.queue[session.queue.length - 1];
    if (item instanceof ArrayBuffer && last instanceof ArrayBuffer) session.queue[session.queue.length - 1] = item;
    else if (session.queue.length >= MaxQueuedMessages) {
      session.queue = [];
      this.status = T.SessionEndedPrefix + T.TooManyMessagesText;
      void this.endSession(session);
      return;
    } else session.queue.push(item);
    if (!session.pumping) void this.pump(session);
  }

  private async pump(session: Session): Promise<void> {
    session.pumping = true;
    try {
      while (!session.ended && session.queue.length > 0) {
        const item = session.queue.shift()!;
        if (!(await this.receive(session, item))) {
          await this.endSession(session);
          break;
        }
      }
    } catch (error) {
      // Our own checks say in a sentence what was wrong; the JSON reader's words follow a sentence of ours.
      if (error instanceof InvalidDataError || error instanceof TransferError) {
        this.status = T.SessionEndedPrefix + error.message;
      } else if (error instanceof SyntaxError) {
        this.status = T.SessionEndedPrefix + T.UnreadablePrefix + error.message;
      }
      await this.endSession(session);
    } finally {
      session.pumping = false;
    }
  }

  /** Handles one relay message; false when it ends the session. */
  private async receive(session: Session, item: Incoming): Promise<boolean> {
    if (item instanceof ArrayBuffer) {
      if (item.byteLength > MaxBinaryMessageBytes) throw new InvalidDataError(OversizeText);
      if (session.active) {
        session.receivedFrame = true;
        this.showFrame(item);
      }
      return true;
    }
    if (typeof item !== "string") {
      this.status = item.failed ? T.ConnectionLostText : T.ClosedText;
      return false;
    }
    if (utf8Length(item) > MaxTextMessageBytes) throw new InvalidDataError(OversizeText);
    const message = readWireMessage(item);
    const kind = message.kind!;
    if (kind.startsWith(TransferPrefix) && session.active) {
      await this.transfer.handle(message);
      return true;
    }
    switch (kind) {
      case KindStarted:
        session.active = true;
        session.control = session.controlWish && message.control;
        if (message.name !== null && message.name !== "") session.remoteName = message.name;
        this.status = session.control ? T.ControllingText : T.ViewingText;
        this.reportDetails(message.details);
        this.watch(session);
        break;
      case KindStatus:
        this.status = message.text ?? T.DefaultStatusText;
        break;
      case KindError:
      case KindEnded:
        this.status = message.text ?? T.DefaultEndText;
        return false;
    }
    this.reportViewer();
    return true;
  }

  /**
   * Ends a started session whose relay went quiet, with the core's viewer session's bound: there a ping follows
   * the keep-alive interval without traffic and the connection ends when no answer comes within the keep-alive
   * time-out. A page cannot send pings, but a started session hears the host's frames several times a second,
   * so hearing nothing at all for the interval and the time-out together means the relay is lost.
   */
  private watch(session: Session): void {
    if (session.watchdog !== null || session.ended) return;
    const bound = this.env.keepAliveIntervalMs + this.env.keepAliveTimeoutMs;
    const check = () => {
      session.watchdog = null;
      if (session.ended) return;
      const quiet = this.env.now() - session.heardAt;
      if (quiet >= bound) {
        this.status = T.RelaySilentText;
        void this.endSession(session);
        return;
      }
      session.watchdog = setTimeout(check, bound - quiet);
    };
    session.watchdog = setTimeout(check, Math.max(0, bound - (this.env.now() - session.heardAt)));
  }

  private async endSession(session: Session): Promise<void> {
    if (session.ended) return;
    session.ended = true;
    if (session.watchdog !== null) clearTimeout(session.watchdog);
    session.watchdog = null;
    session.abortOpen?.();
    session.abortOpen = null;
    session.queue = [];
    session.receivedFrame = false;
    session.control = false;
    session.active = false;
    const socket = session.socket;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      socket.close(1000);
    }
    this.pressed = null;
    await this.transfer.reset();
    this.reportViewer();
  }

  /** One request and one reply on a socket of its own, then a normal close. */
  private async exchangeOnce(url: string, request: Message): Promise<Message> {
    const socket = await this.open(url, null);
    try {
      const reply = await new Promise<Incoming>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(T.ConnectTimeoutText)), this.env.timeoutMs);
        socket.onmessage = (ev) => { clearTimeout(timer); resolve(ev.data as string | ArrayBuffer); };
        socket.onclose = () => { clearTimeout(timer); resolve({ close: true, failed: false }); };
        socket.onerror = () => { clearTimeout(timer); resolve({ close: true, failed: true }); };
        socket.send(writeMessage(request));
      });
      if (typeof reply !== "string") return newMessage(KindError, { text: T.HistoryFailedText });
      if (utf8Length(reply) > MaxTextMessageBytes) throw new InvalidDataError(OversizeText);
      return readWireMessage(reply);
    } finally {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      socket.close(1000, T.HistoryCloseText);
    }
  }

  private sendOnSession(message: Message): void {
    const socket = this.session?.socket;
    if (!socket || socket.readyState !== SocketOpen) throw new Error(T.NoActiveSessionText);
    socket.send(writeMessage(message));
  }

  private async sendTransfer(message: Message): Promise<void> {
    if (!this.session || !this.session.active || this.session.ended) throw new Error(T.NoActiveSessionText);
    this.sendOnSession(message);
  }

  private requireActive(): void {
    if (!this.session || !this.session.active || this.session.ended) throw new Error(T.NoActiveSessionText);
  }

  // ---- input ----------------------------------------------------------------------------------------

  /** Input goes out only in a controlled session after its first frame, and only when the rules accept it. */
  private inputAllowed(message: Message): boolean {
    const s = this.session;
    return s !== null && !s.ended && s.active && s.control && s.receivedFrame && s.socket !== null &&
      s.socket.readyState === SocketOpen && validInput(message);
  }

  private input(message: Message): void {
    if (!this.inputAllowed(message)) throw new Error(T.InputNotAllowedText);
    this.sendOnSession(message);
  }

  /** Pointer and key events from the surface: dropped quietly when input is not allowed. */
  private tryInput(message: Message): boolean {
    if (!this.inputAllowed(message)) return false;
    this.sendOnSession(message);
    return true;
  }

  /**
   * The place on the remote screen under a position of the viewport, as fractions of its width and height:
   * against the picture as it is drawn inside the surface, never against the surface's whole box. A position
   * over the bars beside the picture is none (null), or with `clamp` the nearest place on the picture's edge.
   */
  private point(at: { x: number; y: number }, clamp = false): { x: number; y: number } | null {
    const canvas = this.surface;
    if (canvas === null) return null;
    const fit = canvas.ownerDocument.defaultView?.getComputedStyle(canvas).objectFit ?? "";
    const area = drawnArea(contentBox(canvas), canvas.width, canvas.height, fit);
    return fractionIn(area, at.x, at.y, clamp);
  }

  /** A pointer event's own position, fractions of a pixel included; it is also the latest one. */
  private pointerAt(ev: PointerEvent): { x: number; y: number } {
    const at = { x: ev.clientX, y: ev.clientY };
    this.lastPointer = at;
    return at;
  }

  /**
   * The position of a context-menu or wheel event. Browsers give those in whole pixels, while the pointer
   * event that came just before at the same spot (the press, the latest move) has its fractions: that one is
   * taken, so every action maps the same position to the same place.
   */
  private mouseAt(ev: MouseEvent): { x: number; y: number } {
    const last = this.lastPointer;
    if (last !== null && Math.abs(last.x - ev.clientX) < 1 && Math.abs(last.y - ev.clientY) < 1) return last;
    return { x: ev.clientX, y: ev.clientY };
  }

  private onPointerDown(ev: PointerEvent): void {
    const at = this.pointerAt(ev);
    if (ev.button !== 0) return;
    const p = this.point(at);
    if (p === null) return;
    this.pressed = { ...p, px: at.x, py: at.y };
    this.surface?.focus();
  }

  private onPointerUp(ev: PointerEvent): void {
    const at = this.pointerAt(ev);
    const start = this.pressed;
    this.pressed = null;
    if (ev.button !== 0 || start === null) return;
    // A drag that began on the picture ends on its edge when the pointer was let go over a bar.
    const end = this.point(at, true) ?? start;
    const travel = Math.hypot(at.x - start.px, at.y - start.py);
    const message = travel < DragThreshold
      ? newMessage(KindInput, { action: ActionClick, x: start.x, y: start.y })
      : newMessage(KindInput, { action: ActionDrag, x: start.x, y: start.y, endX: end.x, endY: end.y });
    this.tryInput(message);
  }

  private onPointerMove(ev: PointerEvent): void {
    const at = this.pointerAt(ev);
    if (this.pressed !== null) return;
    const now = this.env.now();
    if (now - this.lastMoveAt < this.env.moveIntervalMs) return;
    const p = this.point(at);
    if (p === null) return;
    if (this.tryInput(newMessage(KindInput, { action: ActionMove, x: p.x, y: p.y }))) this.lastMoveAt = now;
  }

  private onContextMenu(ev: MouseEvent): void {
    const p = this.point(this.mouseAt(ev));
    if (p === null) return;
    ev.preventDefault();
    this.tryInput(newMessage(KindInput, { action: ActionRightClick, x: p.x, y: p.y }));
  }

  private onWheel(ev: WheelEvent): void {
    if (ev.deltaY === 0) return;
    const p = this.point(this.mouseAt(ev));
    if (p === null) return;
    ev.preventDefault();
    const lines = ev.deltaMode === 0 ? Math.abs(ev.deltaY) / WheelStepPixels : Math.abs(ev.deltaY);
    const steps = Math.min(MaxScrollDelta, Math.max(1, Math.round(lines)));
    this.tryInput(newMessage(KindInput, { action: ActionScroll, x: p.x, y: p.y, delta: Math.sign(ev.deltaY) * steps }));
  }

  private onKeyDown(ev: KeyboardEvent): void {
    if (leavesScreen(ev)) {
      ev.preventDefault();
      ev.stopPropagation();
      this.leaveScreen();
      return;
    }
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    let sent = false;
    if ((KeyNames as readonly string[]).includes(ev.key)) {
      sent = this.tryInput(newMessage(KindInput, { action: ActionKey, key: ev.key }));
    } else if ([...ev.key].length === 1) {
      sent = this.tryInput(newMessage(KindInput, { action: ActionText, text: ev.key }));
    }
    // A key the remote screen took is the host's alone: the page around the surface never sees it (Escape
    // there would close the sidebar).
    if (sent) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  }

  /** Gives the keyboard back to the page: to the viewer's toolbar, out of full screen first (the toolbar lies
   *  outside it). Nothing reaches the host. */
  private leaveScreen(): void {
    const doc = this.env.document;
    const toToolbar = () => {
      const toolbar = doc.getElementById(ToolbarId);
      const target = toolbar?.querySelector<HTMLElement>("button:not([disabled])") ?? toolbar;
      target?.focus();
    };
    // The browser gives the focus back to the full-screen element as it leaves full screen: the toolbar
    // takes it once that is done.
    if (doc.fullscreenElement && doc.fullscreenElement === this.surface) {
      doc.exitFullscreen().then(toToolbar, toToolbar);
      return;
    }
    toToolbar();
  }

  // ---- screen surface ----------------------------------------------------------------------------

  /** The canvas the frames go to: the surface itself when it is a canvas, else a canvas inside it. */
  private surfaceCanvas(): HTMLCanvasElement | null {
    const doc = this.env.document;
    const element = doc.getElementById(ScreenSurfaceId);
    if (element === null) return null;
    if (element instanceof doc.defaultView!.HTMLCanvasElement) return element;
    let canvas = element.querySelector("canvas");
    if (canvas === null) {
      canvas = doc.createElement("canvas");
      element.append(canvas);
    }
    return canvas;
  }

  private bindSurface(): void {
    const canvas = this.surfaceCanvas();
    if (canvas === this.surface) return;
    this.unbindSurface();
    this.surface = canvas;
    if (canvas === null) return;
    if (!canvas.hasAttribute("tabindex")) canvas.tabIndex = 0;
    const on = <E extends Event>(type: string, handler: (ev: E) => void) => {
      const listener = ((ev: Event) => handler.call(this, ev as E)) as EventListener;
      canvas.addEventListener(type, listener);
      this.listeners.push([type, listener]);
    };
    on("pointerdown", this.onPointerDown);
    on("pointerup", this.onPointerUp);
    on("pointermove", this.onPointerMove);
    on("contextmenu", this.onContextMenu);
    on("wheel", this.onWheel);
    on("keydown", this.onKeyDown);
  }

  private unbindSurface(): void {
    const canvas = this.surface;
    if (canvas) for (const [type, listener] of this.listeners) canvas.removeEventListener(type, listener);
    this.listeners.length = 0;
    this.surface = null;
  }

  /** Draws the newest frame; a frame that arrives while one is decoded replaces any that waits. */
  private showFrame(frame: ArrayBuffer): void {
    if (this.decoding) {
      this.nextFrame = frame;
      return;
    }
    this.decoding = true;
    void (async () => {
      let next: ArrayBuffer | null = frame;
      while (next !== null) {
        this.nextFrame = null;
        try {
          const decoded = await this.env.decodeFrame(next);
          this.bindSurface();
          const session = this.session;
          if (this.surface && session?.active) {
            this.env.drawFrame(this.surface, decoded);
            if (!session.shown) {
              session.shown = true;
              this.bringIntoView(this.surface);
            }
          }
          decoded.close?.();
        } catch {
          // A frame that does not decode is skipped; the next one replaces it.
        }
        next = this.nextFrame;
      }
      this.decoding = false;
    })();
  }

  /**
   * Scrolls as little as it takes to show the remote screen whole and, where the window has room, the stage
   * above it (its toolbar and the remote device's details); with too little room the screen comes first.
   */
  private bringIntoView(surface: HTMLCanvasElement): void {
    const view = surface.ownerDocument.defaultView;
    if (view === null) return;
    const screen = surface.getBoundingClientRect();
    const stage = surface.ownerDocument.getElementById(StageId);
    const top = Math.min(screen.top, stage?.getBoundingClientRect().top ?? screen.top);
    const height = view.innerHeight;
    if (top >= 0 && screen.bottom <= height) return;
    if (stage !== null && top < 0 && screen.bottom - top <= height) stage.scrollIntoView({ block: "start" });
    else surface.scrollIntoView({ block: "nearest" });
  }

  // ---- callbacks into the page ------------------------------------------------------------------------

  private call(name: string, ...args: unknown[]): void {
    const page = this.page;
    if (page === null || this.disposed) return;
    try {
      void Promise.resolve(page.invokeMethodAsync(name, ...args)).catch(() => undefined);
    } catch {
      // The page let its reference go; nothing to tell.
    }
  }

  private reportViewer(): void {
    const s = this.session;
    const connected = s !== null && !s.ended && s.socket !== null && s.socket.readyState === SocketOpen;
    const underWay = s !== null && !s.ended;
    this.call(PageCallbacks.viewerChanged, this.status, connected, s?.control ?? false, s?.remoteName ?? "",
      underWay);
  }

  private reportDetails(details: DeviceDetails | null): void {
    this.call(PageCallbacks.remoteDetails, details);
  }

  private reportFiles(): void {
    const t = this.transfer;
    const pending = t.pending;
    this.call(PageCallbacks.filesChanged, t.status, pending?.name ?? "", pending?.size ?? 0, t.busy, t.transferred,
      t.total, t.completed !== null);
  }
}
