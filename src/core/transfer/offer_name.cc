#include "core/transfer/offer_name.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/base/text.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace {

constexpr auto kMaxNameUnits = static_cast<std::size_t>(Shared::kMaxTransferNameLength);
constexpr auto kMaxNameBytes = static_cast<std::size_t>(Shared::kMaxTransferNameBytes);

// The reserved names are upper-case ASCII.
bool EqualsAscii(std::u16string_view text, std::string_view ascii) {
  return std::ranges::equal(text, ascii, [](char16_t a, char b) { return a == static_cast<unsigned char>(b); });
}

}  // namespace

// Every code point is decoded (bad UTF-8 is refused), and the part before the first dot is upper-cased code
// point by code point.
bool ValidOfferName(std::string_view name) {
  if (name.empty() || IsBlank(name)) return false;
  if (name.size() > kMaxNameBytes || Utf16Length(name) > kMaxNameUnits) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (auto reserved : Shared::kReservedFileNames) {
    if (name == reserved) return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t offset = 0;
  std::u16string base;
  bool in_base = true;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // Format characters, and the line and paragraph separators that would split a name where it is shown.
    const auto type = u_charType(c);
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) return false;
    if (c < 0x80 && Shared::kForbiddenNameCharacters.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
    if (c == '.') in_base = false;
    if (in_base) {
      const UChar32 upper = u_toupper(c);
      if (upper > 0xFFFF) {
        base += static_cast<char16_t>(U16_LEAD(upper));
        base += static_cast<char16_t>(U16_TRAIL(upper));
      } else {
        base += static_cast<char16_t>(upper);
      }
    }
  }
  for (auto device : Shared::kReservedDeviceNames) {
    if (EqualsAscii(base, device)) return false;
  }
  if (base.size() == 4 && base[3] >= u'0' && base[3] <= u'9') {
    for (auto prefix : Shared::kReservedDevicePrefixes) {
      if (EqualsAscii(std::u16string_view(base).substr(0, prefix.size()), prefix)) return false;
    }
  }
  return true;
}

}  // namespace Velarn::Core
