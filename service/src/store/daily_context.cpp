/*
 * Reduces a GPU placement to a canonical text key and uses that key to choose between a
 * per-device-set token count and the shared one. Small validators check single JSON values, and
 * both the placement path and the stored-entry path run through them, so the two accept the same
 * device ids and backends. Resolving checks the shared count first, then every stored entry, then
 * the placement, and only then looks the key up. One malformed entry therefore fails the whole
 * call, even for a placement it does not match. No state is kept between calls.
 */
#include "store/daily_context.h"

#include "base/json_forms.h"
#include "base/pyjson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace daily_context {
namespace {

using nlohmann::ordered_json;
using result::Result;

// An integer as stored (a float such as 4096.0 is not one). Negative values
// give nothing, since no range checked here admits them.
std::optional<std::uint64_t> non_negative_integer(const ordered_json& value) {
  // The JSON library holds parsed non-negative integers as unsigned, but values built in code from
  // signed types as signed, so both forms are read.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

using json_forms::member;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): the two bytes C3 A9 count as
// one character.
std::size_t scalar_count(const std::string& text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

// The limit is 256 characters, not bytes, so 256 two-byte characters pass at 512 bytes. The
// unsigned cast keeps bytes from 0x80 up from comparing as negative and being refused as control
// characters.
Result<std::string> text(const ordered_json& value) {
  const auto refused = result::fail("invalid Context device identity");
  if (!value.is_string()) return refused;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || scalar_count(s) > 256) return refused;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return refused;
  return s;
}

Result<std::uint64_t> tokens(const ordered_json& value) {
  const auto n = non_negative_integer(value);
  // Multiples of 256 from 512 to 262144 pass: 768 does, 700 leaves 188 and does not.
  if (!n || *n % 256 != 0 || *n < 512 || *n > 262144) return result::fail("invalid Context tokens");
  return *n;
}

Result<std::string> backend(const ordered_json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "hip" || s == "intel" || s == "metal") return s;
  }
  return result::fail("invalid Context backend");
}

// Sorting makes the key independent of the order in which devices were listed, and no spaces are
// written, so equal sets give equal text.
std::string encode(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out = "[";
  bool first = true;
  for (const auto& [device, kind] : pairs) {
    if (!first) out += ',';
    first = false;
    out += '[';
    pyjson::string(device, out);
    out += ',';
    pyjson::string(kind, out);
    out += ']';
  }
  out += ']';
  return out;
}

// Layer counts and connection epochs are checked but left out of the key: the same devices split
// 20/12 or 16/16 share one entry.
Result<Key> key(const ordered_json& placement) {
  if (placement.is_null()) return Key{};
  if (!placement.is_object()) return result::fail("Context placement must be an object");
  if (placement.empty()) return Key{};

  const auto total = non_negative_integer(member(placement, "total_layers"));
  if (!total || *total < 1 || *total > 4096) return result::fail("invalid Context placement layer count");

  const auto& devices = member(placement, "devices");
  if (!devices.is_array() || devices.size() > 16) return result::fail("select at most 16 Context devices");

  const auto version = non_negative_integer(member(placement, "version"));
  // With the three members read above all required, a size of three rules out any extra field.
  if (placement.size() != 3 || !version || *version != 1)
    return result::fail("invalid Context placement fields");

  // Must come before the sum check, which would refuse an empty list because the total is at least
  // 1.
  if (devices.empty()) return Key{};

  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> seen;
  std::uint64_t sum = 0;
  for (const auto& assignment : devices) {
    if (!assignment.is_object() || assignment.size() != 4)
      return result::fail("invalid Context assignment fields");
    auto device = text(member(assignment, "device_id"));
    if (!device) return result::fail(device.error());
    // The set takes its own copy, since the device string is moved into the pairs below.
    if (!seen.insert(*device).second) return result::fail("duplicate Context device");
    auto epoch = text(member(assignment, "connection_epoch"));
    if (!epoch) return result::fail(epoch.error());
    const auto layers = non_negative_integer(member(assignment, "layers"));
    if (!layers || *layers < 1 || *layers > *total) return result::fail("invalid Context layers");
    auto kind = backend(member(assignment, "backend"));
    if (!kind) return result::fail(kind.error());
    sum += *layers;  // at most 16 × 4096: no overflow
    pairs.emplace_back(std::move(*device), std::move(*kind));
  }
  // For 32 layers, 20 + 12 passes and 20 + 10 is refused.
  if (sum != *total) return result::fail("Context layers must cover every block");
  return Key{encode(std::move(pairs))};
}

Result<ordered_json> resolve(const ordered_json& settings, const ordered_json& placement) {
  auto shared = tokens(member(settings, "context_tokens"));
  if (!shared) return result::fail(shared.error());

  const ordered_json* entries = nullptr;
  if (settings.contains("context_by_devices")) {
    entries = &settings["context_by_devices"];
    if (!entries->is_object()) return result::fail("context_by_devices must be an object");
  }

  std::vector<std::string> names;
  if (entries)
    for (auto it = entries->begin(); it != entries->end(); ++it) names.push_back(it.key());
  // Makes the first error reported depend on the key text, not on the stored order.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    auto read = json_forms::read(name);
    if (!read) return result::fail(read.error());
    const ordered_json& parsed = *read;
    if (!parsed.is_array() || parsed.empty() || parsed.size() > 16)
      return result::fail("invalid Context device set");
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> seen;
    for (const auto& item : parsed) {
      if (!item.is_array() || item.size() != 2) return result::fail("invalid Context device pair");
      auto device = text(item[0]);
      if (!device) return result::fail(device.error());
      if (!seen.insert(*device).second) return result::fail("duplicate Context device");
      auto kind = backend(item[1]);
      if (!kind) return result::fail(kind.error());
      pairs.emplace_back(std::move(*device), std::move(*kind));
    }
    // Lookup below is by exact text, so a key with other spacing or device order would parse yet
    // never match; it is refused here instead.
    if (encode(std::move(pairs)) != name) return result::fail("Context key must be canonical");
    const auto& entry = (*entries)[name];
    if (!entry.is_object() || entry.size() != 1) return result::fail("invalid Context entry fields");
    auto entry_tokens = tokens(member(entry, "context_tokens"));
    if (!entry_tokens) return result::fail(entry_tokens.error());
  }

  auto found = key(placement);
  if (!found) return result::fail(found.error());
  if (*found && entries && entries->contains(**found)) {
    // Read without a check because the loop above has already validated this entry's tokens.
    const auto matched = tokens((*entries)[**found]["context_tokens"]);
    return ordered_json{{"context_tokens", *matched}, {"source", "entry"}};
  }
  return ordered_json{{"context_tokens", *shared}, {"source", "shared"}};
}

}  // namespace daily_context
