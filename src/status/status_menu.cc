/*
 * Turns menu choices into action codes, window opening or a login-item change, and passes computed
 * texts to the view. Update must run before the update item can offer a download, because Activate
 * raises the code remembered from the last Update.
 */
#include "status/status_menu.h"

#include <utility>

#include "status/status_texts.h"

namespace Velarn::Status {

StatusMenu::StatusMenu(IStatusView& view, ILoginItem& login_item, IAlerts& alerts,
                       std::function<void()> open, ActionCallback callback)
    : view_(view),
      login_item_(login_item),
      alerts_(alerts),
      open_(std::move(open)),
      callback_(callback) {}

void StatusMenu::Update(bool online, std::string_view status, std::string_view update) {
  const StatusTexts texts = ComputeStatusTexts(online, status, update);
  // With update "9.0.0" the item raises kDownloadUpdate from now on; with an empty one it goes
  // back to kCheckUpdates.
  update_action_ = texts.update_action;
  view_.ShowTexts(texts);
}

void StatusMenu::Activate(MenuItemId item) {
  switch (item) {
    case MenuItemId::kState:
      break;
    case MenuItemId::kOpen:
      Open();
      break;
    case MenuItemId::kStartup:
      ToggleLogin();
      break;
    case MenuItemId::kUpdate:
      Raise(update_action_);
      break;
    case MenuItemId::kQuit:
      Raise(ActionCode::kQuit);
      break;
  }
}

void StatusMenu::Terminate() { Raise(ActionCode::kQuit); }

void StatusMenu::ApplyStartupStatus(LoginItemStatus status) {
  view_.SetStartupChecked(status == LoginItemStatus::kEnabled);
}

void StatusMenu::Open() {
  if (open_) open_();
}

void StatusMenu::Raise(ActionCode code) {
  if (callback_ != nullptr) callback_(static_cast<int>(code));
}

// The checkmark is left alone: the next opening of the menu reads the new state.
void StatusMenu::ToggleLogin() {
  // Any status other than kEnabled, kRequiresApproval included, leads to Register.
  const bool enabled = login_item_.Status() == LoginItemStatus::kEnabled;
  const LoginItemResult result = enabled ? login_item_.Unregister() : login_item_.Register();
  if (result.ok) {
    // Read again because a change can succeed and still wait for the user's approval in the
    // settings.
    if (login_item_.Status() == LoginItemStatus::kRequiresApproval) login_item_.OpenSettings();
    return;
  }
  // The windows come forward before the alert, which is modal.
  Open();
  alerts_.ShowAlert(kLoginFailedMessage,
                    result.description.empty() ? kLoginFailedAdvice : result.description);
}

}  // namespace Velarn::Status
