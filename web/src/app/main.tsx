// The application's page: it finds its way to the program (the web view's channel, or in tests the
// loopback bridge named in the address's fragment), asks for what it starts with and renders the router.
import { render } from "preact";
import { BridgeClient } from "./bridge/bridge-client";
import { NativeAgent, NativeShell, welcome } from "./bridge/native-agent";
import { socketTransport, webViewTransport, type BridgeTransport } from "./bridge/transport";
import { Routes } from "./components/routes";
import { ServicesContext } from "./components/services";

export const NoBridgeText = "This page runs inside the Velarn application only.";
export const StartFailedText = "Velarn could not start its page: ";

function transport(): BridgeTransport | null {
  const viaWebView = webViewTransport();
  if (viaWebView !== null) return viaWebView;
  // The loopback bridge of the tests: the page was opened with its secret in the fragment, which is never
  // sent to a server; it is taken out of the address at once.
  const secret = new URLSearchParams(window.location.hash.slice(1)).get("bridge");
  if (secret === null || window.location.protocol !== "http:") return null;
  history.replaceState(null, "", window.location.pathname + window.location.search);
  return socketTransport(`ws://${window.location.host}/bridge?secret=${encodeURIComponent(secret)}`);
}

function fail(root: HTMLElement, text: string): void {
  const message = document.createElement("p");
  message.setAttribute("role", "alert");
  message.textContent = text;
  root.replaceChildren(message);
}

async function start(root: HTMLElement): Promise<void> {
  const channel = transport();
  if (channel === null) {
    fail(root, NoBridgeText);
    return;
  }
  const bridge = new BridgeClient(channel);
  const first = await welcome(bridge);
  const services = { agent: new NativeAgent(bridge, first), shell: new NativeShell(bridge, first.machineName,
    first.initialServer) };
  render(
    <ServicesContext.Provider value={services}>
      <Routes />
    </ServicesContext.Provider>,
    root,
  );
}

const root = document.getElementById("app");
if (root !== null && window === window.top) {
  start(root).catch((error: Error) => fail(root, StartFailedText + error.message));
}
