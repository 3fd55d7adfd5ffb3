// A device's name and details as five label/value rows. Values are always text, never markup.
import type { DeviceDetails } from "./message";
import { DetailsListStyle, MachineValue, MachineValueAttribute, PlaceholderText } from "./widget-constants";

export const NoDetailsText = "No details are known for this device.";
export const NameLabel = "Name";
export const UserLabel = "User";
export const PublicAddressLabel = "Public address";
export const LocalAddressesLabel = "Local addresses";
export const MacAddressesLabel = "MAC addresses";

export interface DeviceDetailsViewProps {
  Details?: DeviceDetails | null;
  Name?: string;
}

const marker = { [MachineValueAttribute]: MachineValue };

function shown(value: string | null | undefined): string {
  return value === null || value === undefined || value === "" ? PlaceholderText : value;
}

export function DeviceDetailsView({ Details = null, Name = "" }: DeviceDetailsViewProps) {
  if (Details === null) return <p class="device-details-empty">{NoDetailsText}</p>;
  return (
    <dl class={DetailsListStyle}>
      <dt>{NameLabel}</dt><dd>{Name}</dd>
      <dt>{UserLabel}</dt><dd>{shown(Details.user)}</dd>
      <dt>{PublicAddressLabel}</dt><dd {...marker}>{shown(Details.publicAddress)}</dd>
      <dt>{LocalAddressesLabel}</dt><dd {...marker}>{shown(Details.localAddresses)}</dd>
      <dt>{MacAddressesLabel}</dt><dd {...marker}>{shown(Details.macAddresses)}</dd>
    </dl>
  );
}
