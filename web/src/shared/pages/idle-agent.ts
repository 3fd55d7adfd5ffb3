// The host session as a plain browser has it: never connected and unable to host. Every operation refuses,
// so nothing on a served page can ever answer a join request or share this computer.
import { AgentError, type Agent, type AgentState } from "./agent";
import { IdleDescriptionText, IdleStatusText } from "./texts";

const idleState: AgentState = Object.freeze({
  canHost: false,
  canControl: false,
  description: IdleDescriptionText,
  connectionEnabled: false,
  connected: false,
  status: IdleStatusText,
  error: null,
  deviceId: null,
  secret: null,
  requester: null,
  requestId: null,
  requestedControl: false,
  passwordStatus: "",
  fixedPassword: false,
  sharing: false,
  details: null,
  files: null,
});

function refuse(): Promise<never> {
  return Promise.reject(new AgentError("NotSupported", IdleDescriptionText));
}

export function idleAgent(): Agent {
  return {
    state: idleState,
    subscribe: () => () => undefined,
    connect: refuse,
    disconnect: refuse,
    decide: refuse,
    end: refuse,
    setPassword: refuse,
    webDeviceLink: refuse,
    cancelFile: refuse,
    signIn: refuse,
    signOut: refuse,
  };
}
