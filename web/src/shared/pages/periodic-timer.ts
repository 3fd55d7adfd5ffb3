// A periodic timer for the history poll, over a clock that tests replace: ticks every period; a tick that
// falls due while nobody waits is held (one at most) and ends the next wait at once.

export interface Clock {
  setTimeout(work: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemClock: Clock = {
  setTimeout: (work, ms) => setTimeout(work, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** The wait of a timer ended because its cancellation signal fired. */
export class CancelledError extends Error {
  override name = "CancelledError";
}

export class PeriodicTimer {
  private handle: unknown = null;
  private held = false;
  private waiter: { resolve: (ticked: boolean) => void; reject: (error: Error) => void; off: () => void } | null = null;
  private disposed = false;

  constructor(private readonly clock: Clock, private readonly periodMs: number) {
    this.schedule();
  }

  /** True on a tick, false once the timer is disposed; rejects with CancelledError when `signal` fires. */
  waitForNextTick(signal: AbortSignal): Promise<boolean> {
    if (signal.aborted) return Promise.reject(new CancelledError());
    if (this.disposed) return Promise.resolve(false);
    if (this.held) {
      this.held = false;
      return Promise.resolve(true);
    }
    return new Promise<boolean>((resolve, reject) => {
      const onAbort = () => {
        this.waiter = null;
        reject(new CancelledError());
      };
      signal.addEventListener("abort", onAbort, { once: true });
      this.waiter = { resolve, reject, off: () => signal.removeEventListener("abort", onAbort) };
    });
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.clock.clearTimeout(this.handle);
    this.take()?.resolve(false);
  }

  private schedule(): void {
    this.handle = this.clock.setTimeout(() => {
      if (this.disposed) return;
      this.schedule();
      const waiter = this.take();
      if (waiter) waiter.resolve(true);
      else this.held = true;
    }, this.periodMs);
  }

  private take() {
    const waiter = this.waiter;
    this.waiter = null;
    waiter?.off();
    return waiter;
  }
}
