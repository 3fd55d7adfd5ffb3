#include "status/gtk_status_view.h"

#include <string>
#include <utility>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

constexpr const char* kItemIdKey = "velarn-menu-item";

// items_ has five slots and is indexed without a bounds check, so every id must convert to a value
// from 0 to 4.
std::size_t IndexOf(MenuItemId id) { return static_cast<std::size_t>(id); }

// Where no tray watches for status items, the indicator falls back to a GtkStatusIcon and adds its
// theme path to the default icon theme; its test whether the path is there already reads past the
// end of the search path when it is not (libayatana-appindicator3 0.5.92), which can crash the
// process. With the path put there first, that test finds it and stops.
void AddToDefaultIconTheme(const std::string& themes) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** search = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &search, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = themes == search[i];
  g_strfreev(search);
  if (!present) gtk_icon_theme_append_search_path(theme, themes.c_str());
}

}  // namespace

GtkStatusView::GtkStatusView(std::function<void(MenuItemId)> activated,
                             std::function<void()> opening, const std::string& icon_themes)
    : activated_(std::move(activated)), opening_(std::move(opening)) {
  const std::string id(kIndicatorId);
  // The label carries the state, but many trays draw icons only: the item also names the
  // application's icon, and where to find it when no theme of the system holds it.
  const std::string icon(kApplicationId);
  const std::string icon_description(kProductName);
  indicator_ =
      app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon_themes.empty()) {
    AddToDefaultIconTheme(icon_themes);
    app_indicator_set_icon_theme_path(indicator_, icon_themes.c_str());
  }
  app_indicator_set_icon_full(indicator_, icon.c_str(), icon_description.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItemModel& model : InitialMenu()) {
    const std::string title(model.title);
    GtkWidget* item = model.check ? gtk_check_menu_item_new_with_label(title.c_str())
                                  : gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_sensitive(item, model.enabled);
    g_object_set_data(G_OBJECT(item), kItemIdKey, GINT_TO_POINTER(static_cast<int>(model.id) + 1));
    const gulong handler = g_signal_connect(item, "activate", G_CALLBACK(OnActivate), this);
    if (model.id == MenuItemId::kStartup) startup_handler_ = handler;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_[IndexOf(model.id)] = item;
  }
  gtk_widget_show_all(menu_);
  g_signal_connect(menu_, "show", G_CALLBACK(OnMenuShow), this);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  // The tray asks the exported menu's root before it shows it; that is when the checkmark is
  // refreshed.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "dbus-menu-server") != nullptr) {
    GObject* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (server != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "root-node") != nullptr) {
        g_object_get(server, "root-node", &menu_root_, nullptr);
      }
      g_object_unref(server);
    }
  }
  if (menu_root_ != nullptr) {
    about_to_show_handler_ =
        g_signal_connect(menu_root_, "about-to-show", G_CALLBACK(OnAboutToShow), this);
  }
}

GtkStatusView::~GtkStatusView() { Remove(); }

void GtkStatusView::Remove() {
  if (menu_root_ != nullptr) {
    g_signal_handler_disconnect(menu_root_, about_to_show_handler_);
    g_object_unref(menu_root_);
    menu_root_ = nullptr;
  }
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_ != nullptr) {
    for (GtkWidget* item : items_) g_signal_handlers_disconnect_by_data(item, this);
    // The handlers were connected with this view as their data, so they must be gone before the
    // destroy, or a late signal would reach a dead view.
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    items_ = {};
  }
}

void GtkStatusView::ShowTexts(const StatusTexts& texts) {
  // After Remove the items_ slots are null, so this return also protects the label calls below.
  if (indicator_ == nullptr) return;
  app_indicator_set_label(indicator_, texts.title.c_str(), nullptr);
  app_indicator_set_title(indicator_, texts.tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(items_[IndexOf(MenuItemId::kState)]),
                          texts.state_line.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(items_[IndexOf(MenuItemId::kUpdate)]),
                          texts.update_item.c_str());
}

void GtkStatusView::SetStartupChecked(bool checked) {
  // Remembered even without a menu item, because OnActivate reapplies this value to undo GTK's own
  // toggle.
  startup_checked_ = checked;
  GtkWidget* item = items_[IndexOf(MenuItemId::kStartup)];
  if (item == nullptr) return;
  // Setting the state activates a check item; that must not count as a choice.
  g_signal_handler_block(item, startup_handler_);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  g_signal_handler_unblock(item, startup_handler_);
}

void GtkStatusView::OnActivate(GtkMenuItem* item, gpointer self) {
  auto* view = static_cast<GtkStatusView*>(self);
  const auto id =
      static_cast<MenuItemId>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemIdKey)) - 1);
  // A check item toggles itself when chosen; the checkmark follows the login item's real state
  // instead.
  if (id == MenuItemId::kStartup) view->SetStartupChecked(view->startup_checked_);
  // Last: the callback may remove this view.
  const auto activated = view->activated_;
  // Called through a local copy, so the function object stays alive even if the callback destroys
  // the view that holds the original.
  activated(id);
}

gboolean GtkStatusView::OnAboutToShow(gpointer /*root*/, gpointer self) {
  // Copied for the same reason as in OnActivate: the view may not outlive the call.
  const auto opening = static_cast<GtkStatusView*>(self)->opening_;
  opening();
  return FALSE;
}

void GtkStatusView::OnMenuShow(GtkWidget* /*menu*/, gpointer self) {
  const auto opening = static_cast<GtkStatusView*>(self)->opening_;
  opening();
}

}  // namespace Velarn::Status
