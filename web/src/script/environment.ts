// The browser facilities the viewer uses, gathered so that tests can stand in for the ones a test DOM lacks.
import { WideLayoutQuery } from "../shared/script-contract";

export interface SocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code?: number }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

export interface DecodedFrame {
  readonly width: number;
  readonly height: number;
  close?(): void;
}

export interface ScriptEnvironment {
  openSocket: SocketFactory;
  document: Document;
  /** Decodes one frame, a JPEG. */
  decodeFrame(frame: ArrayBuffer): Promise<DecodedFrame>;
  drawFrame(canvas: HTMLCanvasElement, frame: DecodedFrame): void;
  pickFile(): Promise<File | null>;
  copyText(text: string): Promise<void>;
  pageAddress(): string;
  wideScreen(): boolean;
  now(): number;
  /** Time limit of connecting plus the join, of one history request and of the connection test. */
  timeoutMs: number;
  /** Shortest interval between two pointer moves sent to the host. */
  moveIntervalMs: number;
  /** The keep-alive of the core's viewer session: its interval and its time-out (see WorkspaceScript.watch). */
  keepAliveIntervalMs: number;
  keepAliveTimeoutMs: number;
}

export const SocketOpen = 1;

export function browserEnvironment(): ScriptEnvironment {
  return {
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    document,
    decodeFrame: (frame) => createImageBitmap(new Blob([frame], { type: "image/jpeg" })),
    drawFrame: (canvas, frame) => {
      if (canvas.width !== frame.width) canvas.width = frame.width;
      if (canvas.height !== frame.height) canvas.height = frame.height;
      canvas.getContext("2d")?.drawImage(frame as ImageBitmap, 0, 0);
    },
    pickFile: () => new Promise<File | null>((resolve) => {
      const input = document.createElement("input");
      input.type = "file";
      input.addEventListener("change", () => resolve(input.files?.[0] ?? null), { once: true });
      input.addEventListener("cancel", () => resolve(null), { once: true });
      input.click();
    }),
    copyText: async (text) => {
      if (!navigator.clipboard) throw new Error("clipboard");
      await navigator.clipboard.writeText(text);
    },
    pageAddress: () => location.origin + location.pathname,
    wideScreen: () => typeof matchMedia === "function" && matchMedia(WideLayoutQuery).matches,
    now: () => performance.now(),
    timeoutMs: 15000,
    moveIntervalMs: 50,
    keepAliveIntervalMs: 20000,
    keepAliveTimeoutMs: 20000,
  };
}
