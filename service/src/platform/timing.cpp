/*
 * Keeps the limits in a table of atomics and the clock in use behind an atomic pointer. limit()
 * reads the table, now() and sleep_for() go through the pointer, and after() adds a limit to the
 * time now. The scoped types swap in a value and put the old one back on destruction, so
 * overlapping ones must end in reverse order of creation.
 */
#include "platform/timing.h"

#include <array>
#include <atomic>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

namespace timing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimits = 11;

// The rows must stay in the order of the Limit enumerators, because index() turns an enumerator
// straight into a position here.
constexpr std::array<std::pair<std::string_view, Duration>, kLimits> kProduct = {{
    {"exchange", 5s},
    {"probe", 5s},
    {"host_tool", 5s},
    {"return_wait", 2s},
    {"mcp_read", 5s},
    {"mcp_write", 5s},
    {"metal_report", 3s},
    {"exit_wait", 3s},
    {"poll", 1s},
    {"socket_check", 10s},
    {"tool_run", 20s},
}};

struct Limits {
  Limits() {
    for (std::size_t i = 0; i < kLimits; ++i) values[i].store(kProduct[i].second.count());
  }
  std::atomic<Duration::rep>& operator[](std::size_t i) { return values[i]; }
  std::array<std::atomic<Duration::rep>, kLimits> values;
};

Limits& limits() {
  static Limits values;
  return values;
}

std::size_t index(Limit which) { return static_cast<std::size_t>(which); }

Source real_source;
std::atomic<Source*> current{&real_source};

}  // namespace

Duration limit(Limit which) { return Duration(limits()[index(which)].load()); }
Deadline now() { return current.load()->now(); }
Deadline after(Limit which) { return now() + limit(which); }
void sleep_for(Duration duration) { current.load()->sleep_for(duration); }

Deadline Source::now() { return Clock::now(); }
void Source::sleep_for(Duration duration) { std::this_thread::sleep_for(duration); }

ScopedLimit::ScopedLimit(Limit which, Duration value)
    : which_(which), previous_(Duration(limits()[index(which)].exchange(value.count()))) {}
ScopedLimit::~ScopedLimit() { limits()[index(which_)].store(previous_.count()); }

// The replacement is borrowed, not owned: it must outlive this object and any call still running
// through it.
ScopedSource::ScopedSource(Source& replacement) : previous_(current.exchange(&replacement)) {}
ScopedSource::~ScopedSource() { current.store(previous_); }

bool load_test_limits(const char* text) {
  if (!text || !*text) return true;
  // Items are collected first and stored after the whole text has passed, so a bad last item
  // leaves the table untouched.
  std::vector<std::pair<std::size_t, Duration>> chosen;
  std::string_view rest(text);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = item.substr(0, equals), value = item.substr(equals + 1);
    std::size_t i = 0;
    while (i < kLimits && kProduct[i].first != name) ++i;
    long long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the item: "200ms" stops before the end and is refused. Both bounds, 1
    // and 3600000, are accepted.
    if (i == kLimits || ec != std::errc() || end != value.data() + value.size() || ms < 1 || ms > 3600000)
      return false;
    chosen.emplace_back(i, std::chrono::milliseconds(ms));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Stored in text order, so a repeated name keeps its last value: "poll=5,poll=9" leaves 9 ms.
  for (const auto& [i, value] : chosen) limits()[i].store(value.count());
  return true;
}

}  // namespace timing
