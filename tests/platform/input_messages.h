// Input messages as a viewer sends them, for the desktop platform's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire/message.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Testing {

// Builds the messages that stand in for a viewer's input, layered so that each helper adds just
// its own fields: kind and action come first, pointer actions add a position, and drags and
// scrolls put an end point or a delta on top of that. Fields a helper does not set keep the
// defaults of Core::Message. Values go in unchecked, so out-of-range input can be built too.
inline Core::Message Input(std::string_view action) {
  Core::Message message;
  message.Kind = std::string(Core::Shared::kKindInput);
  message.Action = std::string(action);
  return message;
}

inline Core::Message Pointer(std::string_view action, double x, double y) {
  auto message = Input(action);
  message.X = x;
  message.Y = y;
  return message;
}

inline Core::Message Drag(double x, double y, double end_x, double end_y) {
  auto message = Pointer(Core::Shared::kActionDrag, x, y);
  message.EndX = end_x;
  message.EndY = end_y;
  return message;
}

inline Core::Message Scroll(double x, double y, std::int32_t delta) {
  auto message = Pointer(Core::Shared::kActionScroll, x, y);
  message.Delta = delta;
  return message;
}

inline Core::Message Text(std::string text) {
  auto message = Input(Core::Shared::kActionText);
  message.Text = std::move(text);
  return message;
}

inline Core::Message Key(std::string key) {
  auto message = Input(Core::Shared::kActionKey);
  message.Key = std::move(key);
  return message;
}

}  // namespace Velarn::Testing
