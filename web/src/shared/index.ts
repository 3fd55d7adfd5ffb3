// The shared workspace components, bundled for the page.
export { VelarnIcon, IconNames } from "./velarn-icon";
export { DeviceDetailsView } from "./device-details-view";
export { WorkspaceNavigation } from "./workspace-navigation";
export * from "./script-contract";
export * from "./widget-constants";
