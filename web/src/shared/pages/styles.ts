// Style values, element identifiers and hint attributes of the workspace page: one constant per role; the
// stylesheet (workspace.css) uses the same names.

export const PageStyle = "workspace";
/** Follows the page style directly, so it carries its own leading space. */
export const BrowserModeStyle = " mode-browser";
export const CollapsedStyle = "sidebar-collapsed";
export const SkipLinkStyle = "skip-link";
export const BackdropStyle = "backdrop";
export const SidebarStyle = "sidebar";
export const SidebarCloseStyle = "sidebar-close";
export const BrandStyle = "brand";
export const SectionStyle = "section";
export const CollapsibleStyle = "collapsible";
export const HintStyle = "hint";
export const HiddenLabelStyle = "visually-hidden";
export const PlatformLineStyle = "platform-line";
export const FieldBlockStyle = "field-block";
export const SecretStyle = "secret";
export const ActionRowStyle = "action-row";
export const StateBlockStyle = "state-block";
export const IndicatorStyle = "dot";
export const OnlineStyle = " online";
export const ErrorLineStyle = "error-line";
export const VersionStyle = "version";
export const MainStyle = "main";
export const HeaderStyle = "header";
export const HeaderInnerStyle = "header-inner";
export const MenuButtonStyle = "menu-button";
export const ConnectStyle = "connect";
export const AccountStyle = "account";
export const JoinFieldsetStyle = "join";
export const FieldRowStyle = "field-row";
export const ViewerStatusStyle = "viewer-status";
export const StageStyle = "stage";
export const ToolbarStyle = "toolbar";
export const StageHeadingStyle = "stage-heading";
export const BadgeStyle = "badge";
export const ScreenStyle = "screen";
export const TypingStyle = "typing";
export const FilesStyle = "files";
export const OfferStyle = "offer";
export const DeviceListStyle = "devices";
export const DeviceListHeaderStyle = "devices-header";
export const CountStyle = "count";
export const DeviceToolbarStyle = "devices-toolbar";
export const FilterGroupStyle = "filters";
export const EmptyStyle = "empty";
export const ListStyle = "device-list";
export const EntryStyle = "device";
export const RowStyle = "device-row";
export const PlatformCellStyle = "cell-platform";
export const IdCellStyle = "cell-id";
export const StateCellStyle = "cell-state";
export const LastSeenStyle = "cell-seen";
export const GoCellStyle = "cell-go";
export const NameCellStyle = "cell-name";
export const TestStyle = "test";
export const TestHeaderStyle = "test-header";
export const FooterStyle = "footer";
export const OverlayStyle = "overlay";
export const DialogStyle = "dialog";
export const FaultStyle = "page-fault";

export const PrimaryButton = "primary";
export const SecondaryButton = "secondary";
export const StopButton = "stop";
export const HostStopButton = "host-stop";

/** The search box's style value and the search field's identifier are one text. */
export const SearchBoxStyle = "device-search";
export const SearchFieldId = SearchBoxStyle;

export const MainId = "velarn-main";
/** The page's heading: the skip link's target, and where the focus goes after a navigation. */
export const HeadingId = "velarn-heading";
// Every input of the page has a fixed identifier of its own (the search field's is above).
export const HostNameFieldId = "velarn-host-name";
export const FixedPasswordFieldId = "velarn-fixed-password";
export const RelayFieldId = "velarn-relay";
export const OperatorUserFieldId = "velarn-operator-user";
export const OperatorPasswordFieldId = "velarn-operator-password";
export const RememberFieldId = "velarn-remember";
export const TargetIdFieldId = "velarn-target-id";
export const TargetPasswordFieldId = "velarn-target-password";
export const DisplayNameFieldId = "velarn-display-name";
export const RequestControlFieldId = "velarn-request-control";
export const TypingFieldId = "velarn-text-to-type";
export const DevicesHeadingId = "velarn-devices-heading";
export const RequestHeadingId = "velarn-request-heading";
// Where the keyboard focus goes when the control that held it disappears (see focus-keeper.ts): what takes
// its place, or the heading of its section.
export const ConnectHeadingId = "velarn-connect-heading";
export const StageHeadingId = "velarn-stage-heading";
export const ViewerFilesHeadingId = "velarn-viewer-files-heading";
export const HostFilesHeadingId = "velarn-host-files-heading";
export const ThisDeviceSummaryId = "velarn-this-device";
export const AccountSummaryId = "velarn-account";
export const CancelJoinId = "velarn-cancel-join";
export const JoinButtonId = "velarn-join";
export const RegisterButtonId = "velarn-register";
export const SavePasswordButtonId = "velarn-save-password";
export const DisconnectButtonId = "velarn-disconnect";
export const RejectRequestId = "velarn-reject-request";
// Described-by targets.
export const ScreenHintId = "velarn-screen-hint";
export const FixedPasswordRuleId = "velarn-fixed-password-rule";
export const JoinWaitsId = "velarn-join-waits";

export const RoleStatus = "status";
export const RoleAlert = "alert";
export const RoleGroup = "group";
export const RoleDialog = "dialog";
export const RoleComplementary = "complementary";

/** Hints of the four password inputs and of the two name inputs: one shared value each. */
export const PasswordHints = { autocomplete: "new-password", spellcheck: false } as const;
export const NameHints = { autocomplete: "nickname", spellcheck: false } as const;
/** Hint of the machine values typed by hand (numbers, addresses). */
export const MachineHints = { autocomplete: "off", spellcheck: false, autocapitalize: "off" } as const;
