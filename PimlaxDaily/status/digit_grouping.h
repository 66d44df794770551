#pragma once

#include <cstdint>
#include <string>

// The digit-group separator of the user's locale, for the counts that status
// texts show. The application publishes it at start and on every locale
// change; until then (tests, pimlax-probe) digits are grouped by three with
// ",". Safe to use from any thread.
namespace digit_grouping {

// An empty separator means the locale groups no digits.
void publish(std::string separator);
// Back to the built-in ",".
void clear();
std::string separator();

// The integer in decimal digits, grouped by three with the separator.
std::string grouped(std::int64_t value);

}  // namespace digit_grouping
