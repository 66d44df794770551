#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/daily_error.h"

// Texts the records build from numbers and from what they failed to read.
// Numbers are written with std::to_chars: the application sets the user's
// locale, and a comma must never become the decimal mark of these figures.
namespace records {

// The last 300 bytes of a text that could not be read (all of it when
// shorter), as UTF-8 with every broken sequence, including a character cut at
// the boundary, replaced by U+FFFD.
std::string unreadableTail(std::string_view input);

// DailyError.invalidStatus carrying that tail.
DailyError invalidStatus(std::string_view input);

// For a run whose output is not the one answer it should be and holds more than one line (an
// answer among other lines): "<run>: <its last non-empty line>", the line cut after 300 bytes with
// "…". None for an output of one line or less, which is shown as it is.
std::optional<std::string> runsLastLine(std::string_view run, std::string_view output);

// A number with a fixed count of decimals ("%.1f" without the locale).
std::string fixed(double value, int decimals);

// A name the service takes where it asks for a plain one (a model id, an external API's name): 1 to
// 255 bytes of ASCII letters, digits, ".", "_", "-" and ":", not starting with "-".
bool plainName(std::string_view name);

// Decimal text of an integer.
std::string decimal(std::int64_t value);

// The parts in order with `separator` between each two.
std::string joined(std::span<const std::string> parts, std::string_view separator);

// Bytes as GiB with one decimal: 1610612736 is "1.5 GiB".
std::string gib(double bytes);

// Fills a format taken from the text table: each "%.Nf" (N from 0 to 9) and
// "%@" takes the next argument in order, "%%" gives "%", anything else stays.
// Table text never reaches a printf-style function. A number given for "%@"
// is written as with "%.0f"; a text given for "%.Nf" is written as it is; a
// missing argument leaves the marker empty.
using FormatArgument = std::variant<double, std::string>;
std::string format(std::string_view templ, std::span<const FormatArgument> arguments);

}  // namespace records
