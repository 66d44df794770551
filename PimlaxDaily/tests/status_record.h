#pragma once

// The status record the tests read from a `status --json` text.
#include <string>

#include <gtest/gtest.h>

#include "status/daily_status.h"

namespace status_test {

// The record of a text the reader must take; one it refuses fails the test.
inline DailyStatus read(const std::string& text) {
  auto status = DailyStatus::make(text);
  if (!status) {
    ADD_FAILURE() << text << " failed: " << status.error().description();
    return DailyStatus{};
  }
  return std::move(status).value();
}

}  // namespace status_test
