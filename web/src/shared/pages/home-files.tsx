// The viewer's stage (the remote screen, its toolbar, the keyboard bar and the viewer's files) and the
// host's file section. Both file regions share the progress bar and the offer block.
import { KeyBackspace, KeyEnter } from "../../generated/shared-constants";
import { isBlank } from "../../script/rules";
import { DeviceDetailsView } from "../device-details-view";
import { ScreenSurfaceId, StageId, ToolbarId } from "../script-contract";
import { LabelAttribute } from "../widget-constants";
import { BoundInput } from "./bound-input";
import { formatSize } from "./devices";
import { focusNext } from "./focus-keeper";
import type { Home } from "./home";
import type { SectionProps } from "./home-sidebar";
import * as S from "./styles";
import * as T from "./texts";

/** What the session may do: control, view only, or, while the host has not answered, what the join asked. */
function badgeText(page: Home): string {
  if (page.viewerControl) return T.ControlBadgeText;
  if (page.remoteStarted) return T.ViewOnlyBadgeText;
  return page.requestControl ? T.ControlAskedBadgeText : T.ViewAskedBadgeText;
}

export function ViewerStage({ page }: { page: Home }) {
  return (
    <section class={S.StageStyle} id={StageId} hidden={!page.viewerConnected}
      {...focusNext(S.StageHeadingId, S.ConnectHeadingId)}>
      <div class={S.ToolbarStyle} id={ToolbarId}>
        <h2 class={S.StageHeadingStyle} id={S.StageHeadingId} tabIndex={-1}>
          <span class={S.HintStyle}>{T.StageHint}</span>{" "}
          <strong>{page.remoteName}</strong>{" "}
          <span class={S.BadgeStyle}>{badgeText(page)}</span>
        </h2>
        <div class={S.ActionRowStyle}>
          <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.Fullscreen())}>
            {T.FullscreenText}
          </button>
          <button type="button" class={S.StopButton} onClick={page.handle(() => page.StopViewer())}>{T.StopText}</button>
        </div>
        <p class={S.HintStyle}>{T.ToolbarHint}</p>
      </div>
      <details class={S.CollapsibleStyle} open={true}>
        <summary>{T.RemoteDetailsSummary}</summary>
        <DeviceDetailsView Details={page.remoteDetails} Name={page.remoteName ?? ""} />
      </details>
      <p class={S.HintStyle} id={S.ScreenHintId}>{T.ScreenHint}</p>
      <canvas class={S.ScreenStyle} id={ScreenSurfaceId} aria-describedby={S.ScreenHintId} />
      {page.viewerControl ? <TypingBlock page={page} /> : null}
      <ViewerFiles page={page} />
    </section>
  );
}

/**
 * The keyboard bar; the key buttons show the very key names they send. The text field is bound on every
 * input, so its send button is ready as soon as it holds text and one click sends what it shows; Enter in
 * the field submits the bar's form and sends it too, also before the render that enables the button (the
 * browser's own submission would wait for that button and drop a quick Enter).
 */
function TypingBlock({ page }: { page: Home }) {
  const blank = isBlank(page.textToType);
  return (
    <form class={S.TypingStyle} onSubmit={page.handle((ev: Event) => {
      ev.preventDefault();
      return isBlank(page.textToType) ? undefined : page.SendText();
    })}>
      <label>
        {T.TypingLabel}
        <BoundInput id={S.TypingFieldId} value={page.textToType} bind="input"
          onValue={page.bind((v) => { page.textToType = v; })}
          onKeyDown={(ev: KeyboardEvent) => {
            if (ev.key !== KeyEnter || ev.isComposing) return;
            ev.preventDefault();
            (ev.currentTarget as HTMLInputElement).form?.requestSubmit();
          }} />
      </label>
      <button type="submit" class={S.SecondaryButton} disabled={blank} {...focusNext(S.TypingFieldId)}>
        {T.SendTextText}
      </button>
      <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.SendEnter())}>{KeyEnter}</button>
      <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.SendBack())}>{KeyBackspace}</button>
    </form>
  );
}

function ProgressBar({ done, total }: { done: number; total: number }) {
  return <progress value={done} max={total !== 0 ? total : 1} {...{ [LabelAttribute]: T.ProgressLabel }} />;
}

interface OfferProps {
  name: string;
  size: number;
  onAccept: () => void;
  onReject: () => void;
}

function OfferBlock({ name, size, onAccept, onReject }: OfferProps) {
  return (
    <div class={S.OfferStyle}>
      <strong>{name}</strong>{" "}
      <span>{formatSize(size)}</span>
      <div class={S.ActionRowStyle}>
        <button type="button" class={S.PrimaryButton} onClick={onAccept}>{T.AcceptFileText}</button>
        <button type="button" class={S.SecondaryButton} onClick={onReject}>{T.RejectFileText}</button>
      </div>
    </div>
  );
}

function ViewerFiles({ page }: { page: Home }) {
  const busy = page.viewerTransferBusy;
  const offer = page.viewerOfferName;
  return (
    <section class={S.FilesStyle} {...focusNext(S.ViewerFilesHeadingId)}>
      <h3 id={S.ViewerFilesHeadingId} tabIndex={-1}>{T.FilesHeading}</h3>
      <p class={S.HintStyle}>{T.ViewerFilesHint}</p>
      <div class={S.ActionRowStyle}>
        <button type="button" class={S.SecondaryButton} disabled={busy} onClick={page.handle(() => page.SendViewerFile())}>
          {T.SendFileText}
        </button>
        {busy
          ? <button type="button" class={S.StopButton} onClick={page.handle(() => page.CancelViewerFile())}>
              {T.CancelFileText}
            </button>
          : null}
        {page.viewerFileReady
          ? <button type="button" class={S.PrimaryButton} onClick={page.handle(() => page.DownloadViewerFile())}>
              {T.DownloadText}
            </button>
          : null}
      </div>
      <span class={S.HintStyle}>{T.FileStatusHint}</span>
      <p role={S.RoleStatus}>{page.viewerFileLine}</p>
      {busy ? <ProgressBar done={page.viewerDone} total={page.viewerTotal} /> : null}
      {offer !== null && offer !== ""
        ? <OfferBlock name={offer} size={page.viewerOfferSize} onAccept={page.handle(() => page.AcceptViewerFile())}
            onReject={page.handle(() => page.CancelViewerFile())} />
        : null}
    </section>
  );
}

/** Native mode, while a viewer is connected to this host: the host's own file transfer. */
export function HostFileSection({ page, agent }: SectionProps) {
  const files = agent.files;
  if (!page.native || !agent.sharing || files === null) return null;
  return (
    <section class={S.FilesStyle} {...focusNext(S.HostFilesHeadingId)}>
      <h2 id={S.HostFilesHeadingId} tabIndex={-1}>{T.FilesHeading}</h2>
      <p class={S.HintStyle}>{T.HostFilesHint}</p>
      <div class={S.ActionRowStyle}>
        <button type="button" class={S.SecondaryButton} disabled={files.busy}
          onClick={page.handle(() => page.SendNativeFile())}>
          {T.SendFileText}
        </button>
      </div>
      <span class={S.HintStyle}>{T.FileStatusHint}</span>
      <p role={S.RoleStatus}>{files.status}</p>
      {files.busy
        ? (
          <div class={S.ActionRowStyle}>
            <ProgressBar done={files.transferred} total={files.total} />
            <button type="button" class={S.StopButton} onClick={page.handle(() => page.CancelNativeFile())}>
              {T.CancelFileText}
            </button>
          </div>
        )
        : null}
      {files.pending !== null
        ? <OfferBlock name={files.pending.name ?? ""} size={files.pending.size}
            onAccept={page.handle(() => page.AcceptNativeFile())} onReject={page.handle(() => page.CancelNativeFile())} />
        : null}
      {files.completedPath !== null
        ? <button type="button" class={S.SecondaryButton} onClick={page.handle(() => page.SaveCompletedFile())}>
            {T.SaveReceivedText}
          </button>
        : null}
    </section>
  );
}
