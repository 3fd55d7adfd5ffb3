/*
 * Gives the wire records equality, hashes and a readable text form. Each record feeds its fields
 * in a chain to HashBuilder or TextForm, where overload resolution picks the treatment for the
 * field's type. Equality and hash must be changed together when a field is added, because records
 * that compare equal have to hash alike. Nested details are compared and hashed by content, but a
 * device list by the identity of its object.
 */
#include "core/wire/message.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "core/base/date_time.h"

namespace Velarn::Core {
namespace {

// Doubles are equal when numerically equal (so 0 equals -0) or both NaN.
bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameDetails(const DeviceDetailsPtr& a, const DeviceDetailsPtr& b) {
  // Also covers two nulls. One null against an object is unequal, and two separate objects are
  // compared by content.
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Combines property hashes the way the records promise: h := h * -1521134295 + hash(property),
// wrapping in 32 bits, starting from a value of the record's type.
class HashBuilder {
 public:
  explicit HashBuilder(std::uint32_t type_seed) : h_(type_seed) {}

  HashBuilder& Add(std::uint32_t value) {
    // Unsigned arithmetic makes the wrap well defined, where signed overflow would not be. The
    // multiplier becomes 2773833001, so a state of 1 and a value of 5 give 2773833006. Since the
    // old state is multiplied at each step, the order of the Add calls affects the result.
    h_ = h_ * static_cast<std::uint32_t>(-1521134295) + value;
    return *this;
  }
  HashBuilder& Add(const OptionalText& text) {
    // Absent text adds 0 but still multiplies the state, so later fields keep their position.
    // std::hash may differ between library implementations, so these hashes are not fit for
    // storing or sending.
    return Add(text ? Fold(std::hash<std::string_view>{}(*text)) : 0u);
  }
  HashBuilder& Add(bool value) { return Add(value ? 1u : 0u); }
  HashBuilder& Add(std::int32_t value) { return Add(static_cast<std::uint32_t>(value)); }
  HashBuilder& Add(std::int64_t value) { return Add(Fold(static_cast<std::uint64_t>(value))); }
  HashBuilder& Add(double value) {
    // Equal doubles hash alike: -0 becomes 0 and every NaN the same NaN.
    if (value == 0) value = 0;
    if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
    // The bit pattern is hashed, so values that SameDouble calls equal must have been brought to
    // the same bits by now.
    return Add(Fold(std::bit_cast<std::uint64_t>(value)));
  }
  HashBuilder& Add(const DateTimeOffset& value) { return Add(value.UtcTicks()); }
  HashBuilder& Add(const DeviceDetailsPtr& details) {
    // The cast loses nothing, because DeviceDetails::Hash returns a widened 32-bit state.
    return Add(details ? static_cast<std::uint32_t>(details->Hash()) : 0u);
  }
  HashBuilder& Add(const DeviceListPtr& devices) {
    // Hashes the address, so two lists with equal contents usually hash differently. Message
    // equality compares the pointers as well, which keeps the two consistent.
    return Add(devices ? Fold(std::hash<const void*>{}(devices.get())) : 0u);
  }

  [[nodiscard]] std::size_t Value() const { return h_; }

 private:
  static std::uint32_t Fold(std::uint64_t value) {
    // Mixes the upper half into the lower before truncating: 0x0000000100000002 gives 3. Without
    // this, doubles such as 1.0 and 2.0, whose lower 32 bits are all zero, would hash alike.
    return static_cast<std::uint32_t>(value ^ (value >> 32));
  }

  std::uint32_t h_;
};

// Per-type starting values, so records of different types with equal contents rarely collide.
constexpr std::uint32_t kMessageSeed = 0x4d657373;
constexpr std::uint32_t kDeviceInfoSeed = 0x44496e66;
constexpr std::uint32_t kDeviceDetailsSeed = 0x44446574;
constexpr std::uint32_t kLoginCredentialsSeed = 0x4c43726e;
constexpr std::uint32_t kLoginTokenSeed = 0x4c546b6e;

constexpr std::string_view kMask = "***";
constexpr std::string_view kDeviceListDescription = "DeviceInfo[]";

// Writes `Type { A = 1, B = x }`: null shows as nothing, credentials as the mask.
class TextForm {
 public:
  // The opening brace has no space after it, because Name writes the separator before each field.
  explicit TextForm(std::string_view type) {
    out_.append(type);
    out_.append(" {");
  }

  TextForm& Add(std::string_view name, const OptionalText& text) {
    Name(name);
    if (text) out_.append(*text);
    return *this;
  }
  TextForm& Masked(std::string_view name, const OptionalText& text) {
    Name(name);
    // The mask has a fixed length and reveals only that a value is present. An empty but present
    // credential is masked too.
    if (text) out_.append(kMask);
    return *this;
  }
  TextForm& Add(std::string_view name, bool value) {
    Name(name);
    out_.append(value ? "true" : "false");
    return *this;
  }
  TextForm& Add(std::string_view name, std::int64_t value) {
    Name(name);
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and its error code need not be checked.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
    return *this;
  }
  TextForm& Add(std::string_view name, double value) {
    Name(name);
    // NaN and the infinities get fixed spellings here, and the sign of a NaN is not shown.
    if (std::isnan(value)) {
      out_.append("NaN");
    } else if (std::isinf(value)) {
      out_.append(value < 0 ? "-Infinity" : "Infinity");
    } else {
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1". That takes at most 24 characters, and the locale plays no part.
      char buffer[32];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
      out_.append(buffer, result.ptr);
    }
    return *this;
  }
  TextForm& Add(std::string_view name, const DateTimeOffset& value) {
    Name(name);
    // A date that cannot be written gets a placeholder, so the rest of the record is still shown.
    if (!AppendDateTime(out_, value)) out_.append("(out of range)");
    return *this;
  }
  TextForm& Add(std::string_view name, const DeviceDetailsPtr& details) {
    Name(name);
    if (details) out_.append(details->ToString());
    return *this;
  }
  TextForm& Add(std::string_view name, const DeviceListPtr& devices) {
    Name(name);
    // Only a fixed label is written, so neither the entries nor their number appear in the text.
    if (devices) out_.append(kDeviceListDescription);
    return *this;
  }

  std::string Finish() {
    out_.append(" }");
    // Moves the text out, so this must be the last call on the builder. Without std::move the
    // member would be copied, since only local variables are moved implicitly on return.
    return std::move(out_);
  }

 private:
  void Name(std::string_view name) {
    // A space goes before the first field and a comma before later ones. An absent value leaves
    // nothing after the equals sign, so a token form without a token reads "LoginToken { Token =
    // }" with two spaces.
    out_.append(first_ ? " " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(" = ");
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace

// DeviceDetails

bool operator==(const DeviceDetails& a, const DeviceDetails& b) {
  // The address test only saves work when a record is compared with itself.
  return &a == &b || (a.LocalAddresses == b.LocalAddresses && a.MacAddresses == b.MacAddresses &&
                      a.User == b.User && a.PublicAddress == b.PublicAddress);
}

std::size_t DeviceDetails::Hash() const {
  return HashBuilder(kDeviceDetailsSeed)
      .Add(LocalAddresses)
      .Add(MacAddresses)
      .Add(User)
      .Add(PublicAddress)
      .Value();
}

std::string DeviceDetails::ToString() const {
  return TextForm("DeviceDetails")
      .Add("LocalAddresses", LocalAddresses)
      .Add("MacAddresses", MacAddresses)
      .Add("User", User)
      .Add("PublicAddress", PublicAddress)
      .Finish();
}

// DeviceInfo

bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  // Details goes through SameDetails because comparing the pointers would make two records with
  // equal but separately created details differ.
  return &a == &b ||
         (a.Id == b.Id && a.Name == b.Name && a.Platform == b.Platform &&
          a.LastConnected == b.LastConnected && a.Online == b.Online &&
          SameDetails(a.Details, b.Details) && a.Version == b.Version &&
          a.BackgroundService == b.BackgroundService && a.UpdateStatus == b.UpdateStatus);
}

// Details adds its content hash here, in line with SameDetails in the equality above.
std::size_t DeviceInfo::Hash() const {
  return HashBuilder(kDeviceInfoSeed)
      .Add(Id)
      .Add(Name)
      .Add(Platform)
      .Add(LastConnected)
      .Add(Online)
      .Add(Details)
      .Add(Version)
      .Add(BackgroundService)
      .Add(UpdateStatus)
      .Value();
}

std::string DeviceInfo::ToString() const {
  return TextForm("DeviceInfo")
      .Add("Id", Id)
      .Add("Name", Name)
      .Add("Platform", Platform)
      .Add("LastConnected", LastConnected)
      .Add("Online", Online)
      .Add("Details", Details)
      .Add("Version", Version)
      .Add("BackgroundService", BackgroundService)
      .Add("UpdateStatus", UpdateStatus)
      .Finish();
}

// Message

bool operator==(const Message& a, const Message& b) {
  // The coordinates go through SameDouble because a plain comparison would make a message holding
  // NaN unequal to its own copy. Devices is compared as a pointer, so equal lists in separate
  // objects make the messages differ.
  return &a == &b ||
         (a.Kind == b.Kind && a.Id == b.Id && a.Secret == b.Secret && a.Name == b.Name &&
          a.Platform == b.Platform && a.Control == b.Control && a.Action == b.Action &&
          SameDouble(a.X, b.X) && SameDouble(a.Y, b.Y) && a.Text == b.Text && a.Key == b.Key &&
          SameDouble(a.EndX, b.EndX) && SameDouble(a.EndY, b.EndY) && a.Delta == b.Delta &&
          a.Token == b.Token && a.Size == b.Size && a.Sequence == b.Sequence && a.Hash == b.Hash &&
          a.Data == b.Data && a.Devices == b.Devices && a.FixedPassword == b.FixedPassword &&
          a.Online == b.Online && SameDetails(a.Details, b.Details) &&
          a.PreviousToken == b.PreviousToken);
}

// The method is not called Hash as in the other records because Message already has a field of
// that name.
std::size_t Message::HashCode() const {
  return HashBuilder(kMessageSeed)
      .Add(Kind)
      .Add(Id)
      .Add(Secret)
      .Add(Name)
      .Add(Platform)
      .Add(Control)
      .Add(Action)
      .Add(X)
      .Add(Y)
      .Add(Text)
      .Add(Key)
      .Add(EndX)
      .Add(EndY)
      .Add(Delta)
      .Add(Token)
      .Add(Size)
      .Add(Sequence)
      .Add(Hash)
      .Add(Data)
      .Add(Devices)
      .Add(FixedPassword)
      .Add(Online)
      .Add(Details)
      .Add(PreviousToken)
      .Value();
}

std::string Message::ToString() const {
  // Delta and Sequence are widened explicitly to choose the integer overload. A narrower integer
  // would convert equally well to bool, std::int64_t and double, which makes the call ambiguous.
  return TextForm("Message")
      .Add("Kind", Kind)
      .Add("Id", Id)
      .Masked("Secret", Secret)
      .Add("Name", Name)
      .Add("Platform", Platform)
      .Add("Control", Control)
      .Add("Action", Action)
      .Add("X", X)
      .Add("Y", Y)
      .Add("Text", Text)
      .Add("Key", Key)
      .Add("EndX", EndX)
      .Add("EndY", EndY)
      .Add("Delta", std::int64_t{Delta})
      .Masked("Token", Token)
      .Add("Size", Size)
      .Add("Sequence", std::int64_t{Sequence})
      .Add("Hash", Hash)
      .Add("Data", Data)
      .Add("Devices", Devices)
      .Add("FixedPassword", FixedPassword)
      .Add("Online", Online)
      .Add("Details", Details)
      .Masked("PreviousToken", PreviousToken)
      .Finish();
}

// LoginCredentials and LoginToken

std::size_t LoginCredentials::Hash() const {
  // The password takes part in the hash although ToString masks it, so credentials that differ
  // only in the password usually hash differently.
  return HashBuilder(kLoginCredentialsSeed).Add(Username).Add(Password).Value();
}

std::string LoginCredentials::ToString() const {
  return TextForm("LoginCredentials")
      .Add("Username", Username)
      .Masked("Password", Password)
      .Finish();
}

std::size_t LoginToken::Hash() const { return HashBuilder(kLoginTokenSeed).Add(Token).Value(); }

std::string LoginToken::ToString() const {
  // With a token present the result is "LoginToken { Token = *** }".
  return TextForm("LoginToken").Masked("Token", Token).Finish();
}

}  // namespace Velarn::Core
