// The navigation bar of the browser mode: three fixed links, a fourth for users who may manage backups,
// and the link of the current page marked.
import { Fragment } from "preact";
import { IconAccount, IconBackups, IconDevices, IconWorkspace, VelarnIcon } from "./velarn-icon";
import { ActiveLinkStyle, CurrentPageValue, NavigationLabel, NavigationStyle } from "./widget-constants";

export const WorkspacePath = "/";
export const DevicesPath = "/devices";
export const AccountPath = "/account";
export const BackupsPath = "/backups";

const links = [
  { path: WorkspacePath, icon: IconWorkspace, label: "Workspace" },
  { path: DevicesPath, icon: IconDevices, label: "Devices" },
  { path: AccountPath, icon: IconAccount, label: "Account" },
] as const;
const backupsLink = { path: BackupsPath, icon: IconBackups, label: "Backups" } as const;

export interface WorkspaceNavigationProps {
  CurrentPath?: string | null;
  CanManageBackups?: boolean;
}

export function WorkspaceNavigation({ CurrentPath = WorkspacePath, CanManageBackups = false }: WorkspaceNavigationProps) {
  const shown = CanManageBackups ? [...links, backupsLink] : [...links];
  return (
    <nav class={NavigationStyle} aria-label={NavigationLabel}>
      {shown.map((link, i) => {
        const active = CurrentPath === link.path;
        return (
          <Fragment key={link.path}>
            <a href={link.path} class={active ? ActiveLinkStyle : ""} aria-current={active ? CurrentPageValue : undefined}>
              <VelarnIcon Name={link.icon} />
              {link.label}
            </a>
            {i < 2 ? <span class="nav-separator" aria-hidden="true" /> : null}
          </Fragment>
        );
      })}
    </nav>
  );
}
