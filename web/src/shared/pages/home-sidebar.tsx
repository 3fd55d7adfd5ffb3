// The sidebar of the workspace page: this device (the host in native mode, the page's own device in browser
// mode), the client link, the relay address, the error line and the version.
import { DevicePlatform, NotRegistered } from "../../generated/shared-constants";
import { EndedWithSessionText } from "../../script/texts";
import { VersionText } from "../../generated/version";
import { DeviceDetailsView } from "../device-details-view";
import { MenuButtonId, SidebarId } from "../script-contract";
import { IconClose, VelarnIcon } from "../velarn-icon";
import { MachineValue, MachineValueAttribute, OnValue } from "../widget-constants";
import { WorkspaceNavigation } from "../workspace-navigation";
import type { AgentState } from "./agent";
import { BoundInput } from "./bound-input";
import { focusNext } from "./focus-keeper";
import type { Home } from "./home";
import { ClearText } from "./native-handlers";
import * as S from "./styles";
import * as T from "./texts";

export const machineValue = { [MachineValueAttribute]: MachineValue } as const;
/** The hint attribute of values read aloud or copied by hand: never translated. */
const valueHint = { translate: false } as const;

export interface SectionProps {
  page: Home;
  agent: AgentState;
}

export function Sidebar({ page, agent }: SectionProps) {
  const browser = !page.native;
  const own = page.thisDevice;
  const hasDevice = page.native ? agent.canHost : own !== null && own.id !== null && own.id.length === 9;
  // Only a reply tells that the page's own device is not registered; before one, that is not known.
  const unknown = browser && own === null && !page.historyOk;
  // Beside the page, a complementary region; over it (the narrow layout), a modal panel: the page behind is
  // inert (home.tsx) and the keyboard stays inside. The element stays one and the same, so the focus in it
  // stays too. A sidebar that closes hands the focus back to the menu button that opened it.
  const modal = page.overlaid ? { "aria-modal": OnValue, "aria-label": T.MenuPanelLabel } as const : {};
  return (
    <div class={S.SidebarStyle} id={SidebarId} hidden={browser && !page.sidebarOpen}
      role={page.overlaid ? S.RoleDialog : S.RoleComplementary} {...modal}
      {...focusNext(MenuButtonId, S.ThisDeviceSummaryId)}>
      {browser
        ? <button type="button" class={S.SidebarCloseStyle} onClick={page.handle(() => page.closeSidebar())}>
            <span class={S.HiddenLabelStyle}>{T.HideMenuLabel}</span>
            <VelarnIcon Name={IconClose} />
          </button>
        : null}
      <p class={S.BrandStyle}>{T.BrandText}</p>
      {browser ? <WorkspaceNavigation CanManageBackups={page.props.CanManageBackups === true} /> : null}
      <details class={S.SectionStyle} open={page.native}>
        <summary id={S.ThisDeviceSummaryId}>{T.ThisDeviceSummary}</summary>
        <p class={S.HintStyle}>{T.ThisDeviceHint}</p>
        {hasDevice ? <ThisDevice page={page} agent={agent} /> : (
          <div class={S.FieldBlockStyle}>
            <span>{T.NoDeviceLabel}</span>
            <p>{page.native ? agent.description : unknown ? T.DeviceNotKnownText : T.NoDeviceText}</p>
            {browser && !unknown ? <p class={S.HintStyle}>{T.NoDeviceHint}</p> : null}
          </div>
        )}
      </details>
      {browser ? <ClientLink page={page} /> : null}
      <details class={S.SectionStyle} open={false}>
        <summary>{T.RelaySummary}</summary>
        <p class={S.HintStyle}>{T.RelayHint}</p>
        <label>
          {T.RelayLabel}
          <BoundInput type="url" id={S.RelayFieldId} {...machineValue} {...S.MachineHints} value={page.server}
            bind="change"
            disabled={agent.connectionEnabled || page.viewerActive}
            onValue={page.bind((v) => { page.server = v; })} />
        </label>
      </details>
      <p class={S.ErrorLineStyle} role={S.RoleAlert}>
        {page.hostError}{T.SeparatorText}{agent.error}
        {/* The line of an earlier action goes with the next one, or at once when dismissed. */}
        {page.hostError !== ClearText
          ? <button type="button" class={S.SecondaryButton} {...focusNext(S.ThisDeviceSummaryId)}
              onClick={page.handle(() => { page.hostError = ClearText; })}>
              {T.DismissText}
            </button>
          : null}
      </p>
      <p class={S.VersionStyle}>
        {T.VersionLabel}{" "}<span {...machineValue}>{T.VersionPrefix + VersionText}</span>
      </p>
    </div>
  );
}

function ThisDevice({ page, agent }: SectionProps) {
  const own = page.thisDevice;
  const native = page.native;
  return (
    <div>
      <label class={S.FieldBlockStyle}>
        <span>{T.HostNameLabel}</span>
        {native
          ? <BoundInput id={S.HostNameFieldId} {...S.NameHints} value={page.hostName} bind="change"
              disabled={agent.connected}
              onValue={page.bind((v) => { page.hostName = v; })} />
          : <strong>{own?.name}</strong>}
      </label>
      <p class={S.PlatformLineStyle} title={T.PlatformHint} {...machineValue}>
        {native ? DevicePlatform : own?.platform}
      </p>
      <details class={S.CollapsibleStyle} open={false}>
        <summary>{T.DetailsSummary}</summary>
        {native
          ? <DeviceDetailsView Details={agent.details} Name={page.hostName} />
          : <DeviceDetailsView Details={own?.details ?? null} Name={own?.name ?? ""} />}
      </details>
      <div class={S.FieldBlockStyle}>
        <span>{T.DeviceNumberLabel}</span>
        <strong {...valueHint} {...machineValue}>{native ? agent.deviceId ?? NotRegistered : own?.id}</strong>
      </div>
      <div class={S.FieldBlockStyle}>
        <span>{T.PasswordLabel}</span>
        <strong {...valueHint} class={S.SecretStyle} {...machineValue}>
          {native ? agent.secret ?? NotRegistered : own?.secret ?? NotRegistered}
        </strong>
      </div>
      {native ? <HostControls page={page} agent={agent} /> : <OwnDeviceState page={page} />}
    </div>
  );
}

/** Native mode: the fixed password, the connection and the host's actions. */
function HostControls({ page, agent }: SectionProps) {
  const waiting = agent.requester !== null;
  return (
    <div>
      <details class={S.CollapsibleStyle} open={false}>
        <summary>{agent.fixedPassword ? T.PasswordSetText : T.NoPasswordText}</summary>
        <p class={S.HintStyle}>{T.FixedPasswordHint}</p>
        <label>
          {T.FixedPasswordLabel}
          {/* Bound on change; what is typed enables the save button at once (see Home.fixedPasswordTyped). */}
          <BoundInput type="password" id={S.FixedPasswordFieldId} {...S.PasswordHints} value={page.fixedPassword}
            bind="change" aria-describedby={S.FixedPasswordRuleId} disabled={agent.sharing || waiting}
            onTyped={page.bind((v) => { page.fixedPasswordTyped = v; })}
            onValue={page.bind((v) => { page.fixedPassword = page.fixedPasswordTyped = v; })} />
        </label>
        <p class={S.HintStyle} id={S.FixedPasswordRuleId}>{T.FixedPasswordRule}</p>
        <div class={S.ActionRowStyle}>
          <button type="button" class={S.SecondaryButton} id={S.SavePasswordButtonId}
            onClick={page.handle(() => page.SavePassword())} {...focusNext(S.FixedPasswordFieldId)}
            disabled={!agent.connected || agent.sharing || waiting || page.fixedPasswordTyped.length < 12}>
            {T.SavePasswordText}
          </button>
          <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.ClearPassword())}
            {...focusNext(S.FixedPasswordFieldId)} disabled={!agent.fixedPassword || agent.sharing || waiting}>
            {T.ClearPasswordText}
          </button>
        </div>
        <p role={S.RoleStatus}>{agent.passwordStatus}</p>
      </details>
      <p class={S.StateBlockStyle} role={S.RoleStatus}>
        <span class={S.IndicatorStyle + (agent.connected ? S.OnlineStyle : "")} />
        {agent.status}
      </p>
      {page.hostFilesCut && !agent.sharing
        ? <p role={S.RoleStatus}>{T.FilesLinePrefix}{EndedWithSessionText}</p>
        : null}
      <div class={S.ActionRowStyle}>
        <button type="button" class={S.PrimaryButton} id={S.RegisterButtonId}
          onClick={page.handle(() => page.Register())} {...focusNext(S.DisconnectButtonId)}
          disabled={page.hostBusy || agent.connectionEnabled || !page.scriptReady}>
          {T.RegisterText}
        </button>
        <button type="button" class={S.SecondaryButton} id={S.DisconnectButtonId}
          onClick={page.handle(() => page.Disconnect())} {...focusNext(S.RegisterButtonId)}
          disabled={!agent.connectionEnabled}>
          {T.DisconnectText}
        </button>
      </div>
      {agent.sharing
        ? <button type="button" class={S.HostStopButton} onClick={page.handle(() => page.StopHost())}>{T.StopText}</button>
        : null}
      <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.OpenLocalDeviceWeb())}
        disabled={!agent.connected || agent.deviceId === null || agent.deviceId === NotRegistered || page.hostBusy}>
        {T.OpenDevicePageText}
      </button>
    </div>
  );
}

/** Browser mode: whether the relay sees the page's own device, as the last history reply told. */
function OwnDeviceState({ page }: { page: Home }) {
  const online = page.thisDevice?.online === true;
  return (
    <div>
      <p class={S.StateBlockStyle} role={S.RoleStatus}>
        <span class={S.IndicatorStyle + (page.historyOk && online ? S.OnlineStyle : "")} />
        {page.historyOk ? (online ? T.OnlineText : T.OfflineStateText) : T.UnknownStateText}
      </p>
      <p class={S.HintStyle}>{T.StateHint}</p>
      <p>{online ? T.DeviceOnlineLine : T.DeviceOfflineLine}</p>
    </div>
  );
}

/** Browser mode: the copy of the client link and its outcome line. */
function ClientLink({ page }: { page: Home }) {
  return (
    <section class={S.SectionStyle}>
      <p class={S.HintStyle}>{T.ClientLinkHeading}</p>
      <div class={S.ActionRowStyle}>
        <span>{T.ClientLinkHint}</span>
        <button type="button" class={S.SecondaryButton} disabled={!page.scriptReady}
          onClick={page.handle(() => page.CopyClientLink())}>
          {T.CopyLinkText}
        </button>
      </div>
      <p class={S.HintStyle}>{T.ClientLinkNote}</p>
      <p role={S.RoleStatus}>{page.copyLinkResult}</p>
    </section>
  );
}
