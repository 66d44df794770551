/*
 * Converts JSON numbers to doubles or signed 64-bit integers, with three policies for values that
 * do not fit: refuse fractions, cut them, or cut and clamp. The integer readers test the unsigned,
 * signed and floating forms in that order.
 */
#include "records/json_numbers.h"

#include <cmath>
#include <limits>

namespace records {

namespace {

using Limits = std::numeric_limits<std::int64_t>;
// 2^63 as a double: every double below it and at or above -2^63 converts.
constexpr double twoTo63 = 9223372036854775808.0;

std::optional<std::int64_t> fromUnsigned(const nlohmann::json& value) {
  const auto u = value.get<std::uint64_t>();
  if (u > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

}  // namespace

std::optional<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
  // This must come first: the library's is_number_integer() is also true for unsigned values, and
  // reading a large one as signed would change it.
  if (value.is_number_unsigned()) return fromUnsigned(value);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  // The upper bound is exclusive because 2^63 is one more than the largest int64, while -2^63
  // itself fits.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -twoTo63 || d >= twoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> truncatedInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return fromUnsigned(value);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  if (!std::isfinite(d) || d < -twoTo63 || d >= twoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> saturatedInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return fromUnsigned(value).value_or(Limits::max());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  // NaN has no side to clamp to, so it gives no value; the infinities pass on to the limits below.
  if (std::isnan(d)) return std::nullopt;
  if (d >= twoTo63) return Limits::max();
  if (d < -twoTo63) return Limits::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace records
