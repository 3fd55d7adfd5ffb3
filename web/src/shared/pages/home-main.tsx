// The main column of the workspace page around the viewer and the device list: the header, the account
// area and join form, the connection test and the footer; and the join-request dialog outside the page.
import { Fragment } from "preact";
import { MenuButtonId, SidebarId } from "../script-contract";
import { IconJoin, IconSidebar, VelarnIcon } from "../velarn-icon";
import { LabelAttribute, OffValue, OnValue } from "../widget-constants";
import { BoundCheckbox, BoundInput } from "./bound-input";
import { focusNext } from "./focus-keeper";
import type { Home } from "./home";
import { machineValue, type SectionProps } from "./home-sidebar";
import * as S from "./styles";
import * as T from "./texts";

export function PageHeader({ page }: { page: Home }) {
  const open = page.sidebarOpen;
  return (
    <Fragment>
      <header class={S.HeaderStyle}>
        <div class={S.HeaderInnerStyle}>
          {!page.native
            ? <button type="button" class={S.MenuButtonStyle} id={MenuButtonId}
                {...{ [LabelAttribute]: open ? T.CloseMenuLabel : T.OpenMenuLabel }}
                aria-controls={SidebarId} aria-expanded={open ? OnValue : OffValue}
                onClick={page.handle(() => page.toggleSidebar())}>
                <VelarnIcon Name={IconSidebar} />
              </button>
            : null}
          {/* Takes the focus after each navigation, so a screen reader starts reading here. */}
          <h1 id={S.HeadingId} tabIndex={-1}>{T.HeadingText}</h1>
        </div>
        {page.props.AccountContent ?? null}
      </header>
      <p class={S.HintStyle}>{T.HeadingHint}</p>
    </Fragment>
  );
}

export function ConnectSection({ page, agent }: SectionProps) {
  const busy = page.viewerActive;
  // The stage (and the viewer's file panel in it) shows only while connected: a transfer line that matters
  // after the session, such as one that ended with it, stays in view here.
  const fileLine = page.viewerFileLine;
  const fileLineHere = !page.viewerConnected && fileLine !== null && fileLine !== "" &&
    fileLine !== T.InitialViewerFileText;
  return (
    <section class={S.ConnectStyle} {...focusNext(S.ConnectHeadingId)}>
      <h2 id={S.ConnectHeadingId} tabIndex={-1}>{T.ConnectHeading}</h2>
      <p class={S.HintStyle}>{T.ConnectHint}</p>
      {page.native ? <Account page={page} /> : null}
      <fieldset class={S.JoinFieldsetStyle} disabled={!page.scriptReady}>
        <form onSubmit={page.handle((ev: Event) => {
          ev.preventDefault();
          return page.Join();
        })}>
          <div class={S.FieldRowStyle}>
            <label>
              {T.TargetIdLabel}
              <BoundInput id={S.TargetIdFieldId} {...machineValue} {...S.MachineHints} inputMode="numeric" required
                disabled={busy} value={page.targetId} bind="input" onValue={page.bind((v) => { page.targetId = v; })} />
            </label>
            <button type="submit" class={S.PrimaryButton} id={S.JoinButtonId}
              disabled={busy || page.hostBusy || agent.sharing} {...focusNext(S.CancelJoinId)}
              aria-describedby={agent.sharing ? S.JoinWaitsId : undefined}>
              {busy ? T.JoiningText : T.JoinText}{T.SeparatorText}<VelarnIcon Name={IconJoin} />
            </button>
          </div>
          <div class={S.FieldRowStyle}>
            <label>
              {T.TargetPasswordLabel}
              <BoundInput type="password" id={S.TargetPasswordFieldId} {...machineValue} {...S.PasswordHints} required
                disabled={busy} value={page.targetPassword} bind="input"
                onValue={page.bind((v) => { page.targetPassword = v; })} />
            </label>
            <label>
              {T.DisplayNameLabel}
              <BoundInput id={S.DisplayNameFieldId} {...S.NameHints} required disabled={busy} value={page.displayName}
                bind="change" onValue={page.bind((v) => { page.displayName = v; })} />
            </label>
          </div>
          <label>
            <BoundCheckbox id={S.RequestControlFieldId} disabled={busy} checked={page.requestControl}
              onValue={page.handle((v: boolean) => { page.requestControl = v; })} />
            {T.RequestControlText}
          </label>
        </form>
      </fieldset>
      {agent.sharing ? <p class={S.HintStyle} id={S.JoinWaitsId}>{T.JoinWhileSharingText}</p> : null}
      <p class={S.ViewerStatusStyle} role={S.RoleStatus}>{page.viewerStatus}</p>
      {fileLineHere ? <p role={S.RoleStatus}>{T.FilesLinePrefix}{fileLine}</p> : null}
      {page.viewerActive && !page.viewerConnected
        ? <button type="button" class={S.SecondaryButton} id={S.CancelJoinId} {...focusNext(S.StageHeadingId)}
            onClick={page.handle(() => page.StopViewer())}>
            {T.CancelJoinText}
          </button>
        : null}
    </section>
  );
}

/** Native mode: the operator's sign-in, open while signed out. */
function Account({ page }: { page: Home }) {
  const signedIn = page.operatorToken !== null;
  return (
    <details class={S.AccountStyle} open={!signedIn} {...focusNext(S.AccountSummaryId)}>
      <summary id={S.AccountSummaryId}>{signedIn ? T.SignedInPrefix + page.operatorUser : T.SignInText}</summary>
      {signedIn
        ? <button type="button" class={S.SecondaryButton} disabled={page.viewerActive}
            onClick={page.handle(() => page.SignOutNative())}>
            {T.SignOutText}
          </button>
        : (
          <div>
            <div class={S.FieldRowStyle}>
              <label>
                {T.OperatorUserLabel}
                <BoundInput id={S.OperatorUserFieldId} autocomplete="username" spellcheck={false}
                  value={page.operatorUser} bind="change"
                  onValue={page.bind((v) => { page.operatorUser = v; })} />
              </label>
              <label>
                {T.OperatorPasswordLabel}
                <BoundInput type="password" id={S.OperatorPasswordFieldId} {...S.PasswordHints}
                  value={page.operatorPassword} bind="change"
                  onValue={page.bind((v) => { page.operatorPassword = v; })} />
              </label>
            </div>
            <div class={S.ActionRowStyle}>
              <label>
                <BoundCheckbox id={S.RememberFieldId} checked={page.remember}
                  onValue={page.handle((v: boolean) => { page.remember = v; })} />
                {T.RememberText}
              </label>
              <button type="button" class={S.PrimaryButton} disabled={page.signingIn}
                onClick={page.handle(() => page.SignInNative())}>
                {page.signingIn ? T.SigningInText : T.SignInText}
              </button>
            </div>
          </div>
        )}
    </details>
  );
}

/** Browser mode: the connection test. */
export function TestSection({ page }: { page: Home }) {
  return (
    <section class={S.TestStyle}>
      <div class={S.TestHeaderStyle}>
        <h2>{T.TestHeading}</h2>
        <button type="button" class={S.SecondaryButton} disabled={page.testing || !page.scriptReady}
          onClick={page.handle(() => page.TestConnection())}>
          {page.testing ? T.TestingText : T.TestText}
        </button>
      </div>
      <p class={S.HintStyle}>{T.TestHint}</p>
      <p role={S.RoleStatus}>{page.testResult}</p>
    </section>
  );
}

export function Footer({ page, agent }: SectionProps) {
  const connected = page.viewerConnected || agent.connected;
  return (
    <footer class={S.FooterStyle}>
      <span class={S.IndicatorStyle + (connected ? S.OnlineStyle : "")} />
      <span>{connected ? T.ConnectedText : T.NotConnectedText}</span>
      <span>{page.native ? T.NativeModeText : T.BrowserModeText}</span>
    </footer>
  );
}

/** A viewer asks to join this host: shown over the page while the request waits. */
export function JoinRequestDialog({ page, agent }: SectionProps) {
  return (
    <div class={S.OverlayStyle}>
      {/* While its answer is sent, its buttons are disabled: the focus waits on its heading. */}
      <section class={S.DialogStyle} role={S.RoleDialog} aria-modal={OnValue} aria-labelledby={S.RequestHeadingId}
        {...focusNext(S.RequestHeadingId)}>
        <h2 id={S.RequestHeadingId} tabIndex={-1}>
          <strong>{agent.requester}</strong>
          <span>{T.RequestHeadingSuffix}</span>
        </h2>
        <p>{agent.requestedControl ? T.ControlRequestText : T.ViewRequestText}</p>
        <p class={S.HintStyle}>{T.RequestHint}</p>
        <div class={S.ActionRowStyle}>
          <button type="button" class={S.SecondaryButton} id={S.RejectRequestId} autofocus disabled={page.hostBusy}
            onClick={page.handle(() => page.Reject())}>
            {T.RejectText}
          </button>
          <button type="button" class={S.PrimaryButton} disabled={page.hostBusy}
            onClick={page.handle(() => page.Accept())}>
            {T.AcceptText}
          </button>
        </div>
      </section>
    </div>
  );
}
