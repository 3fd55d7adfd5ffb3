// The application's services for its pages: the host session and the shell over the bridge.
import { createContext } from "preact";
import type { NativeAgent, NativeShell } from "../bridge/native-agent";

export interface AppServices {
  agent: NativeAgent;
  shell: NativeShell;
}

export const ServicesContext = createContext<AppServices | null>(null);
