// The date-time-with-offset value of the records: building one from calendar parts, and its one
// text form (ISO 8601 extended: `2024-05-01T14:00:30.5+02:00`), which the JSON form and the
// diagnostic text share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/message.h"

namespace Velarn::Core {

// 9999-12-31T23:59:59.9999999, the last representable tick.
inline constexpr std::int64_t kMaxDateTimeTicks = 3'155'378'975'999'999'999;
// Offsets are whole minutes within +/-14:00.
inline constexpr int kMaxOffsetMinutes = 14 * 60;

// True when the local time, the offset and the UTC instant all lie within years 1 to 9999 and the
// offset within +/-14:00. Only such values have a text form.
bool IsRepresentable(const DateTimeOffset& value);

// Builds a value from calendar parts of the local time; `fraction_ticks` is below one second (0 to
// 9999999). Returns nullopt for a day that does not exist or a value that is not representable.
std::optional<DateTimeOffset> MakeDateTime(int year, int month, int day, int hour, int minute,
                                           int second, std::int64_t fraction_ticks,
                                           int offset_minutes);

// Appends `YYYY-MM-DDThh:mm:ss[.fffffff]+hh:mm`: the fraction keeps at most seven digits with
// trailing zeros dropped (none at all when it is zero); a zero offset is written `+00:00`, never
// `Z`. Returns false, appending nothing, for a value that is not representable.
bool AppendDateTime(std::string& out, const DateTimeOffset& value);

// Reads the text form above, and the same with `Z` as the offset. The seconds may be left out
// (`hh:mm`), the fraction has 1 to 7 digits; a date without a time, a time without an offset, a
// leap second, hour 24, lower-case `t`/`z`, a space for `T` and basic (compact) spellings are
// refused, because a peer that writes the agreed form never produces them. Returns nullopt for
// anything else and for values not representable.
std::optional<DateTimeOffset> ParseDateTime(std::string_view text);

}  // namespace Velarn::Core
