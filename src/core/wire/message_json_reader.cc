// The strict reader of the records' JSON form. It runs on Boost.JSON's event parser: values go
// straight into the record being built, with no document in between, so a usual message costs no
// allocation beyond its own long texts and nested records.
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/date_time.h"
#include "core/base/errors.h"
#include "core/wire/message_json.h"
#include "core/wire/message_json_members.h"

namespace Velarn::Core {
namespace {

namespace json = boost::json;
namespace M = JsonMembers;

// Nesting deeper than this many objects and arrays is refused, also inside skipped members.
constexpr std::size_t kMaxDepth = 64;

// Used both for the kind of record asked for and for the known containers that are open at the
// moment. Skipped containers get no frame; they are only counted.
enum class Frame : std::uint8_t {
  kMessage,
  kDeviceInfo,
  kDeviceDetails,
  kLoginCredentials,
  kLoginToken,
  kDevices,  // the array of Message.devices
};

constexpr std::string_view FrameName(Frame frame) {
  switch (frame) {
    case Frame::kMessage:
      return "Message";
    case Frame::kDeviceInfo:
      return "DeviceInfo";
    case Frame::kDeviceDetails:
      return "DeviceDetails";
    case Frame::kLoginCredentials:
      return "LoginCredentials";
    case Frame::kLoginToken:
      return "LoginToken";
    case Frame::kDevices:
      return "DeviceInfo array";
  }
  return {};
}

// What the value after a member name goes into.
enum class Slot : std::uint8_t {
  kSkip,  // no such member: the value is skipped whole
  kText,
  kBool,
  kDouble,
  kInt32,
  kInt64,
  kDateTime,
  kDetails,
  kDevices,
  kRefused,  // a scalar where none may stand; the failure is already recorded
};

// Where the next value goes. The type of `place` is erased, so `slot` alone decides which type it
// is cast back to. `member` views the static name table and can therefore be kept for an error
// text after the input has moved on.
struct Target {
  Slot slot = Slot::kSkip;
  void* place = nullptr;
  std::string_view member;
};

// Nothing checks that `slot` fits the type of `place`. A wrong pairing in the tables below would
// compile and then write through a pointer of the wrong type.
template <typename T>
Target To(Slot slot, T& place, std::string_view member) {
  return {slot, &place, member};
}

// The case numbers are positions in M::kMessage and must follow its order. Index -1, an unknown
// name, falls to the default and returns a Target whose slot is kSkip.
Target MessageTarget(Message& m, int index) {
  // The test keeps -1 from being turned into a huge array index.
  const auto name = index >= 0 ? M::kMessage[static_cast<std::size_t>(index)] : std::string_view{};
  switch (index) {
    case 0:
      return To(Slot::kText, m.Kind, name);
    case 1:
      return To(Slot::kText, m.Id, name);
    case 2:
      return To(Slot::kText, m.Secret, name);
    case 3:
      return To(Slot::kText, m.Name, name);
    case 4:
      return To(Slot::kText, m.Platform, name);
    case 5:
      return To(Slot::kBool, m.Control, name);
    case 6:
      return To(Slot::kText, m.Action, name);
    case 7:
      return To(Slot::kDouble, m.X, name);
    case 8:
      return To(Slot::kDouble, m.Y, name);
    case 9:
      return To(Slot::kText, m.Text, name);
    case 10:
      return To(Slot::kText, m.Key, name);
    case 11:
      return To(Slot::kDouble, m.EndX, name);
    case 12:
      return To(Slot::kDouble, m.EndY, name);
    case 13:
      return To(Slot::kInt32, m.Delta, name);
    case 14:
      return To(Slot::kText, m.Token, name);
    case 15:
      return To(Slot::kInt64, m.Size, name);
    case 16:
      return To(Slot::kInt32, m.Sequence, name);
    case 17:
      return To(Slot::kText, m.Hash, name);
    case 18:
      return To(Slot::kText, m.Data, name);
    case 19:
      return To(Slot::kDevices, m.Devices, name);
    case 20:
      return To(Slot::kBool, m.FixedPassword, name);
    case 21:
      return To(Slot::kBool, m.Online, name);
    case 22:
      return To(Slot::kDetails, m.Details, name);
    case 23:
      return To(Slot::kText, m.PreviousToken, name);
    default:
      return {};
  }
}

Target DeviceInfoTarget(DeviceInfo& d, int index) {
  const auto name =
      index >= 0 ? M::kDeviceInfo[static_cast<std::size_t>(index)] : std::string_view{};
  switch (index) {
    case 0:
      return To(Slot::kText, d.Id, name);
    case 1:
      return To(Slot::kText, d.Name, name);
    case 2:
      return To(Slot::kText, d.Platform, name);
    case 3:
      return To(Slot::kDateTime, d.LastConnected, name);
    case 4:
      return To(Slot::kBool, d.Online, name);
    case 5:
      return To(Slot::kDetails, d.Details, name);
    case 6:
      return To(Slot::kText, d.Version, name);
    case 7:
      return To(Slot::kBool, d.BackgroundService, name);
    case 8:
      return To(Slot::kText, d.UpdateStatus, name);
    default:
      return {};
  }
}

Target DeviceDetailsTarget(DeviceDetails& d, int index) {
  const auto name =
      index >= 0 ? M::kDeviceDetails[static_cast<std::size_t>(index)] : std::string_view{};
  switch (index) {
    case 0:
      return To(Slot::kText, d.LocalAddresses, name);
    case 1:
      return To(Slot::kText, d.MacAddresses, name);
    case 2:
      return To(Slot::kText, d.User, name);
    case 3:
      return To(Slot::kText, d.PublicAddress, name);
    default:
      return {};
  }
}

// Receives the parser's events and builds the record. Missing members keep the defaults the records
// are built with, which are the defaults of the JSON form (DeviceDetails.PublicAddress the no-value
// text, DeviceInfo.LastConnected the start of year 1). Returning false with `ec` set stops the
// parse; the reason is kept in `problem_` for the error text.
class RecordHandler {
 public:
  // The parser requires these four limits from its handler. At the largest size_t they restrict
  // nothing, so the size of a text is bounded only by the input itself.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // `result` is the std::optional of the root record's type; it stays empty for the literal null.
  RecordHandler(Frame root, void* result) : root_(root), result_(result) {}

  // Builds, for example: The JSON text is not a valid Message: the value has the wrong JSON type
  // (member "delta"). The member part is left out for failures that belong to no member, such as a
  // wrong root.
  [[nodiscard]] std::string Problem() const {
    std::string text = "The JSON text is not a valid ";
    text.append(FrameName(root_));
    text.append(": ");
    text.append(problem_);
    if (!problem_member_.empty()) {
      text.append(" (member \"");
      text.append(problem_member_);
      text.append("\")");
    }
    text.push_back('.');
    return text;
  }
  [[nodiscard]] bool HasProblem() const { return !problem_.empty(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // The order of the tests matters: inside a skipped value nothing else may be looked at, at depth
  // 0 there is no open frame for Top() to read, and inside the device array `pending_` still
  // describes the array and not the entry.
  bool on_object_begin(json::error_code& ec) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) return BeginRoot(ec);
    if (Top() == Frame::kDevices) {
      auto info = std::make_shared<DeviceInfo>();
      // The list holds pointers to const records, so the writable pointer is taken before the
      // entry is handed over. It stays valid when the list grows, because only the shared pointers
      // move, not the record.
      info_ = info.get();
      devices_->push_back(std::move(info));
      Push(Frame::kDeviceInfo);
      return true;
    }
    switch (pending_.slot) {
      // The object itself is level 1 of the skipped value. Its inner objects and arrays raise the
      // count, and when it is back at 0 the enclosing record goes on.
      case Slot::kSkip:
        skip_depth_ = 1;
        return true;
      case Slot::kDetails: {
        // A new record with default values replaces whatever an earlier duplicate of the member
        // stored, so duplicates are not merged. Message and DeviceInfo can share `details_`
        // because a details record contains no further known object.
        auto details = std::make_shared<DeviceDetails>();
        details_ = details.get();
        *static_cast<DeviceDetailsPtr*>(pending_.place) = std::move(details);
        Push(Frame::kDeviceDetails);
        return true;
      }
      default:
        return WrongType(ec);
    }
  }

  bool on_object_end(std::size_t, json::error_code&) {
    // Begin and end events pair up, so a non-zero count means that the closing container is a
    // skipped one. Otherwise the frame is popped, and the outer frame with its name hint is
    // current again.
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      --depth_;
    }
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) return Fail(ec, "the root is not an object");
    if (Top() == Frame::kDevices) return Fail(ec, "a device entry is not an object or null");
    switch (pending_.slot) {
      case Slot::kSkip:
        skip_depth_ = 1;
        return true;
      case Slot::kDevices: {
        // As with details, a repeated member starts a fresh list. An empty array leaves an empty
        // list in place, which is not the same as the null pointer stored for null.
        auto devices = std::make_shared<DeviceList>();
        devices_ = devices.get();
        *static_cast<DeviceListPtr*>(pending_.place) = std::move(devices);
        Push(Frame::kDevices);
        return true;
      }
      default:
        return WrongType(ec);
    }
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      --depth_;
    }
    return true;
  }

  // Called when the parser delivers a name in pieces. Names inside skipped values are ignored, so
  // they cannot leave remains in the key buffer.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) KeepKeyPart({part.data(), part.size()});
    return true;
  }

  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    std::string_view key{last.data(), last.size()};
    // A name that arrived whole is compared in place without a copy. Only a split one goes through
    // the buffer: back followed by groundService is joined to backgroundService before the lookup.
    if (key_length_ > 0 || key_too_long_) {
      KeepKeyPart(key);
      // An overlong name is turned into the empty one, which equals no member name, so its value
      // is skipped like that of any unknown member.
      key = key_too_long_ ? std::string_view{} : std::string_view{key_.data(), key_length_};
      key_length_ = 0;
      key_too_long_ = false;
    }
    pending_ = FindTarget(key);
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    return StringPiece({part.data(), part.size()}, false, ec);
  }

  bool on_string(json::string_view last, std::size_t, json::error_code& ec) {
    return StringPiece({last.data(), last.size()}, true, ec);
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    // Pieces are collected without looking at the slot, even inside skipped values. That is why
    // the number events call Done() for skipped numbers too; otherwise the leftover digits would
    // be put in front of the next number.
    number_text_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t value, json::string_view text, json::error_code& ec) {
    // The text has to be completed before the slot is examined. The view may point into
    // `number_text_`, so it must not be used after Done() has cleared that.
    const std::string_view full = NumberText(text);
    switch (ValueSlot(ec)) {
      case Slot::kSkip:
        return Done();
      case Slot::kInt32:
        // The bounds are tested before the narrowing cast: 3000000000 for "delta" is refused
        // instead of wrapping to a negative number.
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
          return Fail(ec, "the number is outside the 32-bit integer range", pending_.member);
        }
        *static_cast<std::int32_t*>(pending_.place) = static_cast<std::int32_t>(value);
        return Done();
      case Slot::kInt64:
        *static_cast<std::int64_t*>(pending_.place) = value;
        return Done();
      case Slot::kDouble:
        // A whole number is valid for a double member. It is converted from its text, because an
        // integer cannot hold the sign of -0, which the writer produces for a negative zero.
        return ReadDouble(full, static_cast<double>(value), ec);
      default:
        return WrongType(ec);
    }
  }

  // The parser reports a number here only when it is above the int64 maximum, so both integer
  // slots can refuse it without looking at the value, while a double still takes it.
  bool on_uint64(std::uint64_t value, json::string_view text, json::error_code& ec) {
    const std::string_view full = NumberText(text);
    switch (ValueSlot(ec)) {
      case Slot::kSkip:
        return Done();
      case Slot::kInt32:
      case Slot::kInt64:
        return Fail(ec, "the number is outside the integer range", pending_.member);
      case Slot::kDouble:
        return ReadDouble(full, static_cast<double>(value), ec);
      default:
        return WrongType(ec);
    }
  }

  bool on_double(double value, json::string_view text, json::error_code& ec) {
    const std::string_view full = NumberText(text);
    switch (ValueSlot(ec)) {
      case Slot::kSkip:
        return Done();
      // The form decides, not the value: 1.0 and 1e3 are refused for an integer member although
      // both are whole numbers.
      case Slot::kInt32:
      case Slot::kInt64:
        return Fail(ec, "an integer has a fraction or an exponent, or is too large",
                    pending_.member);
      case Slot::kDouble:
        return ReadDouble(full, value, ec);
      default:
        return WrongType(ec);
    }
  }

  bool on_bool(bool value, json::error_code& ec) {
    switch (ValueSlot(ec)) {
      case Slot::kSkip:
        return true;
      case Slot::kBool:
        *static_cast<bool*>(pending_.place) = value;
        return true;
      default:
        return WrongType(ec);
    }
  }

  // Text, details and device list can express absence and accept null; booleans, numbers and
  // date-times cannot and refuse it. Null differs from a missing member: "publicAddress": null
  // leaves the text absent, while leaving the member out keeps its default.
  bool on_null(json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 0) return true;  // the root literal null: no record
    if (Top() == Frame::kDevices) {
      // Null entries are kept, so the list has as many entries as the array.
      devices_->push_back(nullptr);
      return true;
    }
    switch (pending_.slot) {
      case Slot::kSkip:
        return true;
      case Slot::kText:
        static_cast<OptionalText*>(pending_.place)->reset();
        return true;
      case Slot::kDetails:
        static_cast<DeviceDetailsPtr*>(pending_.place)->reset();
        return true;
      case Slot::kDevices:
        static_cast<DeviceListPtr*>(pending_.place)->reset();
        return true;
      default:
        return Fail(ec, "null is not allowed here", pending_.member);
    }
  }

  // Comments are refused by the parser's options before they reach the handler.
  bool on_comment_part(json::string_view, json::error_code& ec) { return Fail(ec, "comment"); }
  bool on_comment(json::string_view, json::error_code& ec) { return Fail(ec, "comment"); }

 private:
  // The largest nesting of known frames: a message, its device list, an entry, the entry's details.
  static constexpr std::size_t kMaxFrames = 4;

  // Needs at least one open frame, so callers test for depth 0 first.
  Frame Top() const { return frames_[depth_ - 1]; }

  // There is no bounds check: the array suffices because a details record has no slot that opens
  // another frame. A new nested record type has to raise kMaxFrames if it deepens this chain.
  void Push(Frame frame) {
    frames_[depth_] = frame;
    hints_[depth_] = 0;
    ++depth_;
  }

  // Creates the record with its defaults inside the caller's optional and keeps a pointer to it
  // for the later events. The cast relies on `root_` naming the type that the optional really
  // holds. If parsing fails later, the half-filled record is not returned, since ReadRecord
  // throws.
  bool BeginRoot(json::error_code&) {
    switch (root_) {
      case Frame::kMessage:
        message_ = &static_cast<std::optional<Message>*>(result_)->emplace();
        break;
      case Frame::kDeviceInfo:
        info_ = &static_cast<std::optional<DeviceInfo>*>(result_)->emplace();
        break;
      case Frame::kDeviceDetails:
        details_ = &static_cast<std::optional<DeviceDetails>*>(result_)->emplace();
        break;
      case Frame::kLoginCredentials:
        credentials_ = &static_cast<std::optional<LoginCredentials>*>(result_)->emplace();
        break;
      case Frame::kLoginToken:
        token_ = &static_cast<std::optional<LoginToken>*>(result_)->emplace();
        break;
      case Frame::kDevices:
        break;
    }
    Push(root_);
    return true;
  }

  Target FindTarget(std::string_view key) {
    std::size_t& hint = hints_[depth_ - 1];
    auto found = [&](int index) {
      // After a match at index 0 ("kind") the hint is 1, so "id" is found with the first
      // comparison. An unknown name leaves the hint alone, and the member after it is still found
      // at once.
      if (index >= 0) hint = static_cast<std::size_t>(index) + 1;
      return index;
    };
    switch (Top()) {
      case Frame::kMessage:
        return MessageTarget(*message_, found(M::FindMember(M::kMessage, key, hint)));
      case Frame::kDeviceInfo:
        return DeviceInfoTarget(*info_, found(M::FindMember(M::kDeviceInfo, key, hint)));
      case Frame::kDeviceDetails:
        return DeviceDetailsTarget(*details_, found(M::FindMember(M::kDeviceDetails, key, hint)));
      case Frame::kLoginCredentials:
        // With at most two names the hint is not worth updating. It stays 0 and FindMember's full
        // scan finds the second one.
        switch (M::FindMember(M::kLoginCredentials, key, hint)) {
          case 0:
            return To(Slot::kText, credentials_->Username, M::kLoginCredentials[0]);
          case 1:
            return To(Slot::kText, credentials_->Password, M::kLoginCredentials[1]);
          default:
            return {};
        }
      case Frame::kLoginToken:
        if (M::FindMember(M::kLoginToken, key, 0) == 0) {
          return To(Slot::kText, token_->Token, M::kLoginToken[0]);
        }
        return {};
      case Frame::kDevices:
        return {};
    }
    return {};
  }

  void KeepKeyPart(std::string_view part) {
    // Once a piece does not fit, the flag stays set until on_key ends the name. Without it a later
    // short piece could be joined to the earlier ones and match a member by accident.
    if (key_too_long_ || key_length_ + part.size() > key_.size()) {
      key_too_long_ = true;
      return;
    }
    part.copy(key_.data() + key_length_, part.size());
    key_length_ += part.size();
  }

  // The slot of a scalar value about to be stored, or a failure for a scalar where none may stand.
  Slot ValueSlot(json::error_code& ec) {
    // Skipping is tested first because `pending_` may still hold the slot of an outer member at
    // this point. The two refusals record their own reason; the callers then end in WrongType,
    // which leaves that reason as it is.
    if (skip_depth_ > 0) return Slot::kSkip;
    if (depth_ == 0) {
      Fail(ec, "the root is not an object");
      return Slot::kRefused;
    }
    if (Top() == Frame::kDevices) {
      Fail(ec, "a device entry is not an object or null");
      return Slot::kRefused;
    }
    return pending_.slot;
  }

  // Takes a string whole or in pieces; `last` marks the final one. Strings go only to text and
  // date-time members, so a quoted "5" for a number is a type error.
  bool StringPiece(std::string_view piece, bool last, json::error_code& ec) {
    const Slot slot = ValueSlot(ec);
    if (slot == Slot::kText) {
      auto& text = *static_cast<OptionalText*>(pending_.place);
      // The first piece replaces the default or the value of an earlier duplicate, and later
      // pieces are appended. An empty string still runs through emplace once and ends up present
      // but empty.
      if (in_string_) {
        text->append(piece);
      } else {
        text.emplace(piece);
      }
      in_string_ = !last;
      return true;
    }
    if (slot == Slot::kDateTime) {
      // A date-time is collected in a fixed buffer, since it can only be parsed when complete. A
      // piece that does not fit is dropped and the flag set, so the shortened text is never parsed
      // as if it were the whole.
      if (date_length_ + piece.size() > date_.size()) {
        date_too_long_ = true;
      } else {
        piece.copy(date_.data() + date_length_, piece.size());
        date_length_ += piece.size();
      }
      if (!last) return true;
      const std::string_view text{date_.data(), date_length_};
      const auto value = date_too_long_ ? std::nullopt : ParseDateTime(text);
      // The buffer state is reset before the result is judged, so the next date-time, perhaps in
      // another device entry, starts empty.
      date_length_ = 0;
      date_too_long_ = false;
      if (!value) return Fail(ec, "the text is not an ISO 8601 date-time", pending_.member);
      *static_cast<DateTimeOffset*>(pending_.place) = *value;
      return true;
    }
    if (slot == Slot::kSkip) return true;
    return WrongType(ec);
  }

  std::string_view NumberText(json::string_view last) {
    // A number that came in one piece is returned as a view of the input without a copy. Otherwise
    // the last piece completes the collected text, so 12 followed by .5 gives 12.5.
    if (number_text_.empty()) return {last.data(), last.size()};
    number_text_.append(last.data(), last.size());
    return number_text_;
  }

  bool Done() {
    number_text_.clear();
    return true;
  }

  // Doubles are converted from their text with correct rounding, so every written value reads back
  // the same. A value too large for a double is refused; one too small becomes zero.
  bool ReadDouble(std::string_view text, double parsed, json::error_code& ec) {
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports the same error for too large and too small, so the parser's own
    // approximation tells them apart: 1e400 arrives as infinity and is refused, 1e-400 arrives
    // near zero and is stored as zero with the sign of the text.
    if (result.ec == std::errc::result_out_of_range) {
      if (std::isinf(parsed) || std::fabs(parsed) >= 1) {
        return Fail(ec, "the number is too large for a double", pending_.member);
      }
      value = text.starts_with('-') ? -0.0 : 0.0;
    } else if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
      // The second half of the condition requires that the whole text was used, so a number is not
      // accepted on the strength of its beginning.
      return Fail(ec, "the number cannot be read", pending_.member);
    }
    *static_cast<double*>(pending_.place) = value;
    return Done();
  }

  bool WrongType(json::error_code& ec) {
    // A reason recorded by ValueSlot is more exact than this general one, and `pending_` may not
    // even belong to the refused value, so only the parse is stopped.
    if (HasProblem()) {
      ec = json::error::syntax;
      return false;
    }
    return Fail(ec, "the value has the wrong JSON type", pending_.member);
  }

  // The first problem wins. Both views are stored without a copy, so callers may pass only text
  // that outlives the handler: string literals and names from the member tables.
  bool Fail(json::error_code& ec, std::string_view problem, std::string_view member = {}) {
    if (!HasProblem()) {
      problem_ = problem;
      problem_member_ = member;
    }
    // The code only makes the parser stop. ReadRecord ignores its meaning when a problem is
    // recorded and uses Problem() instead.
    ec = json::error::syntax;
    return false;
  }

  const Frame root_;
  void* const result_;

  std::array<Frame, kMaxFrames> frames_{};
  std::array<std::size_t, kMaxFrames> hints_{};  // the member expected next in each open object
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;  // nesting inside a skipped value
  // Set by on_key and used by the value that follows it. It is not cleared afterwards, so it means
  // nothing inside the device array or a skipped value.
  Target pending_;

  // These pointers own nothing. The records belong to the caller's optional or to the shared
  // pointers already stored in their parent, and only those of the open frames are in use.
  Message* message_ = nullptr;
  DeviceInfo* info_ = nullptr;
  DeviceDetails* details_ = nullptr;
  LoginCredentials* credentials_ = nullptr;
  LoginToken* token_ = nullptr;
  DeviceList* devices_ = nullptr;

  // Exactly as long as the longest member name, so a split name that overflows it cannot be a
  // known one.
  std::array<char, M::kLongestName> key_{};
  std::size_t key_length_ = 0;
  bool key_too_long_ = false;
  bool in_string_ = false;
  std::array<char, 40> date_{};
  std::size_t date_length_ = 0;
  bool date_too_long_ = false;
  std::string number_text_;

  std::string_view problem_;
  std::string_view problem_member_;
};

// `root` must be the frame of Record: the handler receives the optional as a void pointer and
// casts it back according to `root`. The functions below keep the pairs together.
template <typename Record>
std::optional<Record> ReadRecord(Frame root, std::string_view text) {
  std::optional<Record> result;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  json::basic_parser<RecordHandler> parser(options, root, &result);
  json::error_code ec;
  // The false says that no more input will follow, so a text that breaks off early is an error
  // here and not a request for the next piece.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // When the handler recorded a reason, the text was refused for its content and the message
    // names the record. Otherwise the parser itself stopped, for example at a syntax error,
    // invalid UTF-8 or the depth limit, and its own message is used.
    if (parser.handler().HasProblem()) throw JsonError(parser.handler().Problem());
    throw JsonError("The text is not valid JSON: " + ec.message() + ".");
  }
  // The parser may stop after a complete value without an error. For {} followed by another value
  // the count falls short of the text's size, and the whole text is refused.
  if (used != text.size()) throw JsonError("The JSON text has content after its value.");
  return result;
}

}  // namespace

std::optional<Message> MessageJsonContext::ReadMessage(std::string_view json) const {
  return ReadRecord<Message>(Frame::kMessage, json);
}

std::optional<DeviceInfo> MessageJsonContext::ReadDeviceInfo(std::string_view json) const {
  return ReadRecord<DeviceInfo>(Frame::kDeviceInfo, json);
}

std::optional<DeviceDetails> MessageJsonContext::ReadDeviceDetails(std::string_view json) const {
  return ReadRecord<DeviceDetails>(Frame::kDeviceDetails, json);
}

std::optional<LoginCredentials> MessageJsonContext::ReadLoginCredentials(
    std::string_view json) const {
  return ReadRecord<LoginCredentials>(Frame::kLoginCredentials, json);
}

std::optional<LoginToken> MessageJsonContext::ReadLoginToken(std::string_view json) const {
  return ReadRecord<LoginToken>(Frame::kLoginToken, json);
}

}  // namespace Velarn::Core
