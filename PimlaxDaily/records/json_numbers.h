#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

// How the records read numbers out of JSON. A Boolean is never a number here;
// a reader that takes true as 1 says so itself.
namespace records {

// Any JSON number as a double.
std::optional<double> number(const nlohmann::json& value);

// A JSON integer, or a number with no fractional part, that fits a signed
// 64-bit integer (4242.0 is 4242; 4242.5 and 1e19 are not integers).
std::optional<std::int64_t> exactInteger(const nlohmann::json& value);

// A JSON number cut toward zero (40.9 is 40). One that is not finite or lies
// outside the signed 64-bit range counts as a value of another type: a plain
// cast of it would be undefined.
std::optional<std::int64_t> truncatedInteger(const nlohmann::json& value);

// A JSON number cut toward zero and held at the signed 64-bit limits
// (1e30 is 9223372036854775807).
std::optional<std::int64_t> saturatedInteger(const nlohmann::json& value);

}  // namespace records
