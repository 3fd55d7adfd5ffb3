// The application page: the workspace page in native mode, with the relay to start with, this machine's name,
// the shell's six callbacks, the shell's failures that no call waits for (for the page's fault line) and the
// downloads it saved (for the viewer's transfer line). After
// its first render it makes sure that the status item exists; the workspace page's own first render registers
// the host.
import { useContext, useEffect } from "preact/hooks";
import { Home as Workspace } from "../../../shared/pages";
import { ServicesContext } from "../services";

export function Home() {
  const services = useContext(ServicesContext);
  useEffect(() => {
    if (services === null) return;
    // A failure here only means no status item; the window's creation or the next page tries again.
    services.shell.ready().catch(() => undefined);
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
      ShellFaults={(show) => shell.onFault(show)}
      ShellDownloads={(saved) => shell.onDownloaded(saved)}
      Agent={agent}
    />
  );
}
