/*
 * Checks how the wire records compare, hash and print. Records are built with designated
 * initializers, then put through ==, the hash methods and ToString. The Message equality cases run
 * as a parameterized suite: each variant changes a copy of one base message, and its expected
 * verdict also decides whether the hashes must agree. Further tests fix rules that plain member
 * comparison would not give, such as NaN matching NaN and timestamps comparing by instant. The
 * text tests fix the printed layout and the masking of secrets.
 */
#include "core/wire/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/date_time.h"

namespace Velarn::Core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result is dereferenced unchecked, so pass only an hour and offset that form a valid time.
// The hour is local to the offset: At(14, 120) means 12:00 UTC.
DateTimeOffset At(int hour, int offset_minutes) {
  return *MakeDateTime(2024, 5, 1, hour, 0, 0, 0, offset_minutes);
}

TEST(MessageTest, OnlyKindLeavesEverythingElseEmpty) {
  const Message m{.Kind = "x"};
  EXPECT_EQ(m.Kind, "x");
  // Pointers avoid copying the optionals. The braced list needs one common pointer type, so a
  // field of another type cannot join it.
  for (const auto* text : {&m.Id, &m.Secret, &m.Name, &m.Platform, &m.Action, &m.Text, &m.Key,
                           &m.Token, &m.Hash, &m.Data, &m.PreviousToken}) {
    EXPECT_FALSE(text->has_value());
  }
  EXPECT_EQ(m.X, 0);
  EXPECT_EQ(m.Y, 0);
  EXPECT_EQ(m.EndX, 0);
  EXPECT_EQ(m.EndY, 0);
  EXPECT_EQ(m.Delta, 0);
  EXPECT_EQ(m.Size, 0);
  EXPECT_EQ(m.Sequence, 0);
  EXPECT_FALSE(m.Control || m.FixedPassword || m.Online);
  EXPECT_EQ(m.Devices, nullptr);
  EXPECT_EQ(m.Details, nullptr);
}

TEST(MessageTest, DeviceDetailsFromThreeValuesTakesTheNoValueText) {
  // PublicAddress is left out on purpose: its default is the no-value text, not an empty string.
  const DeviceDetails d{.LocalAddresses = "10.0.0.2", .MacAddresses = "aa:bb", .User = "ann"};
  EXPECT_EQ(d.PublicAddress, std::string(Shared::kNoValue));
}

// Each case changes a copy of the base message; `equal` says whether it still equals the base.
struct MessageVariant {
  // Becomes part of the test's name, so it must be unique and made of characters GoogleTest
  // accepts there.
  const char* name;
  // A plain function pointer, so a variant's lambda cannot capture anything.
  void (*change)(Message&);
  bool equal;
};

class MessageEqualityTest : public testing::TestWithParam<MessageVariant> {};

TEST_P(MessageEqualityTest, ComparesAndHashesByValue) {
  static const auto devices = std::make_shared<const DeviceList>();
  const Message base{.Kind = "input",
                     .X = 0.5,
                     .Text = "",
                     .Devices = devices,
                     .Details = std::make_shared<DeviceDetails>(DeviceDetails{.User = "ann"})};
  // The copy shares the Details object with base. Variants therefore replace the pointer instead
  // of editing the object, which base would see too.
  Message other = base;
  GetParam().change(other);
  EXPECT_EQ(base == other, GetParam().equal);
  EXPECT_EQ(base != other, !GetParam().equal);
  // Equal messages must hash alike, but unequal ones may collide, so nothing is asserted about
  // their hashes.
  if (GetParam().equal) {
    EXPECT_EQ(base.HashCode(), other.HashCode());
  }
}

// Device lists compare by pointer, so another empty list is unequal, while Details compare by
// content. Empty text differs from absent text. Y starts at 0, and -0.0 equals it despite a
// different bit pattern, so the hash must not use the raw bits.
INSTANTIATE_TEST_SUITE_P(
    Variants, MessageEqualityTest,
    testing::Values(
        MessageVariant{"Unchanged", [](Message&) {}, true},
        MessageVariant{"EmptyTextBecomesNull", [](Message& m) { m.Text.reset(); }, false},
        MessageVariant{"KindInOtherCase", [](Message& m) { m.Kind = "Input"; }, false},
        MessageVariant{"MinusZeroForZero", [](Message& m) { m.Y = -0.0; }, true},
        MessageVariant{"OtherDouble", [](Message& m) { m.X = 0.25; }, false},
        MessageVariant{"EqualButDistinctDeviceList",
                       [](Message& m) { m.Devices = std::make_shared<const DeviceList>(); }, false},
        MessageVariant{"NoDeviceList", [](Message& m) { m.Devices.reset(); }, false},
        MessageVariant{"EqualDetailsInAnotherObject",
                       [](Message& m) {
                         m.Details = std::make_shared<DeviceDetails>(DeviceDetails{.User = "ann"});
                       },
                       true},
        MessageVariant{"OtherDetails",
                       [](Message& m) {
                         m.Details = std::make_shared<DeviceDetails>(DeviceDetails{.User = "bob"});
                       },
                       false},
        MessageVariant{"NoDetails", [](Message& m) { m.Details.reset(); }, false},
        MessageVariant{"OtherSize", [](Message& m) { m.Size = 1; }, false},
        MessageVariant{"OtherPreviousToken", [](Message& m) { m.PreviousToken = "t"; }, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MessageTest, NaNEqualsNaNAndHashesAlike) {
  const Message a{.Kind = "input", .X = kNaN};
  // Negation flips the sign bit, so a and b hold different bit patterns and a hash over raw bits
  // would separate them.
  const Message b{.Kind = "input", .X = -kNaN};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.HashCode(), b.HashCode());
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_NE(a, (Message{.Kind = "input", .X = 0}));
}

TEST(MessageTest, NullDeviceListsAndTheSameListAreEqual) {
  const auto list = std::make_shared<const DeviceList>(DeviceList{nullptr});
  EXPECT_EQ((Message{.Kind = "history"}), (Message{.Kind = "history"}));
  EXPECT_EQ((Message{.Kind = "history", .Devices = list}),
            (Message{.Kind = "history", .Devices = list}));
}

TEST(MessageTest, CopyWithChangesSharesNestedObjectsAndLeavesTheSourceAlone) {
  const Message source{.Kind = "register",
                       .Token = "old",
                       .Devices = std::make_shared<const DeviceList>(),
                       .Details = std::make_shared<DeviceDetails>()};
  // A shallow copy: the shared pointers are copied, so both messages refer to the same list and
  // details, while Token is a separate value.
  Message copy = source;
  copy.Token = "new";
  EXPECT_EQ(copy.Devices.get(), source.Devices.get());
  EXPECT_EQ(copy.Details.get(), source.Details.get());
  EXPECT_EQ(source.Token, "old");
  EXPECT_NE(copy, source);
}

TEST(DeviceInfoTest, EqualityIsByInstantNotOffset) {
  // 14:00 at +120 minutes is 12:00 UTC, the same instant as b. c shows the same clock time as a
  // but is two hours later.
  const DeviceInfo a{.Id = "123456789", .LastConnected = At(14, 120)};
  const DeviceInfo b{.Id = "123456789", .LastConnected = At(12, 0)};
  const DeviceInfo c{.Id = "123456789", .LastConnected = At(14, 0)};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, c);
}

TEST(DeviceInfoTest, NestedDetailsCompareByValue) {
  // Each call allocates a new object, so equality below can only come from the contents.
  auto details = [](const char* user) {
    return std::make_shared<DeviceDetails>(DeviceDetails{.User = user});
  };
  EXPECT_EQ((DeviceInfo{.Details = details("ann")}), (DeviceInfo{.Details = details("ann")}));
  EXPECT_EQ((DeviceInfo{.Details = details("ann")}).Hash(),
            (DeviceInfo{.Details = details("ann")}).Hash());
  EXPECT_NE((DeviceInfo{.Details = details("ann")}), (DeviceInfo{.Details = details("bob")}));
  EXPECT_NE((DeviceInfo{.Details = details("ann")}), (DeviceInfo{}));
}

TEST(RecordTextTest, CredentialsAreMaskedAndNullShowsEmpty) {
  const auto credentials = LoginCredentials{.Username = "ann", .Password = "hunter22"}.ToString();
  EXPECT_NE(credentials.find("ann"), std::string::npos);
  EXPECT_EQ(credentials.find("hunter22"), std::string::npos);
  EXPECT_EQ(credentials, "LoginCredentials { Username = ann, Password = *** }");

  EXPECT_EQ(LoginToken{.Token = "abc"}.ToString(), "LoginToken { Token = *** }");
  // An absent token prints as nothing instead of ***, which leaves two spaces before the brace.
  EXPECT_EQ(LoginToken{}.ToString(), "LoginToken { Token =  }");

  const auto message = Message{.Kind = "join", .Token = "tok", .PreviousToken = "prev"}.ToString();
  EXPECT_NE(message.find("Secret = ,"), std::string::npos) << message;
  // The trailing comma matters: PreviousToken comes last and is followed by a brace, so it cannot
  // satisfy this search.
  EXPECT_NE(message.find("Token = ***,"), std::string::npos) << message;
  EXPECT_NE(message.find("PreviousToken = *** }"), std::string::npos) << message;
  // The search is case-sensitive, so the field names Token and PreviousToken do not match these
  // lowercase values.
  EXPECT_EQ(message.find("tok,"), std::string::npos) << message;
  EXPECT_EQ(message.find("prev"), std::string::npos) << message;
}

TEST(RecordTextTest, ShowsTypeNameValuesNestedRecordsAndDeviceListType) {
  const DeviceInfo info{.Id = "1", .LastConnected = At(14, 120), .Online = true};
  const auto entry = std::make_shared<const DeviceInfo>(info);
  const Message m{.Kind = "history",
                  .X = 0.5,
                  .Delta = -3,
                  .Devices = std::make_shared<const DeviceList>(DeviceList{entry}),
                  .Details = std::make_shared<DeviceDetails>(DeviceDetails{.User = "ann"})};
  const auto text = m.ToString();
  EXPECT_TRUE(text.starts_with("Message { Kind = history, Id = , ")) << text;
  EXPECT_NE(text.find("X = 0.5, Y = 0,"), std::string::npos) << text;
  EXPECT_NE(text.find("Delta = -3,"), std::string::npos) << text;
  EXPECT_NE(text.find("Devices = DeviceInfo[],"), std::string::npos) << text;
  // The message has no Id of its own, so a match could only come from the list's entry.
  EXPECT_EQ(text.find("Id = 1"), std::string::npos) << "entries are not listed: " << text;
  EXPECT_NE(text.find("Details = DeviceDetails { LocalAddresses = , MacAddresses = , User = ann, "
                      "PublicAddress = - }"),
            std::string::npos)
      << text;
  // The time prints in its own offset, not in UTC: 120 minutes appear as +02:00.
  EXPECT_NE(info.ToString().find("LastConnected = 2024-05-01T14:00:00+02:00, Online = true"),
            std::string::npos)
      << info.ToString();
  EXPECT_NE(Message{.X = kNaN}.ToString().find("X = NaN"), std::string::npos);
}

}  // namespace
}  // namespace Velarn::Core
