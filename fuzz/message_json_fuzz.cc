// Feeds arbitrary bytes to the JSON reader of every record. The first byte picks the record type, the rest
// is the JSON text. A read either fails with JsonError or yields a record whose written form reads back to
// the same written form; anything else (a crash, a sanitizer report, another exception, a mismatch) is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/wire/message_json.h"

namespace {

using Velarn::Core::JsonError;
using Velarn::Core::MessageJsonContext;

template <typename Read, typename Write>
void RoundTrip(std::string_view text, Read read, Write write) {
  const auto& json = MessageJsonContext::Default();
  decltype((json.*read)(text)) first;
  try {
    first = (json.*read)(text);
  } catch (const JsonError&) {
    return;
  }
  if (!first) return;
  (void)first->ToString();
  const std::string written = (json.*write)(*first);
  const auto second = (json.*read)(written);
  if (!second || (json.*write)(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      RoundTrip(text, &MessageJsonContext::ReadMessage, &MessageJsonContext::WriteMessage);
      break;
    case 1:
      RoundTrip(text, &MessageJsonContext::ReadDeviceInfo, &MessageJsonContext::WriteDeviceInfo);
      break;
    case 2:
      RoundTrip(text, &MessageJsonContext::ReadDeviceDetails,
                &MessageJsonContext::WriteDeviceDetails);
      break;
    case 3:
      RoundTrip(text, &MessageJsonContext::ReadLoginCredentials,
                &MessageJsonContext::WriteLoginCredentials);
      break;
    default:
      RoundTrip(text, &MessageJsonContext::ReadLoginToken, &MessageJsonContext::WriteLoginToken);
      break;
  }
  return 0;
}
