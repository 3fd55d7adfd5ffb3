// Inputs bound to a field of the page. The page's value reaches the element only when the page changed it
// since the last render, so a re-render never overwrites what the user typed and has not committed yet
// (fields bound on change), nor a caret in the middle of a field bound on every input.
import { Component, createRef, type PartialInputHTMLAttributes } from "preact";

export type BindEvent = "change" | "input";

type InputAttributes =
  Omit<PartialInputHTMLAttributes<HTMLInputElement>, "value" | "checked" | "onInput" | "onChange" | "role">;

export interface BoundInputProps extends InputAttributes {
  value: string;
  bind: BindEvent;
  /** Stores what the input delivers, unchanged. */
  onValue: (value: string) => void;
}

export class BoundInput extends Component<BoundInputProps> {
  private readonly input = createRef<HTMLInputElement>();
  private shown: string | null = null;

  override componentDidMount(): void {
    this.sync();
  }

  override componentDidUpdate(): void {
    this.sync();
  }

  override render() {
    const { value: _value, bind, onValue, ...attributes } = this.props;
    const rest = attributes as object;
    const deliver = (ev: Event) => onValue((ev.currentTarget as HTMLInputElement).value);
    return bind === "input"
      ? <input ref={this.input} {...rest} onInput={deliver} />
      : <input ref={this.input} {...rest} onChange={deliver} />;
  }

  private sync(): void {
    const element = this.input.current;
    if (element === null || this.shown === this.props.value) return;
    this.shown = this.props.value;
    if (element.value !== this.props.value) element.value = this.props.value;
  }
}

export interface BoundCheckboxProps extends InputAttributes {
  checked: boolean;
  onValue: (checked: boolean) => void;
}

/** A check box bound on change, with the same rule as BoundInput. */
export class BoundCheckbox extends Component<BoundCheckboxProps> {
  private readonly input = createRef<HTMLInputElement>();
  private shown: boolean | null = null;

  override componentDidMount(): void {
    this.sync();
  }

  override componentDidUpdate(): void {
    this.sync();
  }

  override render() {
    const { checked: _checked, onValue, ...attributes } = this.props;
    const rest = attributes as object;
    return <input ref={this.input} type="checkbox" {...rest}
      onChange={(ev) => onValue((ev.currentTarget as HTMLInputElement).checked)} />;
  }

  private sync(): void {
    const element = this.input.current;
    if (element === null || this.shown === this.props.checked) return;
    this.shown = this.props.checked;
    element.checked = this.props.checked;
  }
}
