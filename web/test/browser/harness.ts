// The harness page as the browser tests drive it (harness.html): the module it imported, the page reference it
// handed over and every callback the module made on it.
import type { BrowserContext, Page } from "playwright-core";

export interface HarnessCall {
  name: string;
  args: unknown[];
}

export interface HarnessWindow {
  harness: { script: Record<string, (...a: unknown[]) => unknown>; page: unknown; calls: HarnessCall[] };
  harnessReady?: boolean;
  pwned?: unknown;
}

export type Outcome = { ok: true; value: unknown } | { ok: false; error: string };

/** Opens the harness page at `url` and waits until it has imported the module. */
export async function openHarness(context: BrowserContext, url: string): Promise<Page> {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => (window as unknown as HarnessWindow).harnessReady === true);
  return page;
}

/** Calls one function of the module in the page; a rejection comes back as its message. */
export function callScript(page: Page, name: string, ...args: unknown[]): Promise<Outcome> {
  return page.evaluate(async ([name, args]) => {
    const { script } = (window as unknown as HarnessWindow).harness;
    try {
      return { ok: true as const, value: await script[name as string]!(...(args as unknown[])) };
    } catch (error) {
      return { ok: false as const, error: (error as Error).message };
    }
  }, [name, args] as const);
}

/** Waits until the newest call of the page callback `name` satisfies `match` (an expression on its arguments,
 * `args`); its arguments. */
export async function untilCallback(page: Page, name: string, match: string, what: string,
  timeout = 20000): Promise<unknown[]> {
  try {
    const handle = await page.waitForFunction(([name, match]) => {
      const calls = (window as unknown as HarnessWindow).harness.calls.filter((c) => c.name === name);
      const args = calls[calls.length - 1]?.args;
      return args !== undefined && (new Function("args", `return (${match});`))(args) ? args : null;
    }, [name, match] as const, { timeout });
    return (await handle.jsonValue()) as unknown[];
  } catch (error) {
    const calls = await page.evaluate((n) => (window as unknown as HarnessWindow).harness.calls
      .filter((c) => c.name === n).slice(-3), name);
    throw new Error(`${what}: ${(error as Error).message}; last calls: ${JSON.stringify(calls)}`);
  }
}

/** Wakes whoever waits on something that a test double records, whenever it records something. */
export class Changes {
  private readonly wakers = new Set<() => void>();

  notify(): void {
    for (const wake of [...this.wakers]) wake();
  }

  /** Resolves when `condition` holds, re-checked at every notify; bounded by a deadline. */
  async until(condition: () => boolean, what: string, deadlineMs: number): Promise<void> {
    if (condition()) return;
    await new Promise<void>((resolve, reject) => {
      const done = (error?: Error) => {
        clearTimeout(timer);
        this.wakers.delete(wake);
        if (error) reject(error);
        else resolve();
      };
      const wake = () => { if (condition()) done(); };
      const timer = setTimeout(() => done(new Error(`timed out waiting for ${what}`)), deadlineMs);
      this.wakers.add(wake);
    });
  }
}
