// The behaviour of the status item and its menu, behind a small view: what each item shows, which
// code each item raises, and the launch-at-login switch with its failure alert. It lives on the
// main thread; only ILoginItem::Status() may be called elsewhere (the menu reads it when it opens).
#pragma once

#include <functional>
#include <string_view>

#include "status/login_item.h"
#include "status/status_model.h"

namespace Velarn::Status {

// The toolkit side of the status item: a label, a title and the five menu items.
class IStatusView {
 public:
  virtual ~IStatusView() = default;
  virtual void ShowTexts(const StatusTexts& texts) = 0;
  virtual void SetStartupChecked(bool checked) = 0;
};

class IAlerts {
 public:
  virtual ~IAlerts() = default;
  // A modal alert with one default button.
  virtual void ShowAlert(std::string_view message, std::string_view informative) = 0;
};

using ActionCallback = void (*)(int code);

class StatusMenu {
 public:
  // `open` brings the application's windows forward; `callback` may be null (then codes are
  // dropped).
  StatusMenu(IStatusView& view, ILoginItem& login_item, IAlerts& alerts, std::function<void()> open,
             ActionCallback callback);
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  void Update(bool online, std::string_view status, std::string_view update);
  // A menu item was chosen.
  void Activate(MenuItemId item);
  // The termination signal arrived: the same code as the quit item.
  void Terminate();
  // The login item's status read when the menu opened.
  void ApplyStartupStatus(LoginItemStatus status);
  void Open();

  ILoginItem& login_item() { return login_item_; }

 private:
  void Raise(ActionCode code);
  void ToggleLogin();

  IStatusView& view_;
  ILoginItem& login_item_;
  IAlerts& alerts_;
  std::function<void()> open_;
  ActionCallback callback_;
  ActionCode update_action_ = ActionCode::kCheckUpdates;
};

}  // namespace Velarn::Status
