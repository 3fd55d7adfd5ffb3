// The workspace page for its two hosts: the browser entry and the application's page.
export { Home, PollPeriodMs } from "./home";
export type { HomeProps, PageEnvironment } from "./props";
export { idleAgent } from "./idle-agent";
export { AgentError } from "./agent";
export type { Agent, AgentErrorKind, AgentState, HostTransferState, LoginCredentials } from "./agent";
