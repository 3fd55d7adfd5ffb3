// Feeds arbitrary input messages to the input rules: the bytes are read as an input message's JSON (the
// form in which input reaches the host), then checked. An accepted message must meet every rule the desktop
// platform relies on; a crash, a sanitizer report or an accepted message that breaks a rule is a finding.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/wire/message_json.h"
#include "core/wire/protocol.h"

namespace {

namespace C = Velarn::Core;
namespace S = Velarn::Core::Shared;

bool InUnitRange(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

void CheckAccepted(const C::Message& m) {
  if (m.Kind != S::kKindInput || !m.Action) std::abort();
  const std::string_view action = *m.Action;
  if (std::ranges::find(S::kInputActions, action) == S::kInputActions.end()) std::abort();
  if (action == S::kActionText) {
    const auto units = C::Utf16Length(*m.Text);
    if (units < 1 || units > 500) std::abort();
    return;
  }
  if (action == S::kActionKey) {
    if (!m.Key || std::ranges::find(S::kKeyNames, std::string_view(*m.Key)) == S::kKeyNames.end()) std::abort();
    return;
  }
  if (!InUnitRange(m.X) || !InUnitRange(m.Y)) std::abort();
  if (action == S::kActionDrag && (!InUnitRange(m.EndX) || !InUnitRange(m.EndY))) std::abort();
  if (action == S::kActionScroll && (m.Delta == 0 || m.Delta < -5 || m.Delta > 5)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<C::Message> message;
  try {
    message = C::MessageJsonContext::Default().ReadMessage(text);
  } catch (const C::JsonError&) {
    return 0;
  }
  if (!message) return 0;
  const bool valid = C::Protocol::ValidInput(*message);
  if (valid) CheckAccepted(*message);
  // The rules are a pure function of the message.
  if (C::Protocol::ValidInput(*message) != valid) std::abort();
  return 0;
}
