// The device list: its header and outcome lines, the search and filter, and one entry per visible device.
// Entries re-render only when their device or their state changes, so a keystroke in the search field costs
// the entries that appear or disappear, not the whole list.
import { Component } from "preact";
import { VersionText } from "../../generated/version";
import type { DeviceInfo } from "../message";
import { DeviceDetailsView } from "../device-details-view";
import { IconJoin, IconSearch, VelarnIcon } from "../velarn-icon";
import { LabelAttribute, OffValue, OnValue, PlaceholderText } from "../widget-constants";
import { BoundInput } from "./bound-input";
import { deviceKeys, formatLastSeen } from "./devices";
import { focusNext } from "./focus-keeper";
import { machineValue, type SectionProps } from "./home-sidebar";
import * as S from "./styles";
import * as T from "./texts";

const filters = [
  [T.FilterAll, T.FilterAllText],
  [T.FilterOnline, T.FilterOnlineText],
  [T.FilterOffline, T.FilterOfflineText],
] as const;

export function DeviceListSection({ page, agent }: SectionProps) {
  const signedOut = page.native && page.operatorToken === null;
  const { PasswordResult, UpdateResult } = page.props;
  return (
    <section class={S.DeviceListStyle} aria-labelledby={S.DevicesHeadingId} {...focusNext(S.DevicesHeadingId)}>
      <div class={S.DeviceListHeaderStyle}>
        <h2 id={S.DevicesHeadingId} tabIndex={-1}>
          {T.DevicesHeading}{" "}<span class={S.CountStyle}>{page.deviceList.length}</span>
        </h2>
        <button type="button" class={S.SecondaryButton} disabled={page.refreshing || !page.scriptReady || signedOut}
          onClick={page.handle(() => page.RefreshHistory())}>
          {page.refreshing ? T.RefreshingText : T.RefreshText}
        </button>
      </div>
      <p class={S.HintStyle}>{T.DevicesHint}</p>
      <p class={S.HintStyle}>{T.DevicesNote}</p>
      <p class={S.ErrorLineStyle} role={S.RoleAlert}>{page.historyError}</p>
      {PasswordResult !== undefined && PasswordResult !== null
        ? <p role={S.RoleStatus}>
            {PasswordResult === T.PasswordChangedCode ? T.PasswordChangedText
              : PasswordResult === T.PasswordFailedCode ? T.PasswordFailedText : T.PasswordUnknownText}
          </p>
        : null}
      {UpdateResult !== undefined && UpdateResult !== null
        ? <p role={S.RoleStatus}>{UpdateResult === T.UpdateRequestedCode ? T.UpdateRequestedText : T.UpdateFailedText}</p>
        : null}
      <div class={S.DeviceToolbarStyle}>
        <label class={S.SearchBoxStyle}>
          <span class={S.HiddenLabelStyle}>{T.SearchHint}</span>
          <VelarnIcon Name={IconSearch} />
          <BoundInput type={IconSearch} id={S.SearchFieldId} {...{ [LabelAttribute]: T.SearchLabel }} {...S.MachineHints}
            value={page.search} bind="input" onValue={page.bind((v) => { page.search = v; })} />
        </label>
        <div class={S.FilterGroupStyle} role={S.RoleGroup} {...{ [LabelAttribute]: T.FilterLabel }}>
          {filters.map(([value, text], i) => [
            i > 0 ? <span class={S.HiddenLabelStyle}>{T.SeparatorText}</span> : null,
            <button type="button" class={S.SecondaryButton} aria-pressed={page.filter === value ? OnValue : OffValue}
              disabled={value !== T.FilterAll && !page.historyOk} onClick={page.handle(() => page.setFilter(value))}>
              {text}
            </button>,
          ])}
        </div>
      </div>
      <DeviceListBody page={page} agent={agent} />
    </section>
  );
}

function DeviceListBody({ page, agent }: SectionProps) {
  const empty = page.deviceList.length === 0;
  if (page.refreshing && empty) return <p class={S.EmptyStyle}>{T.LoadingText}</p>;
  if (empty) {
    const signedOut = page.native && page.operatorToken === null;
    // The empty list's texts tell of a list that was loaded; a list that failed to load has its error line.
    if (!signedOut && !page.historyOk) return null;
    return (
      <div class={S.EmptyStyle}>
        <p class={S.HintStyle}>{T.EmptyHint}</p>
        <p>{signedOut ? T.SignInFirstText : T.NoDevicesText}</p>
        <p class={S.HintStyle}>{T.EmptyNote}</p>
      </div>
    );
  }
  const visible = page.VisibleDevices;
  if (visible.length === 0) {
    return (
      <div class={S.EmptyStyle}>
        <VelarnIcon Name={IconSearch} />
        <p>{T.NoMatchHeading}</p>
        <p class={S.HintStyle}>{T.NoMatchHint}</p>
        <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.resetSearch())}>{T.ResetText}</button>
      </div>
    );
  }
  const keys = deviceKeys(page.deviceList);
  const disabled = page.viewerActive || page.hostBusy || agent.sharing || page.refreshing || !page.historyOk;
  const manage = !page.native && page.props.CanManageBackups === true;
  return (
    <ul class={S.ListStyle}>
      {visible.map((d) => <DeviceEntry key={keys.get(d)} device={d} disabled={disabled} historyOk={page.historyOk}
        manage={manage} onTry={page.tryDevice} />)}
    </ul>
  );
}

interface EntryProps {
  device: DeviceInfo;
  disabled: boolean;
  historyOk: boolean;
  manage: boolean;
  onTry: (device: DeviceInfo) => void;
}

class DeviceEntry extends Component<EntryProps> {
  override shouldComponentUpdate(next: EntryProps): boolean {
    const p = this.props;
    return p.device !== next.device || p.disabled !== next.disabled || p.historyOk !== next.historyOk ||
      p.manage !== next.manage || p.onTry !== next.onTry;
  }

  override render({ device: d, disabled, historyOk, manage, onTry }: EntryProps) {
    return (
      <li class={S.EntryStyle}>
        <button type="button" class={S.RowStyle} disabled={disabled} onClick={() => onTry(d)}>
          <span class={S.PlatformCellStyle}>
            <span class={S.HiddenLabelStyle}>{T.PlatformHint}</span>
            <span {...machineValue}>{d.platform ?? PlaceholderText}</span>
          </span>
          <span class={S.HiddenLabelStyle}>{T.NameHint}</span>
          <strong class={S.NameCellStyle}>{d.name ?? PlaceholderText}</strong>
          <span class={S.IdCellStyle} {...machineValue}>{d.id ?? PlaceholderText}</span>
          <span class={S.HiddenLabelStyle}>{T.StateCellHint}</span>
          <span class={S.StateCellStyle}>
            <span class={S.IndicatorStyle + (d.online && historyOk ? S.OnlineStyle : "")} />
            {historyOk ? (d.online ? T.DeviceOnlineText : T.DeviceOfflineText) : T.DeviceUnknownText}
          </span>
          {/* The last-seen prefix is the cell's label, read once. */}
          <span class={S.LastSeenStyle}>
            <span>{T.LastSeenPrefix}</span>
            {formatLastSeen(d.lastConnected) ?? PlaceholderText}
          </span>
          <span class={S.HiddenLabelStyle}>{T.GoHint}</span>
          <span class={S.GoCellStyle}>
            <VelarnIcon Name={IconJoin} />
          </span>
        </button>
        <details class={S.CollapsibleStyle} open={false}>
          <summary>{T.DeviceDetailsSummary}</summary>
          <DeviceDetailsView Details={d.details} Name={d.name ?? ""} />
          <p class={S.HintStyle}>{T.DeviceDetailsNote}</p>
        </details>
        {manage ? <Management device={d} /> : null}
      </li>
    );
  }
}

/** The site that serves the browser page supplies its request token with the forms it receives. */
function AntiforgeryToken() {
  return null;
}

/** Browser mode, for users who may manage backups: a device's version, update and password forms. */
function Management({ device: d }: { device: DeviceInfo }) {
  const id = d.id ?? "";
  const passwordId = T.DevicePasswordPrefix + id;
  return (
    <details class={S.CollapsibleStyle} open={false}>
      <summary>{T.ManageSummary}</summary>
      <div class={S.CollapsibleStyle}>
        <p>{T.VersionLineLabel}{" "}<span {...machineValue}>{d.version ?? PlaceholderText}</span></p>
        <p role={S.RoleStatus}>{d.updateStatus}</p>
        <form method={T.PostMethod} action={T.UpdatePath} spellcheck={false}>
          <AntiforgeryToken />
          <input type="hidden" name={T.IdAttributeName} value={id} />
          <button type="submit" class={S.SecondaryButton}
            disabled={!d.online || !d.backgroundService || d.version === VersionText}>
            {T.UpdateText}
          </button>
          <p class={S.HintStyle}>{T.UpdateHint}</p>
        </form>
      </div>
      <p class={S.HintStyle}>{T.PasswordSectionHint}</p>
      <details class={S.CollapsibleStyle} open={false}>
        <summary>{T.DevicePasswordLabel}</summary>
        <form method={T.PostMethod} action={T.PasswordPath} spellcheck={false}>
          <AntiforgeryToken />
          <input type="hidden" name={T.IdAttributeName} value={id} />
          <label for={passwordId}>{T.DevicePasswordLabel}</label>
          <input type={T.PasswordInputKind} id={passwordId} name={T.PasswordInputKind} {...S.PasswordHints} required />
          <p class={S.HintStyle}>{T.SubmitPasswordNote}</p>
          <button type="submit" class={S.SecondaryButton}>{T.SubmitPasswordText}</button>
        </form>
      </details>
    </details>
  );
}
