// Keeps the keyboard focus on the page when the control that holds it disappears (removed, hidden, disabled,
// made inert): the focus goes to what takes the control's place or to the heading of its section, never to
// the document's body, where a keyboard or screen reader user would have to start again from the top.
// Elements name those places in their focus-next attribute (identifiers, first choice first); an element's
// own places come before those of the sections around it. The page asks after each of its renders.

export const FocusNextAttribute = "data-focus-next";

/** The attribute that names where the focus goes when this element (or one inside it) disappears. */
export function focusNext(...ids: string[]): Record<string, string> {
  return { [FocusNextAttribute]: ids.join(" ") };
}

/** Whether `element` can hold the focus as the page stands: in the document, enabled, and in no hidden, inert
 *  or closed part of it. Read from the document alone, so it holds before the browser lays the page out. */
export function available(element: Element): boolean {
  if (!element.isConnected || (element as HTMLButtonElement).disabled === true) return false;
  for (let e: Element | null = element; e !== null; e = e.parentElement) {
    if ((e as HTMLElement).hidden === true || e.hasAttribute("inert")) return false;
    const parent = e.parentElement;
    // A closed section shows its summary only.
    if (parent?.tagName === "DETAILS" && !(parent as HTMLDetailsElement).open && e.tagName !== "SUMMARY") {
      return false;
    }
    // A disabled field set disables what it holds.
    if (e !== element && e.tagName === "FIELDSET" && (e as HTMLFieldSetElement).disabled) return false;
  }
  return true;
}

function placesOf(element: Element): string[] {
  const places: string[] = [];
  for (let e: Element | null = element; e !== null; e = e.parentElement) {
    const ids = e.getAttribute(FocusNextAttribute);
    if (ids) places.push(...ids.split(" ").filter((id) => id !== ""));
  }
  return places;
}

export class FocusKeeper {
  /** The element that took the focus last, with the places its focus goes to when it disappears. */
  private last: { element: Element; places: string[] } | null = null;
  /** A control disabled under the focus, which went to a heading (no control took its place): when it is
   *  enabled again (a device row once the list is refreshed) while the focus still waits there, it goes back. */
  private parked: { element: Element; at: Element } | null = null;

  constructor(private readonly doc: Document, private readonly fallback: () => void) {}

  /** Follows the focus from now on; returns the end of it. */
  follow(): () => void {
    const into = (ev: Event) => {
      const target = ev.target as Element | null;
      if (target !== null && target !== this.doc.body && typeof target.getAttribute === "function") {
        this.last = { element: target, places: placesOf(target) };
      }
    };
    // Focus the user moved to nothing (a click beside every control, another window) is theirs: left alone.
    // A browser also tells of the focus leaving an element that is being removed, while it is still in the
    // document: whether it is still there is asked once the page's work of this turn is done.
    const away = (ev: Event) => {
      const related = (ev as FocusEvent).relatedTarget;
      const target = ev.target;
      if (related !== null) return;
      queueMicrotask(() => {
        if (this.last?.element === target && available(this.last.element)) this.last = null;
      });
    };
    this.doc.addEventListener("focusin", into);
    this.doc.addEventListener("focusout", away);
    return () => {
      this.doc.removeEventListener("focusin", into);
      this.doc.removeEventListener("focusout", away);
    };
  }

  /** The element that holds the focus now, when it is one of the page's (for a dialog to hand it back later). */
  current(): Element | null {
    const active = this.doc.activeElement;
    return active !== null && active !== this.doc.body ? active : null;
  }

  /** Puts the focus on `element` when it can take it; whether it did. */
  place(element: Element | null): boolean {
    if (element === null || !available(element)) return false;
    (element as HTMLElement).focus();
    return this.doc.activeElement === element;
  }

  /** After a render: a focus lost with its control goes to the control's place. */
  keep(): void {
    const parked = this.parked;
    if (parked !== null) {
      this.parked = null;
      if (this.doc.activeElement === parked.at) {
        if (this.place(parked.element)) return;
        this.parked = parked;
      }
    }
    const last = this.last;
    if (last === null) return;
    const active = this.doc.activeElement;
    if (active !== null && active !== this.doc.body && active !== last.element) return;
    if (available(last.element)) return;
    this.last = null;
    const placed = last.places.map((id) => this.doc.getElementById(id)).find((e) => this.place(e)) ?? null;
    if (placed === null) this.fallback();
    // Only a control disabled for a while, still in its place, is waited for.
    const at = this.current();
    const disabled = last.element.isConnected && (last.element as HTMLButtonElement).disabled === true;
    if (disabled && at !== null && at.getAttribute("tabindex") === "-1") this.parked = { element: last.element, at };
  }
}

const Focusable = "a[href], button, input, select, textarea, summary, [tabindex]";

/** The elements in `container` that Tab stops at, in document order. */
export function tabStops(container: Element): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(Focusable)].filter((e) => e.tabIndex >= 0 && available(e) &&
    (typeof e.getClientRects !== "function" || e.getClientRects().length > 0));
}

/** Keeps Tab and Shift+Tab inside `panel`: past its last stop to its first, before its first to its last, and
 *  from anywhere outside it into it. */
export function trapTab(ev: KeyboardEvent, panel: Element): void {
  if (ev.key !== "Tab" || ev.defaultPrevented || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const stops = tabStops(panel);
  if (stops.length === 0) return;
  const first = stops[0]!;
  const last = stops[stops.length - 1]!;
  const active = panel.ownerDocument.activeElement;
  const inside = active !== null && panel.contains(active);
  if (!inside || active === (ev.shiftKey ? first : last)) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  }
}
