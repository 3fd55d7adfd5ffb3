// The workspace page as a relay serves it to a plain browser: browser mode, with the idle stand-in for the
// host session, so nothing on a served page can host or answer a join request.
import { render } from "preact";
import { Home } from "../shared/pages/home";
import { idleAgent } from "../shared/pages/idle-agent";

export const RootId = "velarn-app";

render(<Home Agent={idleAgent()} />, document.getElementById(RootId)!);
