// Fixed texts of the viewer in the page. Remote texts are shown as they come; these are ours.
import { MaxTransferBytes, TransferEndedText } from "../generated/shared-constants";

export const NotConnectedText = "Not connected.";
export const WaitingText = "Waiting for the other device to accept.";
export const ViewingText = "Viewing the other device.";
export const ControllingText = "Controlling the other device.";
export const DefaultStatusText = "The relay sent a status update.";
export const DefaultEndText = "The session has ended.";
export const ClosedText = "The relay closed the connection.";
export const StoppedText = "You left the session.";
/** Begins the line of a session that the page ended because of what the relay sent; the reason follows. */
export const SessionEndedPrefix = "The session ended. ";

export const ClientInUseText = "A viewer session is already running.";
export const BadJoinText = "The device number, password or display name is not valid.";
export const InputNotAllowedText = "Input is not allowed now.";
export const NoActiveSessionText = "No viewer session is running.";
export const NotInitialisedText = "The viewer is not ready yet.";
export const ConnectTimeoutText = "The relay did not answer in time.";
// A browser tells nothing of why a connection failed (refused, no such name, a certificate refused): before it
// opened, the relay cannot be reached; after, the connection to it was lost.
export const ConnectFailedText = "The relay cannot be reached.";
export const ConnectionLostText = "The connection to the relay was lost.";
export const RelaySilentText = "The connection to the relay was lost: it stopped answering.";
export const TooManyMessagesText = "The relay sent more messages than the page can handle.";
/** Followed by the reader's own words on what was wrong. */
export const UnreadablePrefix = "The relay sent a message the page cannot read: ";

export const HistoryFailedText = "The device history could not be loaded.";
export const HistoryCloseText = "history received";
export const TestPassedPrefixText = "The relay answered in ";
export const TestPassedSuffixText = " ms.";
export const ClipboardMissingText = "Copying is not available in this browser.";

// File transfer.
export const InitialFileText = "No file transfer.";
export const OfferingPrefixText = "Offering ";
export const IncomingPrefixText = "Incoming file: ";
export const ReceivingPrefixText = "Receiving ";
export const SendingPrefixText = "Sending ";
export const SavedText = "The file was received.";
export const DeliveredText = "The file was delivered.";
export const CancelledText = "The file transfer was cancelled.";
export const FailurePrefixText = "The file transfer failed: ";
/** A transfer that was current when its session ended, whoever ended it (the relay lost, the host gone). */
export const EndedWithSessionText = TransferEndedText;
// An offer of the other device refused while no transfer runs; the reason follows, the size first.
export const OfferRefusedPrefix = "A file offered by the other device was refused: ";
export const OfferTooLargeReason = `it is larger than ${MaxTransferBytes / (1024 * 1024)} MiB.`;
export const OfferNameReason = "its name cannot be used for a file here.";
export const OfferMalformedReason = "the offer was not well formed.";

export const BusyText = "Another file transfer is running.";
// The host says the same of an offer it refuses, and names the same limit.
export const UnacceptableOfferText = "This file cannot be offered: check its name and size.";
export const TooLargeOfferText =
  `This file cannot be offered: it is larger than ${MaxTransferBytes / (1024 * 1024)} MiB.`;
export const SizeMismatchText = "The file changed while it was read.";
export const NothingToAcceptText = "No file is waiting to be accepted.";
export const NothingToDownloadText = "No received file is ready.";
export const UnexpectedMessageText = "The other device sent an unexpected transfer message.";
export const BadChunkText = "The other device sent a chunk out of order or without data.";
export const BadChunkLengthText = "The other device sent a chunk of a wrong length.";
export const BadBase64Text = "The other device sent a chunk that is not base64.";
export const IncompleteText = "The file ended before all of its bytes arrived.";
export const DigestMismatchText = "The received file does not match its digest.";
export const ReadFailedText = "The file could not be read.";
export const FallbackDownloadName = "received-file";
