/*
 * Keeps one process-wide separator behind a mutex and groups digits with it. Readers take a copy
 * under the lock, so a later publish cannot alter text being built.
 */
#include "status/digit_grouping.h"

#include <mutex>
#include <optional>

#include "records/texts.h"

namespace digit_grouping {

namespace {

std::mutex lock;
std::optional<std::string> published;

}  // namespace

void publish(std::string value) {
  std::lock_guard guard(lock);
  published = std::move(value);
}

void clear() {
  std::lock_guard guard(lock);
  published.reset();
}

std::string separator() {
  std::lock_guard guard(lock);
  return published.value_or(",");
}

std::string grouped(std::int64_t value) {
  const std::string digits = records::decimal(value);
  const std::size_t start = value < 0 ? 1 : 0;
  const std::string mark = separator();
  std::string out = digits.substr(0, start);
  const std::size_t count = digits.size() - start;
  for (std::size_t i = 0; i < count; ++i) {
    // Marks fall where a multiple of three digits remains: -1234567 has seven, so they go before
    // indexes 1 and 4, giving -1,234,567.
    if (i > 0 && (count - i) % 3 == 0) out += mark;
    out += digits[start + i];
  }
  return out;
}

}  // namespace digit_grouping
