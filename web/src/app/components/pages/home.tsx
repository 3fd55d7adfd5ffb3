// The application page: the workspace page in native mode, with the relay to start with, this machine's name
// and the shell's six callbacks. After its first render it makes sure that the status item exists.
import { useContext, useEffect } from "preact/hooks";
import { Home as Workspace } from "../../../shared/pages";
import { ServicesContext } from "../services";

export function Home() {
  const services = useContext(ServicesContext);
  useEffect(() => {
    if (services === null) return;
    // A failure here only means no status item; the window's creation or the next page tries again.
    services.shell.ready().catch(() => undefined);
    // The host offers itself at the start, unless the page has asked for that already.
    const { agent, shell } = services;
    if (agent.state.canHost && !agent.state.connectionEnabled && !agent.connectRequested) {
      agent.connect(shell.initialServer, shell.machineName).catch(() => undefined);
    }
  }, []);
  if (services === null) return null;
  const { agent, shell } = services;
  return (
    <Workspace
      NativeApp
      InitialServer={shell.initialServer}
      MachineName={shell.machineName}
      LoadSavedLogin={(relay) => shell.loadSavedLogin(relay)}
      SaveLogin={(relay, credentials) => shell.saveLogin(relay, credentials)}
      SendHostFile={() => shell.sendHostFile()}
      ReceiveHostFile={(offer) => shell.receiveHostFile(offer)}
      OpenReceivedFile={(path) => shell.openReceivedFile(path)}
      OpenDevicePanel={(link) => shell.openDevicePanel(link)}
      Agent={agent}
    />
  );
}
