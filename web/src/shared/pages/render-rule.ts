// When the workspace page renders. A handler started by a control renders once it first waits and again
// when its task ends; requests made meanwhile coalesce into one render on a later turn of the event loop, so
// a handler that never really waits renders once. A failed handler is reported (shown by the page), never
// left as an unhandled rejection. After the page is removed nothing renders any more.

export type Post = (work: () => void) => void;

/** A later turn of the page's event loop. */
export const nextTurn: Post = (work) => {
  setTimeout(work, 0);
};

export class RenderRule {
  private scheduled = false;
  private stopped = false;
  private waiters: (() => void)[] = [];

  constructor(
    private readonly render: () => void,
    private readonly report: (error: unknown) => void,
    private readonly post: Post = nextTurn,
  ) {}

  /** Asks for a render; several requests before it happens make one. */
  request(): void {
    if (this.stopped || this.scheduled) return;
    this.scheduled = true;
    this.post(() => this.flush());
  }

  /** Asks for a render and resolves once it has been made (at once when the page is gone). */
  rendered(): Promise<void> {
    if (this.stopped) return Promise.resolve();
    this.request();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  /** Wraps an event handler of a control with the render rule. */
  handler<A extends unknown[]>(action: (...args: A) => unknown): (...args: A) => void {
    return (...args: A) => this.run(() => action(...args));
  }

  /** Runs a handler's body now: a render at its first wait, another when its task ends. */
  run(action: () => unknown): void {
    let task: unknown;
    try {
      task = action();
    } catch (error) {
      this.report(error);
    }
    this.request();
    if (task instanceof Promise) {
      task.then(() => this.request(), (error: unknown) => {
        this.report(error);
        this.request();
      });
    }
  }

  /** Runs work on the page's own turn (never inside the caller's) and resolves with its result. */
  invoke<T>(work: () => T | Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      queueMicrotask(() => {
        try {
          resolve(work());
        } catch (error) {
          reject(error);
        }
      });
    });
  }

  /** The page is gone: no render any more; whoever waits for one goes on. */
  stop(): void {
    this.stopped = true;
    for (const wake of this.waiters.splice(0)) wake();
  }

  private flush(): void {
    this.scheduled = false;
    const waiters = this.waiters;
    this.waiters = [];
    if (!this.stopped) this.render();
    for (const wake of waiters) wake();
  }
}
