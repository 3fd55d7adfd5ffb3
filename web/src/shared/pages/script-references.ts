// The two references that join the workspace page and its script module: the page's reference to the
// imported module, and the module's reference to the page. Each can be released; a call made after that is
// refused, so a page that is gone never drives a module that a newer page owns, and the module never reaches
// a page that is gone.
import type { PageReference } from "../script-contract";

export type ScriptExports = Readonly<Record<string, unknown>>;

export const ModuleReleasedText = "The viewer of this page was released.";
export const MissingFunctionText = "The viewer has no function named ";
export const PageReleasedText = "The page was released.";
export const MissingCallbackText = "The page has no callback named ";

export class ScriptModule {
  private released = false;

  constructor(private readonly exports: ScriptExports) {}

  /** Calls one function of the module by name and waits for it; every failure is a rejection. */
  async invoke(name: string, ...args: unknown[]): Promise<unknown> {
    if (this.released) throw new Error(ModuleReleasedText);
    const fn = Object.hasOwn(this.exports, name) ? this.exports[name] : undefined;
    if (typeof fn !== "function") throw new Error(MissingFunctionText + name);
    return await (fn as (...a: unknown[]) => unknown)(...args);
  }

  release(): void {
    this.released = true;
  }
}

export type PageCallback = (...args: unknown[]) => void;

export class PageCallbackReference implements PageReference {
  private released = false;

  /** `dispatch` runs a callback on the page's own turn of the event loop. */
  constructor(
    private readonly callbacks: Readonly<Record<string, PageCallback>>,
    private readonly dispatch: (work: () => void) => Promise<void>,
  ) {}

  invokeMethodAsync(name: string, ...args: unknown[]): Promise<unknown> {
    if (this.released) return Promise.reject(new Error(PageReleasedText));
    if (!Object.hasOwn(this.callbacks, name)) return Promise.reject(new Error(MissingCallbackText + name));
    return this.dispatch(() => {
      if (!this.released) this.callbacks[name]!(...args);
    }).then(() => null);
  }

  release(): void {
    this.released = true;
  }
}
