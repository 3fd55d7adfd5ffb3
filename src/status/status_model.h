// What the status item shows for a connection flag, a status text and a newer version: the pure
// part of the status menu, free of any toolkit so that every text can be checked byte for byte.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Velarn::Status {

// Codes handed to the application's action callback.
enum class ActionCode : int { kCheckUpdates = 1, kDownloadUpdate = 2, kQuit = 3 };

enum class MenuItemId { kState, kOpen, kStartup, kUpdate, kQuit };

struct MenuItemModel {
  MenuItemId id;
  std::string_view title;  // the title at creation
  bool enabled;            // fixed for the life of the menu
  bool check;              // shows a checkmark
};

// The five items in menu order, as they are created.
const std::array<MenuItemModel, 5>& InitialMenu();

struct StatusTexts {
  std::string title;  // the item's label: the state dot, " V" and the update mark when one is known
  std::string tooltip;       // the item's title (its tooltip where the tray shows one)
  std::string state_line;    // the first, disabled menu item
  std::string update_item;   // the fourth menu item
  ActionCode update_action;  // what the fourth item raises
};

// Recomputes everything from the three inputs; nothing is remembered between calls.
StatusTexts ComputeStatusTexts(bool online, std::string_view status, std::string_view update);

}  // namespace Velarn::Status
