// The workspace page with a device history of 1,000 entries, for the filter benchmark: a stand-in module
// answers the history at once, and the page reports each finished render to the benchmark.
import { render } from "preact";
import { Home, type HomeProps } from "../../web/src/shared/pages/home";
import { idleAgent } from "../../web/src/shared/pages/idle-agent";

const devices = Array.from({ length: 1000 }, (_, i) => ({
  id: String(100000000 + i * 7919).slice(0, 9), name: `${["Office", "Lab", "Kiosk", "Reception"][i % 4]} PC ${i}`,
  platform: "Linux", lastConnected: "2024-05-06T07:08:09Z", online: i % 3 !== 0, details: { user: `user${i}`,
    localAddresses: `10.0.${i >> 8}.${i & 255}`, macAddresses: "00:11:22:33:44:55", publicAddress: "198.51.100.7" },
  version: "1.0.0", backgroundService: true, updateStatus: null,
}));

const module = {
  init: () => undefined, sidebarState: () => true, sidebar: () => undefined,
  history: () => ({ kind: "history", devices }), dispose: () => undefined,
};

const bench = window as unknown as { rendered?: () => void; ready?: boolean };

class BenchHome extends Home {
  constructor(props: HomeProps) {
    super(props);
  }
  override componentDidUpdate(): void {
    super.componentDidUpdate();
    bench.rendered?.();
  }
}

render(<BenchHome Agent={idleAgent()} Environment={{ importScript: async () => module }} />,
  document.getElementById("velarn-app")!);
