// Stands in for the workspace page until it is part of the tree: the host's own number and status, and the
// host's registration at the first render, as the workspace page does in native mode.
import { useEffect, useState } from "preact/hooks";
import type { Agent, Shell } from "../../../shared/pages/agent";

export function Home({ agent, shell }: { agent: Agent; shell: Shell }) {
  const [state, setState] = useState(agent.state);
  const [error, setError] = useState("");
  useEffect(() => {
    const unsubscribe = agent.subscribe(() => setState(agent.state));
    if (agent.state.canHost && !agent.state.connectionEnabled) {
      agent.connect(shell.initialServer, shell.machineName).catch((e: Error) => setError(e.message));
    }
    return unsubscribe;
  }, []);
  return (
    <main>
      <h1 tabIndex={-1}>Velarn</h1>
      <p id="host-status">{state.status}</p>
      <p id="host-device">{state.deviceId ?? ""}</p>
      <p id="host-secret">{state.secret ?? ""}</p>
      <p id="host-error">{error || (state.error ?? "")}</p>
    </main>
  );
}
