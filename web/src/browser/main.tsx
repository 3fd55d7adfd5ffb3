// The workspace page as a relay serves it to a plain browser: browser mode, with the idle stand-in for the
// host session, so nothing on a served page can host or answer a join request.
import { render } from "preact";
import { Home, idleAgent } from "../shared/pages";

export const RootId = "velarn-app";

render(<Home Agent={idleAgent()} />, document.getElementById(RootId)!);
