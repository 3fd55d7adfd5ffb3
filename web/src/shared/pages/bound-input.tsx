// Inputs bound to a field of the page. The page's value reaches the element only when the page changed it
// since the last render, so a re-render never overwrites what the user typed and has not committed yet
// (fields bound on change), nor a caret in the middle of a field bound on every input.
import { Component, createRef, type PartialInputHTMLAttributes } from "preact";

export type BindEvent = "change" | "input";

type InputAttributes =
  Omit<PartialInputHTMLAttributes<HTMLInputElement>, "value" | "checked" | "onInput" | "onChange" | "role">;

/** The rule shared by both kinds: push the page's value only when it differs from what the element was last
 *  known to hold, the value the page pushed or the one the user delivered. */
abstract class Bound<V, P> extends Component<P> {
  protected readonly input = createRef<HTMLInputElement>();
  private shown: V | null = null;

  /** The user's value reached the page: a page value that later turns back (a sent text emptied before any
   *  render showed it) still differs from what the element holds, and is pushed. */
  protected delivered(value: V): V {
    this.shown = value;
    return value;
  }

  protected abstract value(): V;
  protected abstract show(element: HTMLInputElement, value: V): void;

  override componentDidMount(): void {
    this.sync();
  }

  override componentDidUpdate(): void {
    this.sync();
  }

  private sync(): void {
    const element = this.input.current;
    const value = this.value();
    if (element === null || this.shown === value) return;
    this.shown = value;
    this.show(element, value);
  }
}

export interface BoundInputProps extends InputAttributes {
  value: string;
  bind: BindEvent;
  /** Stores what the input delivers, unchanged. */
  onValue: (value: string) => void;
  /** Bound on change: hears what is typed before the field commits it, for what must follow the typing (a
   *  control that a valid value enables). */
  onTyped?: (value: string) => void;
}

export class BoundInput extends Bound<string, BoundInputProps> {
  protected value(): string {
    return this.props.value;
  }

  protected show(element: HTMLInputElement, value: string): void {
    if (element.value !== value) element.value = value;
  }

  override render() {
    const { value: _value, bind, onValue, onTyped, ...attributes } = this.props;
    const rest = attributes as object;
    const deliver = (ev: Event) => onValue(this.delivered((ev.currentTarget as HTMLInputElement).value));
    const typed = onTyped === undefined ? undefined
      : (ev: Event) => onTyped((ev.currentTarget as HTMLInputElement).value);
    return bind === "input"
      ? <input ref={this.input} {...rest} onInput={deliver} />
      : <input ref={this.input} {...rest} onChange={deliver} onInput={typed} />;
  }
}

export interface BoundCheckboxProps extends InputAttributes {
  checked: boolean;
  onValue: (checked: boolean) => void;
}

/** A check box bound on change. */
export class BoundCheckbox extends Bound<boolean, BoundCheckboxProps> {
  protected value(): boolean {
    return this.props.checked;
  }

  protected show(element: HTMLInputElement, checked: boolean): void {
    element.checked = checked;
  }

  override render() {
    const { checked: _checked, onValue, ...attributes } = this.props;
    const rest = attributes as object;
    return <input ref={this.input} type="checkbox" {...rest}
      onChange={(ev) => onValue(this.delivered((ev.currentTarget as HTMLInputElement).checked))} />;
  }
}
