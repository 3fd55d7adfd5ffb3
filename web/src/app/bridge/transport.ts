// The two ways the page reaches the program: the web view's message channel in the application, and a
// loopback WebSocket in tests (the bridge program that hosts the real core for a browser).

/** Carries the bridge's JSON messages; a transport knows nothing of their content. */
export interface BridgeTransport {
  /** True when `post` resolves with the call's reply; otherwise replies arrive through `listen`. */
  readonly direct: boolean;
  /** Sends one call. */
  post(text: string): Promise<string | undefined>;
  /** Receives every message the program sends on its own (events, and the replies of a socket), and the
   * end of the transport. */
  listen(receive: (text: string) => void, ended: () => void): void;
}

interface WebKitMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitMessageHandler | undefined> };
    /** The one function the program calls in the page, with a JSON text. */
    velarnBridgeReceive?: (message: string) => void;
  }
}

export const ChannelName = "velarn";

/** The application's web view, when the page runs in it. */
export function webViewTransport(win: Window = window): BridgeTransport | null {
  const handler = win.webkit?.messageHandlers?.[ChannelName];
  if (handler === undefined) return null;
  return {
    direct: true,
    async post(text) {
      const reply = await handler.postMessage(text);
      return typeof reply === "string" ? reply : undefined;
    },
    listen(receive) {
      win.velarnBridgeReceive = (message: string) => {
        if (typeof message === "string") receive(message);
      };
    },
  };
}

/** The loopback bridge program: `address` is its WebSocket address, secret included. */
export function socketTransport(address: string, make = (url: string) => new WebSocket(url)): BridgeTransport {
  const socket = make(address);
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => resolve());
    socket.addEventListener("close", () => reject(new Error("The bridge's socket closed.")));
  });
  opened.catch(() => undefined);
  let receiver: ((text: string) => void) | null = null;
  let end: (() => void) | null = null;
  socket.addEventListener("message", (event: MessageEvent) => {
    if (typeof event.data === "string") receiver?.(event.data);
  });
  socket.addEventListener("close", () => end?.());
  return {
    direct: false,
    async post(text) {
      await opened;
      socket.send(text);
      return undefined;
    },
    listen(receive, ended) {
      receiver = receive;
      end = ended;
    },
  };
}
