// The status item on the desktop's tray: an Ayatana indicator with the application's icon, whose
// label is the button title and whose title is the tooltip, with a five-item GTK menu exported over
// D-Bus. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <functional>
#include <string>

#include "status/status_menu.h"

namespace Velarn::Status {

class GtkStatusView final : public IStatusView {
 public:
  // `activated` runs for a chosen item, `opening` when the menu is about to be shown. The item
  // shows the application's icon, looked up in `icon_themes` too when that is not empty.
  GtkStatusView(std::function<void(MenuItemId)> activated, std::function<void()> opening,
                const std::string& icon_themes);
  GtkStatusView(const GtkStatusView&) = delete;
  GtkStatusView& operator=(const GtkStatusView&) = delete;
  ~GtkStatusView() override;

  void ShowTexts(const StatusTexts& texts) override;
  void SetStartupChecked(bool checked) override;
  // Takes the item off the tray and drops the menu; later calls do nothing.
  void Remove();

 private:
  static void OnActivate(GtkMenuItem* item, gpointer self);
  static gboolean OnAboutToShow(gpointer root, gpointer self);
  static void OnMenuShow(GtkWidget* menu, gpointer self);

  std::function<void(MenuItemId)> activated_;
  std::function<void()> opening_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GObject* menu_root_ = nullptr;  // the exported menu's root, which hears the tray's about-to-show
  gulong about_to_show_handler_ = 0;
  std::array<GtkWidget*, 5> items_{};
  gulong startup_handler_ = 0;
  bool startup_checked_ = false;
};

}  // namespace Velarn::Status
