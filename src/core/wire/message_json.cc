// The writer of the records' JSON form and the codec's shared instance. Writing goes straight from
// the record into the output text; the member prefixes are prepared at build time.
#include "core/wire/message_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/date_time.h"
#include "core/base/errors.h"
#include "core/wire/message_json_members.h"

namespace Velarn::Core {
namespace {

namespace M = JsonMembers;

// The four arrays below work the same way: entry 0 starts with the opening brace and later entries
// with a comma, as in `{"kind":` and `,"id":`. An object therefore has to be written from index 0
// upwards without gaps, and the writer adds nothing but the values and the closing brace.
constexpr auto kMessage = M::Encode(M::kMessage);
constexpr auto kDeviceInfo = M::Encode(M::kDeviceInfo);
constexpr auto kDeviceDetails = M::Encode(M::kDeviceDetails);
constexpr auto kLoginCredentials = M::Encode(M::kLoginCredentials);
constexpr auto kLoginToken = M::Encode(M::kLoginToken);

// Bytes that go into a string as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // 0x7F counts as plain too: JSON demands escapes only below 0x20 and for the quote and the
  // backslash. Bytes from 0x80 stay false, which sends them to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The number of leading bytes of [p, end) that go into a string as they are, eight at a time: long
// texts (a chunk's base64) are mostly such bytes.
std::size_t PlainRun(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // Non-zero exactly when some byte of x is zero. A quote is 0x22, so XOR with 0x22 in that
  // position gives 0; subtracting 1 borrows and sets the high bit. A borrow can also flag a higher
  // byte wrongly, but only above a byte that is really zero, so the answer for the whole word
  // stays right.
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const unsigned char* start = p;
  // Fewer than eight remaining bytes are not examined, so the result is a multiple of 8 and may be
  // 0 even before plain bytes. The caller has to step through those one at a time.
  while (end - p >= 8) {
    std::uint64_t word;
    // The copy allows any alignment of p. Byte order does not matter, because the test asks only
    // whether some byte stops the run, not which one.
    std::memcpy(&word, p, 8);
    // A byte of 0x80 or above, below 0x20, a quote or a backslash stops the run.
    const std::uint64_t stop = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs) |
                               zero_byte(word ^ ('"' * kOnes)) | zero_byte(word ^ ('\\' * kOnes));
    if (stop != 0) break;
    p += 8;
  }
  return static_cast<std::size_t>(p - start);
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when it is not one.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  const auto remaining = static_cast<std::size_t>(end - p);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text
  // yields 0 instead of a read past it.
  auto continuation = [&](std::size_t i) { return i < remaining && (p[i] & 0xC0) == 0x80; };
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII
  // characters.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xC0, 0xC1 and 0xF5 to 0xFF, none
  // of which can start a sequence.
  return 0;
}

// Appends one property value after another; a value that JSON cannot carry raises
// InvalidArgumentError, and the caller then drops the whole output.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // `run` marks the first byte not yet copied. Plain bytes and valid multi-byte sequences only
  // move `p`, and the stretch is appended in one piece when an escape or the end is reached. For
  // the text a"b that means: append a, append the escaped quote, restart the run at b, append b.
  void Text(std::string_view member, const OptionalText& text) {
    out_.append(member);
    // An absent text becomes null and an empty one becomes "", so the difference survives a round
    // trip through the reader.
    if (!text) {
      out_.append("null");
      return;
    }
    out_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text->data());
    const auto* const end = p + text->size();
    const auto* run = p;
    while (p < end) {
      p += PlainRun(p, end);
      if (p == end) break;
      const unsigned char c = *p;
      if (kPlainBytes[c]) {
        ++p;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = Utf8SequenceLength(p, end);
        if (length == 0)
          throw InvalidArgumentError("A text to be written as JSON is not valid UTF-8.");
        p += length;
        continue;
      }
      // The pending run has to go out before the escape, or the characters would change places.
      // The run then restarts behind the escaped byte.
      Append(run, p);
      Escape(c);
      run = ++p;
    }
    Append(run, end);
    out_.push_back('"');
  }

  void Bool(std::string_view member, bool value) {
    out_.append(member);
    out_.append(value ? "true" : "false");
  }

  void Double(std::string_view member, double value) {
    if (!std::isfinite(value)) {
      throw InvalidArgumentError("A NaN or infinite number cannot be written as JSON.");
    }
    out_.append(member);
    char buffer[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double:
    // 0.5 becomes 0.5 and 1.0 becomes 1. The longest such text has 24 characters, so the buffer
    // cannot overflow and the result code needs no check.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  void Integer(std::string_view member, std::int64_t value) {
    out_.append(member);
    // The longest value, the minimum of int64, takes 20 characters with its sign.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  void DateTime(std::string_view member, const DateTimeOffset& value) {
    out_.append(member);
    out_.push_back('"');
    // The member name and the quote are already in the output when this fails; the exception makes
    // that harmless, because WriteRecord's string is discarded with it.
    if (!AppendDateTime(out_, value)) {
      throw InvalidArgumentError("A date-time outside years 1 to 9999 cannot be written as JSON.");
    }
    out_.push_back('"');
  }

  void Details(std::string_view member, const DeviceDetailsPtr& details) {
    out_.append(member);
    if (details) {
      Object(*details);
    } else {
      out_.append("null");
    }
  }

  void Devices(std::string_view member, const DeviceListPtr& devices) {
    out_.append(member);
    // A missing list is written as null and an empty one as [], and the reader keeps the two
    // apart.
    if (!devices) {
      out_.append("null");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& info : *devices) {
      if (!first) out_.push_back(',');
      first = false;
      if (info) {
        Object(*info);
      } else {
        out_.append("null");
      }
    }
    out_.push_back(']');
  }

  void Object(const DeviceDetails& d) {
    Text(kDeviceDetails[0], d.LocalAddresses);
    Text(kDeviceDetails[1], d.MacAddresses);
    Text(kDeviceDetails[2], d.User);
    Text(kDeviceDetails[3], d.PublicAddress);
    out_.push_back('}');
  }

  void Object(const DeviceInfo& d) {
    Text(kDeviceInfo[0], d.Id);
    Text(kDeviceInfo[1], d.Name);
    Text(kDeviceInfo[2], d.Platform);
    DateTime(kDeviceInfo[3], d.LastConnected);
    Bool(kDeviceInfo[4], d.Online);
    Details(kDeviceInfo[5], d.Details);
    Text(kDeviceInfo[6], d.Version);
    Bool(kDeviceInfo[7], d.BackgroundService);
    Text(kDeviceInfo[8], d.UpdateStatus);
    out_.push_back('}');
  }

  // Index and member are paired by hand, and the compiler does not notice a swap of two members of
  // the same type. A new member needs its name in the JsonMembers table, a line here in the same
  // position, a case in the reader's MessageTarget and, for a text, a term in EstimateSize.
  void Object(const Message& m) {
    Text(kMessage[0], m.Kind);
    Text(kMessage[1], m.Id);
    Text(kMessage[2], m.Secret);
    Text(kMessage[3], m.Name);
    Text(kMessage[4], m.Platform);
    Bool(kMessage[5], m.Control);
    Text(kMessage[6], m.Action);
    Double(kMessage[7], m.X);
    Double(kMessage[8], m.Y);
    Text(kMessage[9], m.Text);
    Text(kMessage[10], m.Key);
    Double(kMessage[11], m.EndX);
    Double(kMessage[12], m.EndY);
    Integer(kMessage[13], m.Delta);
    Text(kMessage[14], m.Token);
    Integer(kMessage[15], m.Size);
    Integer(kMessage[16], m.Sequence);
    Text(kMessage[17], m.Hash);
    Text(kMessage[18], m.Data);
    Devices(kMessage[19], m.Devices);
    Bool(kMessage[20], m.FixedPassword);
    Bool(kMessage[21], m.Online);
    Details(kMessage[22], m.Details);
    Text(kMessage[23], m.PreviousToken);
    out_.push_back('}');
  }

  void Object(const LoginCredentials& c) {
    Text(kLoginCredentials[0], c.Username);
    Text(kLoginCredentials[1], c.Password);
    out_.push_back('}');
  }

  void Object(const LoginToken& t) {
    Text(kLoginToken[0], t.Token);
    out_.push_back('}');
  }

 private:
  void Append(const unsigned char* begin, const unsigned char* end) {
    out_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

  void Escape(unsigned char c) {
    switch (c) {
      case '"':
        out_.append("\\\"");
        return;
      case '\\':
        out_.append("\\\\");
        return;
      case '\b':
        out_.append("\\b");
        return;
      case '\f':
        out_.append("\\f");
        return;
      case '\n':
        out_.append("\\n");
        return;
      case '\r':
        out_.append("\\r");
        return;
      case '\t':
        out_.append("\\t");
        return;
      default: {
        constexpr std::string_view kHex = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escaped, sizeof escaped);
      }
    }
  }

  std::string& out_;
};

std::size_t TextSize(const OptionalText& text) { return text ? text->size() : 0; }

// Room for the member names, the fixed values and the texts, so a usual message is written without
// growing the output.
constexpr std::size_t kMessageFixedSize = 400;
constexpr std::size_t kDeviceInfoFixedSize = 400;
constexpr std::size_t kDeviceDetailsFixedSize = 100;

std::size_t DetailsSize(const DeviceDetails& d) {
  return kDeviceDetailsFixedSize + TextSize(d.LocalAddresses) + TextSize(d.MacAddresses) +
         TextSize(d.User) + TextSize(d.PublicAddress);
}

// The estimate only sets the reserved capacity. Escapes and the texts inside device entries are
// not counted, and exceeding it costs a reallocation, not correctness.
std::size_t EstimateSize(const Message& m) {
  std::size_t size = kMessageFixedSize + TextSize(m.Kind) + TextSize(m.Id) + TextSize(m.Secret) +
                     TextSize(m.Name) + TextSize(m.Platform) + TextSize(m.Action) +
                     TextSize(m.Text) + TextSize(m.Key) + TextSize(m.Token) + TextSize(m.Hash) +
                     TextSize(m.Data) + TextSize(m.PreviousToken);
  if (m.Details) size += DetailsSize(*m.Details);
  if (m.Devices) size += m.Devices->size() * kDeviceInfoFixedSize;
  return size;
}

// The output is local to this function, so a value that is refused halfway leaves the caller with
// the exception and no partial text.
template <typename Record>
std::string WriteRecord(const Record& record, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  Writer(out).Object(record);
  return out;
}

}  // namespace

const MessageJsonContext& MessageJsonContext::Default() {
  // Created on first use (thread-safe static initialisation) and never replaced.
  static const MessageJsonContext instance;
  return instance;
}

std::string MessageJsonContext::WriteMessage(const Message& message) const {
  return WriteRecord(message, EstimateSize(message));
}

std::string MessageJsonContext::WriteDeviceInfo(const DeviceInfo& info) const {
  return WriteRecord(info, kDeviceInfoFixedSize);
}

std::string MessageJsonContext::WriteDeviceDetails(const DeviceDetails& details) const {
  return WriteRecord(details, DetailsSize(details));
}

std::string MessageJsonContext::WriteLoginCredentials(const LoginCredentials& credentials) const {
  // Names, punctuation and the quotes of both values take 29 bytes; the rest of the 64 is room for
  // null or a few escapes. The token form below needs 12 of its 32.
  return WriteRecord(credentials,
                     64 + TextSize(credentials.Username) + TextSize(credentials.Password));
}

std::string MessageJsonContext::WriteLoginToken(const LoginToken& token) const {
  return WriteRecord(token, 32 + TextSize(token.Token));
}

}  // namespace Velarn::Core
