/*
 * Checks how records are written to JSON and read back, through the one shared MessageJsonContext.
 * The writing tests compare exact text, because member order, nulls and number format are part of
 * the wire form. The round-trip tests feed written text to the reader and compare records. The
 * table of ReadCase entries then gives the reader hand-written JSON, both odd but legal and
 * malformed, and the last tests do the same for the smaller records. Bad values fail with
 * InvalidArgumentError when writing and with JsonError when reading.
 */
#include "core/wire/message_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/date_time.h"
#include "core/base/errors.h"

namespace Velarn::Core {
namespace {

const MessageJsonContext& Json() { return MessageJsonContext::Default(); }

// Gives every member a value, many of them at an edge: the smallest double, negative zero, the
// integer limits, a text with characters to escape, and an empty rather than absent previous
// token. The write and round-trip tests share it, so a change here also changes the text they
// search for.
Message FullMessage() {
  // The same details object hangs on both the message and its device entry, and is written out in
  // full at each place.
  auto details =
      std::make_shared<DeviceDetails>(DeviceDetails{.LocalAddresses = "10.0.0.2, 192.168.1.4",
                                                    .MacAddresses = "AA-BB-CC-DD-EE-FF",
                                                    .User = "ann"});
  auto entry = std::make_shared<DeviceInfo>(
      DeviceInfo{.Id = "123456789",
                 .Name = "Kitchen \"PC\"",
                 .Platform = "linux",
                 .LastConnected = *MakeDateTime(2024, 5, 1, 14, 0, 30, 5'000'000, 120),
                 .Online = true,
                 .Details = details,
                 .Version = "1.2.3",
                 .BackgroundService = true,
                 .UpdateStatus = "current"});
  // The device list holds a real entry and a null one, since a list may contain both.
  return Message{.Kind = "history",
                 .Id = "id",
                 .Secret = "s3cret",
                 .Name = "Zoë 😀",
                 .Platform = "linux",
                 .Control = true,
                 .Action = "drag",
                 .X = 0.1,
                 .Y = 1.0 / 3,
                 .Text = "line\nbreak\ttab \\ \x01",
                 .Key = "Enter",
                 .EndX = 5e-324,
                 .EndY = -0.0,
                 .Delta = -5,
                 .Token = "tok",
                 .Size = std::numeric_limits<std::int64_t>::max(),
                 .Sequence = std::numeric_limits<std::int32_t>::min(),
                 .Hash = std::string(64, 'A'),
                 .Data = "AAEC",
                 .Devices = std::make_shared<const DeviceList>(DeviceList{entry, nullptr}),
                 .FixedPassword = true,
                 .Online = true,
                 .Details = details,
                 .PreviousToken = ""};
}

// Compares addresses, so two calls must give the same object and not just equal ones.
TEST(MessageJsonTest, DefaultIsOneInstance) { EXPECT_EQ(&Json(), &MessageJsonContext::Default()); }

TEST(MessageJsonTest, MessageWithOnlyKindIsWrittenWithAllMembersInOrder) {
  // Nothing is left out for having its default: absent texts are written as null, numbers as 0 and
  // flags as false. The whole text is compared, so a new or moved member must be entered here too.
  EXPECT_EQ(Json().WriteMessage(Message{.Kind = "x"}),
            R"({"kind":"x","id":null,"secret":null,"name":null,"platform":null,"control":false,)"
            R"("action":null,"x":0,"y":0,"text":null,"key":null,"endX":0,"endY":0,"delta":0,)"
            R"("token":null,"size":0,"sequence":0,"hash":null,"data":null,"devices":null,)"
            R"("fixedPassword":false,"online":false,"details":null,"previousToken":null})");
}

TEST(MessageJsonTest, OtherRecordsAreWrittenWithAllMembersInOrder) {
  // The public address was not set, yet "-" is written, because that is its default and not null.
  EXPECT_EQ(Json().WriteDeviceDetails(DeviceDetails{.User = "u"}),
            R"({"localAddresses":null,"macAddresses":null,"user":"u","publicAddress":"-"})");
  // The fraction 5'000'000 comes out as .5, so it counts units of which ten million make a second,
  // and trailing zeros are dropped. The offset of 120 minutes becomes +02:00.
  EXPECT_EQ(
      Json().WriteDeviceInfo(DeviceInfo{
          .Id = "1", .LastConnected = *MakeDateTime(2024, 5, 1, 14, 0, 30, 5'000'000, 120)}),
      R"({"id":"1","name":null,"platform":null,"lastConnected":"2024-05-01T14:00:30.5+02:00",)"
      R"("online":false,"details":null,"version":null,"backgroundService":false,)"
      R"("updateStatus":null})");
  // A date that was never set is still written as a full date, the first day of year 1 at offset
  // zero.
  EXPECT_NE(
      Json().WriteDeviceInfo(DeviceInfo{}).find(R"("lastConnected":"0001-01-01T00:00:00+00:00")"),
      std::string::npos);
  EXPECT_EQ(Json().WriteLoginCredentials({.Username = "ann", .Password = "pw"}),
            R"({"username":"ann","password":"pw"})");
  EXPECT_EQ(Json().WriteLoginToken({.Token = "t"}), R"({"token":"t"})");
  EXPECT_EQ(Json().WriteLoginToken({}), R"({"token":null})");
}

TEST(MessageJsonTest, NumbersAreShortestRoundTripAndTextsMinimallyEscaped) {
  const auto json = Json().WriteMessage(FullMessage());
  // One third needs sixteen digits to read back as the same double, while 0.1 needs only one.
  EXPECT_NE(json.find(R"("x":0.1,"y":0.3333333333333333,)"), std::string::npos) << json;
  // Negative zero keeps its sign, and the smallest double is not rounded to 0.
  EXPECT_NE(json.find(R"("endX":5e-324,"endY":-0,"delta":-5,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("size":9223372036854775807,"sequence":-2147483648,)"), std::string::npos);
  EXPECT_NE(json.find(R"("text":"line\nbreak\ttab \\ \u0001")"), std::string::npos) << json;
  // Characters outside ASCII are written as plain UTF-8, not as escapes.
  EXPECT_NE(json.find(R"("name":"Zoë 😀")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("name":"Kitchen \"PC\"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("devices":[{"id":"123456789",)"), std::string::npos) << json;
  // A null entry keeps its place in the array.
  EXPECT_NE(json.find(R"("updateStatus":"current"},null],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("previousToken":""})"), std::string::npos) << json;
}

TEST(MessageJsonTest, NonFiniteNumbersAndBadTextsAreRefusedWhenWriting) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // JSON has no way to write NaN or infinity. Each of the four double members is tried, so that
  // none of them misses the check.
  EXPECT_THROW((void)Json().WriteMessage(Message{.Kind = "input", .X = kNaN}),
               InvalidArgumentError);
  EXPECT_THROW((void)Json().WriteMessage(Message{.Y = kInf}), InvalidArgumentError);
  EXPECT_THROW((void)Json().WriteMessage(Message{.EndX = -kInf}), InvalidArgumentError);
  EXPECT_THROW((void)Json().WriteMessage(Message{.EndY = kNaN}), InvalidArgumentError);
  // Texts must be UTF-8 so that the peer's strict reader accepts them.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong form of the
    // slash, an encoded surrogate, and a code point just above U+10FFFF.
    EXPECT_THROW((void)Json().WriteMessage(Message{.Text = bad}), InvalidArgumentError) << bad;
  }
  // Negative ticks lie before year 1 and have no written form.
  EXPECT_THROW((void)Json().WriteDeviceInfo(DeviceInfo{.LastConnected = {.ticks = -1}}),
               InvalidArgumentError);
}

// Long texts are scanned several bytes at a time: whatever must be escaped, or is not UTF-8, is still
// found at every place of a long text.
TEST(MessageJsonTest, TextsAreEscapedAndCheckedAtEveryPlace) {
  const std::string plain(40, 'Q');
  // Each special text is paired with its written form. Those from 0x7f on are written unchanged,
  // which catches a scan that escapes too much as well as one that misses something.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"}, {"\x7f", "\x7f"}, {" ", " "}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}};
  // Runs from 0 to 40 inclusive, so the special text also stands before the first and after the
  // last plain character, 41 places in all.
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    for (const auto& [special, written] : specials) {
      const std::string text = plain.substr(0, at) + special + plain.substr(at);
      const auto json = Json().WriteMessage(Message{.Text = text});
      const std::string expected = plain.substr(0, at) + written + plain.substr(at);
      // The closing quote and comma are part of the search, so nothing extra can follow the
      // expected text.
      EXPECT_NE(json.find("\"text\":\"" + expected + "\","), std::string::npos) << at << " " << json;
      EXPECT_EQ(Json().ReadMessage(json)->Text, text) << at;
    }
    // The lone 0xc3 is followed by a plain character at most places and by the end of the text at
    // the last one. Both must be refused.
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80"}) {
      const std::string text = plain.substr(0, at) + bad + plain.substr(at);
      EXPECT_THROW((void)Json().WriteMessage(Message{.Text = text}), InvalidArgumentError) << at;
    }
  }
}

TEST(MessageJsonTest, EveryRecordRoundTrips) {
  const Message message = FullMessage();
  const auto json = Json().WriteMessage(message);
  const auto back = Json().ReadMessage(json);
  ASSERT_TRUE(back);
  // Device lists compare by identity, so compare the entries and then the rest with the list
  // swapped in.
  ASSERT_TRUE(back->Devices);
  ASSERT_EQ(back->Devices->size(), 2u);
  // The pointers differ after reading, so the objects behind them are compared.
  EXPECT_EQ(*(*back->Devices)[0], *(*message.Devices)[0]);
  EXPECT_EQ((*back->Devices)[1], nullptr);
  // With the original list put into the copy, one comparison covers all the other members,
  // including the details.
  Message same = *back;
  same.Devices = message.Devices;
  EXPECT_EQ(same, message);
  // Needs its own check because -0.0 == 0.0, so the comparison above would pass with the sign
  // lost.
  EXPECT_TRUE(std::signbit(back->EndY));
  // Writing again must give the same text, which also covers what equality does not see.
  EXPECT_EQ(Json().WriteMessage(*back), json);

  const DeviceInfo& info = *(*message.Devices)[0];
  EXPECT_EQ(Json().ReadDeviceInfo(Json().WriteDeviceInfo(info)), info);
  EXPECT_EQ(Json().ReadDeviceDetails(Json().WriteDeviceDetails(*message.Details)),
            *message.Details);
  // An explicit null address must come back as null and not turn into the default "-".
  EXPECT_EQ(Json().ReadDeviceDetails(Json().WriteDeviceDetails(DeviceDetails{.PublicAddress = {}})),
            DeviceDetails{.PublicAddress = {}});
  const LoginCredentials credentials{.Username = "ann", .Password = "p\"w"};
  EXPECT_EQ(Json().ReadLoginCredentials(Json().WriteLoginCredentials(credentials)), credentials);
  EXPECT_EQ(Json().ReadLoginToken(Json().WriteLoginToken({.Token = "t"})),
            LoginToken{.Token = "t"});
  EXPECT_EQ(Json().ReadLoginToken(Json().WriteLoginToken({})), LoginToken{});
  // A message with nothing set, not even a kind, can be both written and read.
  EXPECT_EQ(Json().ReadMessage(Json().WriteMessage(Message{})), Message{});
}

TEST(MessageJsonTest, ReadAndWriteByTypeServeEveryRecord) {
  // The templates accept the record types only. A plain string or a bare device list is no record
  // and is turned away at compile time.
  static_assert(JsonRecord<Message> && JsonRecord<LoginToken> && !JsonRecord<std::string> &&
                !JsonRecord<DeviceList>);
  const LoginCredentials credentials{.Username = "u", .Password = "p"};
  EXPECT_EQ(Json().Write(credentials), Json().WriteLoginCredentials(credentials));
  EXPECT_EQ(Json().Read<LoginCredentials>(Json().Write(credentials)), credentials);
  // A JSON null is a valid answer meaning no record, whereas a root of the wrong type is an error.
  EXPECT_EQ(Json().Read<DeviceDetails>("null"), std::nullopt);
  EXPECT_THROW((void)Json().Read<Message>("[]"), JsonError);
}

TEST(MessageJsonTest, DoublesReadBackExactly) {
  // Values that break careless formatting: sums needing 17 digits, exponents of either sign,
  // numbers below the normal range, the largest double and one just below it. 9007199254740993 is
  // 2^53 + 1, which no double can hold, so the literal itself is already rounded to 2^53.
  const double values[] = {0.1 + 0.2,
                           1e21,
                           1e-7,
                           123456.789,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           -2.5e-310,
                           0.30000000000000004,
                           9007199254740993.0,
                           1.7976931348623155e308};
  for (double v : values) {
    const auto back = Json().ReadMessage(Json().WriteMessage(Message{.X = v}));
    // Exact comparison is meant here: a tolerance would hide a lost last digit.
    EXPECT_EQ(back->X, v) << Json().WriteMessage(Message{.X = v});
  }
}

// One case of the reader: the JSON text and either the failure or a check of the record read.
struct ReadCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::string json;
  bool fails;
  // Stays null only for cases that must fail. The others need one, as it is called without a test
  // for null.
  void (*check)(const std::optional<Message>&) = nullptr;
};

class MessageReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(MessageReadTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  if (c.fails) {
    // The error type matters too: any other exception fails the case.
    EXPECT_THROW((void)Json().ReadMessage(c.json), JsonError) << c.json;
    return;
  }
  std::optional<Message> read;
  // Stops here on an exception, so the check never sees a record that was not read. It may still
  // see an empty optional, which is what the text null gives.
  ASSERT_NO_THROW(read = Json().ReadMessage(c.json)) << c.json;
  c.check(read);
}

// Takes a plain function pointer, so the lambdas in the table cannot capture anything. Their auto
// parameter is fixed by the conversion to this type.
ReadCase Ok(const char* name, std::string json, void (*check)(const std::optional<Message>&)) {
  return {name, std::move(json), false, check};
}
ReadCase Fails(const char* name, std::string json) { return {name, std::move(json), true}; }

// The outer object counts as one level, so Nested(64) holds 63 arrays and is still read, while
// Nested(65) holds 64 and is refused. The depth limit thus applies inside skipped members as well.
std::string Nested(int levels) {
  // An unknown member holding arrays nested so that the whole text has `levels` levels.
  return R"({"kind":"x","deep":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// Accepted cases come first, refused ones after. Unknown members are skipped whatever their value,
// even a number too large for a double, but their text must still be valid JSON and UTF-8. Names
// match by exact case after escapes are resolved, and the last duplicate wins. Null is fine for
// texts, details and lists, but not for numbers, flags or dates. Integers must be written without
// fraction or exponent, so 1.0 and 1e2 are refused for delta although their values are whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageReadTest,
    testing::Values(
        Ok("OnlyKind", R"({"kind":"x"})",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "x"})); }),
        Ok("WhitespaceAroundTokens", " \n\t{ \"kind\" : \"x\" , \"x\" : 0.5 }\r\n ",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "x", .X = 0.5})); }),
        Ok("UnknownMemberWithNestedValuesIsSkipped",
           R"({"kind":"x","extra":{"a":[1,{"b":[null,true,"s",{"kind":"y"}]}],"c":{}},"y":1})",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "x", .Y = 1})); }),
        Ok("UnknownScalarMembersAreSkipped",
           R"({"a":1,"b":"t","c":null,"d":false,"e":1e999,"kind":"x"})",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "x"})); }),
        Ok("NameInOtherCaseMatchesNothing", R"({"Kind":"x","KIND":"y","Control":true})",
           [](const auto& m) { EXPECT_EQ(m, Message{}); }),
        Ok("EscapedNameMatches", R"({"\u006bind":"x","end\u0058":0.5})",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "x", .EndX = 0.5})); }),
        Ok("KindNull", R"({"kind":null})", [](const auto& m) { EXPECT_EQ(m, Message{}); }),
        Ok("EmptyObject", "{}", [](const auto& m) { EXPECT_EQ(m, Message{}); }),
        Ok("LiteralNull", " null ", [](const auto& m) { EXPECT_FALSE(m.has_value()); }),
        Ok("LastDuplicateWins", R"({"kind":"a","text":"1","kind":"b","text":null})",
           [](const auto& m) { EXPECT_EQ(m, (Message{.Kind = "b"})); }),
        Ok("DuplicateDetailsReplaced", R"({"details":{"user":"a"},"details":{"user":"b"}})",
           [](const auto& m) { EXPECT_EQ(m->Details->User, "b"); }),
        Ok("DetailsThenNull", R"({"details":{"user":"a"},"details":null})",
           [](const auto& m) { EXPECT_EQ(m->Details, nullptr); }),
        Ok("EscapedTexts", R"({"text":"a\"b\\c\/\n\u00e9\ud83d\ude00","key":""})",
           [](const auto& m) {
             EXPECT_EQ(m->Text, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
             // An empty text is a value of its own and is not read as null.
             EXPECT_EQ(m->Key, "");
           }),
        Ok("LongEscapedTextArrivesInPieces",
           R"({"data":")" + std::string(5000, 'a') + R"(\n)" + std::string(5000, 'b') + R"("})",
           [](const auto& m) {
             // All 10001 characters must be there, with the line break between the halves: nothing
             // may be lost or repeated where the pieces meet.
             EXPECT_EQ(m->Data, std::string(5000, 'a') + "\n" + std::string(5000, 'b'));
           }),
        Ok("IntegerBounds",
           R"({"delta":-2147483648,"sequence":2147483647,"size":-9223372036854775808})",
           [](const auto& m) {
             // The limits themselves are still in range. The failing cases further down go one
             // step beyond them.
             EXPECT_EQ(m->Delta, std::numeric_limits<std::int32_t>::min());
             EXPECT_EQ(m->Sequence, std::numeric_limits<std::int32_t>::max());
             EXPECT_EQ(m->Size, std::numeric_limits<std::int64_t>::min());
           }),
        Ok("LargestSize", R"({"size":9223372036854775807,"delta":-0})",
           [](const auto& m) { EXPECT_EQ(m->Size, std::numeric_limits<std::int64_t>::max()); }),
        Ok("DoublesFromAnyJsonNumber", R"({"x":5,"y":-0,"endX":2.5E-1,"endY":1e-400})",
           [](const auto& m) {
             EXPECT_EQ(m->X, 5);
             // The sign survives even though -0 is written like an integer.
             EXPECT_TRUE(std::signbit(m->Y));
             EXPECT_EQ(m->EndX, 0.25);
             // A number too small for a double becomes 0 and is accepted, unlike 1e400, which is
             // too large and fails.
             EXPECT_EQ(m->EndY, 0);
           }),
        Ok("BigIntegerForDouble", R"({"x":18446744073709551616,"y":18446744073709551615})",
           [](const auto& m) {
             // This is 2^64, one more than an unsigned 64-bit integer can hold, so it has to be
             // read as a double.
             EXPECT_EQ(m->X, 18446744073709551616.0);
             // 2^64 - 1 needs 64 significant bits and a double has 53, so it rounds up to 2^64.
             EXPECT_EQ(m->Y, 18446744073709551616.0);
           }),
        Ok("DevicesWithOneNull", R"({"devices":[null]})",
           [](const auto& m) {
             // A list with one null in it is not the same as no list, so both the list and its
             // length are checked before the entry.
             ASSERT_TRUE(m->Devices);
             ASSERT_EQ(m->Devices->size(), 1u);
             EXPECT_EQ((*m->Devices)[0], nullptr);
           }),
        Ok("DevicesNull", R"({"devices":null})",
           [](const auto& m) { EXPECT_EQ(m->Devices, nullptr); }),
        Ok("DevicesEmpty", R"({"devices":[]})",
           [](const auto& m) { EXPECT_TRUE(m->Devices && m->Devices->empty()); }),
        Ok("DeviceEntriesWithDetailsAndDefaults",
           R"({"devices":[{"id":"1","details":{"user":"u"},"x":[{}]},{"lastConnected":"2024-05-01T12:00:00Z"}],"kind":"history"})",
           [](const auto& m) {
             ASSERT_EQ(m->Devices->size(), 2u);
             const DeviceInfo& first = *(*m->Devices)[0];
             EXPECT_EQ(first.Id, "1");
             // The first entry has no date and keeps the default, as a missing member is no error.
             EXPECT_EQ(first.LastConnected.ticks, 0);
             EXPECT_EQ(first.Details->User, "u");
             // Details inside a device entry get their defaults just as those of the message do.
             EXPECT_EQ(first.Details->PublicAddress, "-");
             // Dates compare by the moment they name: 12:00 at offset zero equals 14:00 at +02:00.
             EXPECT_EQ((*m->Devices)[1]->LastConnected,
                       *MakeDateTime(2024, 5, 1, 14, 0, 0, 0, 120));
             // The kind stands after the devices, so this shows that the reader finds its way back
             // to the message after the nested entries and the skipped member "x".
             EXPECT_EQ(m->Kind, "history");
           }),
        Ok("EmptyDetailsTakeDefaults", R"({"details":{}})",
           [](const auto& m) { EXPECT_EQ(*m->Details, DeviceDetails{}); }),
        Ok("SixtyFourLevels", Nested(64), [](const auto& m) { EXPECT_EQ(m->Kind, "x"); }),
        Fails("SixtyFiveLevels", Nested(65)), Fails("XNull", R"({"x":null})"),
        Fails("DeltaWithFraction", R"({"delta":1.5})"),
        Fails("DeltaOnePointZero", R"({"delta":1.0})"),
        Fails("DeltaWithExponent", R"({"delta":1e2})"),
        Fails("DeltaAboveInt32", R"({"delta":2147483648})"),
        Fails("SequenceBelowInt32", R"({"sequence":-2147483649})"),
        Fails("SizeAboveInt64", R"({"size":9223372036854775808})"),
        Fails("SizeBelowInt64", R"({"size":-9223372036854775809})"),
        Fails("SizeAsString", R"({"size":"12"})"), Fails("SizeNull", R"({"size":null})"),
        Fails("XAsString", R"({"x":"0.5"})"), Fails("XOverflows", R"({"x":1e400})"),
        Fails("XHugeExponent", R"({"x":1e99999999999999999999})"),
        Fails("ControlAsNumber", R"({"control":1})"),
        Fails("ControlAsString", R"({"control":"true"})"),
        Fails("ControlNull", R"({"control":null})"), Fails("KindAsNumber", R"({"kind":1})"),
        Fails("KindAsObject", R"({"kind":{}})"), Fails("KindAsArray", R"({"kind":[]})"),
        Fails("DevicesAsObject", R"({"devices":{}})"),
        Fails("DevicesAsString", R"({"devices":"x"})"),
        Fails("DeviceEntryNumber", R"({"devices":[1]})"),
        Fails("DeviceEntryArray", R"({"devices":[[]]})"),
        Fails("DeviceEntryWrongDate", R"({"devices":[{"lastConnected":"yesterday"}]})"),
        Fails("DeviceEntryNullDate", R"({"devices":[{"lastConnected":null}]})"),
        Fails("DetailsAsArray", R"({"details":[]})"),
        Fails("DetailsMemberAsNumber", R"({"details":{"user":1}})"), Fails("RootArray", "[]"),
        Fails("RootString", R"("x")"), Fails("RootNumber", "1"), Fails("RootTrue", "true"),
        Fails("Empty", ""), Fails("OnlyWhitespace", "  "),
        Fails("TrailingContent", R"({"kind":"x"} x)"), Fails("SecondValue", R"({"kind":"x"}{})"),
        Fails("TrailingCommaInObject", R"({"kind":"x",})"),
        Fails("TrailingCommaInArray", R"({"devices":[null,]})"),
        Fails("LeadingComment", R"(/*c*/{"kind":"x"})"),
        Fails("TrailingComment", "{\"kind\":\"x\"} // c"), Fails("SingleQuotes", R"({'kind':'x'})"),
        Fails("Unterminated", R"({"kind":"x")"), Fails("InvalidUtf8InText", "{\"kind\":\"\xff\"}"),
        Fails("InvalidUtf8InName", "{\"k\xc3\":\"x\"}"),
        Fails("InvalidUtf8InSkippedValue", "{\"other\":\"\xed\xa0\x80\"}"),
        Fails("LoneSurrogateEscape", R"({"kind":"\ud800"})"),
        Fails("ByteOrderMark", "\xef\xbb\xbf{}"),
        Fails("ControlCharacterInText", "{\"kind\":\"a\x01\"}")),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MessageJsonReadTest, DeviceInfoDetailsAndLoginRecords) {
  const auto info =
      Json().ReadDeviceInfo(R"({"id":"1","lastConnected":"2024-05-01T14:00:30.5+02:00"})");
  ASSERT_TRUE(info);
  // Checked apart from the date, because equal dates may have different offsets.
  EXPECT_EQ(info->LastConnected.offset_minutes, 120);
  EXPECT_EQ(info->LastConnected, *MakeDateTime(2024, 5, 1, 14, 0, 30, 5'000'000, 120));
  EXPECT_EQ(Json().ReadDeviceInfo("{}"), DeviceInfo{});
  EXPECT_EQ(Json().ReadDeviceInfo("null"), std::nullopt);
  // Without an offset the moment would be ambiguous, so such a date is refused.
  EXPECT_THROW((void)Json().ReadDeviceInfo(R"({"lastConnected":"2024-05-01T14:00:30"})"),
               JsonError);
  EXPECT_THROW((void)Json().ReadDeviceInfo(R"({"lastConnected":20240501})"), JsonError);
  // A flag has no null state, so null is an error here while leaving the member out is not.
  EXPECT_THROW((void)Json().ReadDeviceInfo(R"({"online":null})"), JsonError);

  // Left out, the address takes its default. The next check gives null explicitly, and that
  // replaces the default.
  EXPECT_EQ(Json().ReadDeviceDetails(R"({"user":"u"})")->PublicAddress, "-");
  EXPECT_EQ(Json().ReadDeviceDetails(R"({"publicAddress":null})")->PublicAddress, std::nullopt);
  // Here too the last duplicate wins.
  EXPECT_EQ(Json()
                .ReadDeviceDetails(R"({"publicAddress":"1.2.3.4","publicAddress":"5.6.7.8"})")
                ->PublicAddress,
            "5.6.7.8");
  EXPECT_THROW((void)Json().ReadDeviceDetails("[]"), JsonError);

  // Members may come in any order, and a token is unknown to this record and skipped.
  EXPECT_EQ(Json().ReadLoginCredentials(R"({"password":"p","username":"u","token":"t"})"),
            (LoginCredentials{.Username = "u", .Password = "p"}));
  EXPECT_EQ(Json().ReadLoginCredentials("{}"), LoginCredentials{});
  EXPECT_THROW((void)Json().ReadLoginCredentials(R"({"username":true})"), JsonError);
  // The capital letter makes this an unknown member, so the token stays unset and nothing fails.
  EXPECT_EQ(Json().ReadLoginToken(R"({"Token":"t"})"), LoginToken{});
  EXPECT_EQ(Json().ReadLoginToken(R"({"token":"t"})"), LoginToken{.Token = "t"});
  // A complete record followed by another value is refused as a whole.
  EXPECT_THROW((void)Json().ReadLoginToken(R"({"token":"t"} [])"), JsonError);
}

TEST(MessageJsonReadTest, ErrorsNameTheRecordAndTheMember) {
  try {
    (void)Json().ReadMessage(R"({"kind":"x","delta":1.5})");
    // Reached only if nothing was thrown. Without it the test would pass without checking
    // anything.
    FAIL() << "no error";
  } catch (const JsonError& e) {
    // The message must name both the record type and the member, the latter in quotes, so that a
    // bad text can be traced to its place.
    EXPECT_NE(std::string(e.what()).find("Message"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"delta\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace Velarn::Core
