// How the workspace page reads a failure: the line the user reads, and the kind that decides whether a
// handler turns it into a line of its own or lets the page's fault line show it.
import { AgentError, type AgentErrorKind } from "./agent";
import * as T from "./texts";

/** A failure the page raises itself; its message is the line the user reads. */
export class PageError extends Error {}

export function messageOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text === "" ? T.UnknownFailureText : text;
}

/** Whether `error` is a failure of the host session or the shell of one of `kinds`. */
export function isKind(error: unknown, kinds: readonly AgentErrorKind[]): boolean {
  return error instanceof AgentError && kinds.includes(error.kind);
}
