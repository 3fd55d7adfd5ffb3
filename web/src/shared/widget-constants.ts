// Fixed texts of the workspace widgets that the workspace page uses too: one constant per role.

/** The attribute under which every element of the workspace gets its style value. */
export const StyleAttribute = "class";
/** The attribute that gives a labelled element its spoken label. */
export const LabelAttribute = "aria-label";
/** The two values of the page's two-state attributes (pressed, expanded). */
export const OnValue = "true";
export const OffValue = "false";
/** Shown in place of an empty value. */
export const PlaceholderText = "Not known";
/** Marks an element whose content is a machine-readable value (an address, a device number, a version). */
export const MachineValueAttribute = "dir" as const;
export const MachineValue = "ltr" as const;
/** The page's root element carries the marker attribute with this value. */
export const RootDirectionValue = "auto" as const;

export const IconStyle = "velarn-icon";
export const DetailsListStyle = "device-details";
export const NavigationStyle = "workspace-nav";
export const ActiveLinkStyle = "active";
export const NavigationLabel = "Main";
export const CurrentPageValue = "page";
