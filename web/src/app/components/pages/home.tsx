// The application page: the workspace page in native mode with the relay to start with and the shell's
// callbacks. After its first render it makes sure that the status item exists.
import { useContext, useEffect } from "preact/hooks";
import { ServicesContext } from "../services";
import { Home as Workspace } from "./workspace-stand-in";

export function Home() {
  const services = useContext(ServicesContext);
  useEffect(() => {
    // A failure here only means no status item; the window's creation or the next page tries again.
    services?.shell.ready().catch(() => undefined);
  }, []);
  if (services === null) return null;
  return <Workspace agent={services.agent} shell={services.shell} />;
}
