/*
 * Builds the menu's starting items and derives the label, tooltip, state line and update item from
 * the current inputs. An empty update text means that no newer version is known, and that one test
 * decides the mark, the item's text and its action together.
 */
#include "status/status_model.h"

#include "status/status_texts.h"

namespace Velarn::Status {

const std::array<MenuItemModel, 5>& InitialMenu() {
  // The state item starts with the bare offline text; ComputeStatusTexts adds the separator and
  // status after it.
  static const std::array<MenuItemModel, 5> menu = {{
      {MenuItemId::kState, kStateOffline, false, false},
      {MenuItemId::kOpen, kOpenItem, true, false},
      {MenuItemId::kStartup, kStartupItem, true, true},
      {MenuItemId::kUpdate, kCheckItem, true, false},
      {MenuItemId::kQuit, kQuitItem, true, false},
  }};
  return menu;
}

StatusTexts ComputeStatusTexts(bool online, std::string_view status, std::string_view update) {
  const std::string_view state = online ? kStateOnline : kStateOffline;
  const bool has_update = !update.empty();
  StatusTexts texts;
  texts.title.append(online ? kDotOnline : kDotOffline).append(kTitleSeparator);
  if (has_update) texts.title.append(kUpdateMark);
  texts.tooltip.append(kTooltipPrefix).append(state);
  texts.state_line.append(state).append(kStatusSeparator).append(status);
  if (has_update) {
    texts.update_item.append(kDownloadItemPrefix).append(update);
    texts.update_action = ActionCode::kDownloadUpdate;
  } else {
    texts.update_item.append(kCheckItem);
    texts.update_action = ActionCode::kCheckUpdates;
  }
  return texts;
}

}  // namespace Velarn::Status
