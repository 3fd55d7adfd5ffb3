/*
 * Converts between calendar parts, tick counts and text. A value holds local time as ticks since
 * 0001-01-01, plus an offset in minutes. Parsing checks mainly the shape of the text and leaves
 * the ranges to MakeDateTime(), which turns the date into days and the days into ticks;
 * AppendDateTime() goes the opposite way. Building and writing share one range check, so they
 * accept the same values.
 */
#include "core/base/date_time.h"

#include <array>

namespace Velarn::Core {
namespace {

constexpr std::int64_t kTicksPerSecond = DateTimeOffset::kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kDaysToUnixEpoch = 719'162;

// Howard Hinnant's civil-calendar conversions, counted from 1970-01-01.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so the leap day comes last; January and February count to the year
  // before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 May, m - 3 is 2 and (153 * 2 + 2) / 5 gives 61, the days of March
  // and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives 146096 -
  // 100 + 4 - 1 = 145999 and so year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 61 gives 307 / 153 = 2, which is May, and the next line leaves
  // day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysInMonth(int y, int m) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Fills from the right and pads with zeros. The value must not be negative, and width must be at
// most 8, the buffer's size.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buffer[8];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t pos, int width, int& value) {
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

bool IsRepresentable(const DateTimeOffset& value) {
  if (value.offset_minutes < -kMaxOffsetMinutes || value.offset_minutes > kMaxOffsetMinutes) {
    return false;
  }
  if (value.ticks < 0 || value.ticks > kMaxDateTimeTicks) return false;
  // A local time in range can still leave it as UTC: 0001-01-01T00:30+01:00 falls before year 1.
  const std::int64_t utc = value.UtcTicks();
  return utc >= 0 && utc <= kMaxDateTimeTicks;
}

std::optional<DateTimeOffset> MakeDateTime(int year, int month, int day, int hour, int minute,
                                           int second, std::int64_t fraction_ticks,
                                           int offset_minutes) {
  // The month is checked before DaysInMonth(), which uses it as an array index.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || fraction_ticks < 0 || fraction_ticks >= kTicksPerSecond ||
      offset_minutes < -kMaxOffsetMinutes || offset_minutes > kMaxOffsetMinutes) {
    return std::nullopt;
  }
  // Day 0 is 0001-01-01: DaysFromCivil() gives -719162 for it, and the constant brings that to
  // zero.
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kDaysToUnixEpoch;
  const DateTimeOffset value{.ticks = days * kTicksPerDay +
                                      ((hour * 60LL + minute) * 60 + second) * kTicksPerSecond +
                                      fraction_ticks,
                             .offset_minutes = static_cast<std::int16_t>(offset_minutes)};
  if (!IsRepresentable(value)) return std::nullopt;
  return value;
}

bool AppendDateTime(std::string& out, const DateTimeOffset& value) {
  // Checked before the first append, so a refused value leaves the string as it was.
  if (!IsRepresentable(value)) return false;
  const std::int64_t days = value.ticks / kTicksPerDay;
  std::int64_t rest = value.ticks % kTicksPerDay;
  const Civil civil = CivilFromDays(days - kDaysToUnixEpoch);
  const std::int64_t fraction = rest % kTicksPerSecond;
  rest /= kTicksPerSecond;

  AppendDigits(out, civil.year, 4);
  out.push_back('-');
  AppendDigits(out, civil.month, 2);
  out.push_back('-');
  AppendDigits(out, civil.day, 2);
  out.push_back('T');
  AppendDigits(out, rest / 3600, 2);
  out.push_back(':');
  AppendDigits(out, rest / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, rest % 60, 2);
  if (fraction != 0) {
    int width = 7;
    std::int64_t digits = fraction;
    // Each dropped zero narrows the field, so leading zeros stay: 500 ticks become 5 in width 5,
    // written .00005.
    while (digits % 10 == 0) {
      digits /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, digits, width);
  }
  const int offset = value.offset_minutes;
  // The sign is written apart from the hours, since -30 / 60 is 0 and would lose it.
  out.push_back(offset < 0 ? '-' : '+');
  const int magnitude = offset < 0 ? -offset : offset;
  AppendDigits(out, magnitude / 60, 2);
  out.push_back(':');
  AppendDigits(out, magnitude % 60, 2);
  return true;
}

std::optional<DateTimeOffset> ParseDateTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the fixed positions are indexed; 16 is the length up to the
  // minutes.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 16 || text[4] != '-' ||
      !ReadDigits(text, 5, 2, month) || text[7] != '-' || !ReadDigits(text, 8, 2, day) ||
      text[10] != 'T' || !ReadDigits(text, 11, 2, hour) || text[13] != ':' ||
      !ReadDigits(text, 14, 2, minute)) {
    return std::nullopt;
  }
  std::size_t pos = 16;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == ':') {
    if (!ReadDigits(text, pos + 1, 2, second)) return std::nullopt;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int width = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (++width > 7) return std::nullopt;
        fraction = fraction * 10 + (text[pos] - '0');
        ++pos;
      }
      if (width == 0) return std::nullopt;
      // Scales the digits to ticks: .5 is read as 5 and becomes 5000000.
      for (; width < 7; ++width) fraction *= 10;
    }
  }
  if (pos >= text.size()) return std::nullopt;
  int offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int offset_hours = 0, offset_minutes = 0;
    // Minutes above 59 are refused here because the sum would hide them: +01:75 would pass as
    // +02:15. The limit on the whole offset is left to MakeDateTime().
    if (!ReadDigits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !ReadDigits(text, pos + 4, 2, offset_minutes) ||
        offset_minutes > 59) {
      return std::nullopt;
    }
    offset = offset_hours * 60 + offset_minutes;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return MakeDateTime(year, month, day, hour, minute, second, fraction, offset);
}

}  // namespace Velarn::Core
