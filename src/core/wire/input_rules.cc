/*
 * Decides whether an input message may be sent: the action selects which fields are checked, and
 * an unknown action is refused. Fields that the action does not use are not looked at.
 */
#include <algorithm>
#include <cmath>

#include "core/base/text.h"
#include "core/wire/protocol.h"

namespace Velarn::Core {

namespace S = Shared;

bool Protocol::Coordinates(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  // Both edges are allowed, so 0 and 1 are valid positions while 1.01 is not.
  return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

bool Protocol::ValidInput(const Message& message) {
  if (message.Kind != S::kKindInput || !message.Action) return false;
  const std::string_view action = *message.Action;
  if (action == S::kActionMove || action == S::kActionClick || action == S::kActionRightClick) {
    return Coordinates(message.X, message.Y);
  }
  if (action == S::kActionDrag) {
    return Coordinates(message.X, message.Y) && Coordinates(message.EndX, message.EndY);
  }
  if (action == S::kActionScroll) {
    // A delta of 0 lies within the limits' span but would scroll nothing, so it is refused
    // separately.
    return Coordinates(message.X, message.Y) && message.Delta >= S::kMinScrollDelta &&
           message.Delta <= S::kMaxScrollDelta && message.Delta != 0;
  }
  if (action == S::kActionText) {
    if (!message.Text) return false;
    // The length is counted in UTF-16 units, not bytes: "é" is one unit although it takes two
    // bytes in UTF-8.
    const auto units = Utf16Length(*message.Text);
    return units >= 1 && units <= static_cast<std::size_t>(S::kMaxInputTextLength);
  }
  if (action == S::kActionKey) {
    return message.Key && std::ranges::find(S::kKeyNames, std::string_view(*message.Key)) != S::kKeyNames.end();
  }
  return false;
}

}  // namespace Velarn::Core
