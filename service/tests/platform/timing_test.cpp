/*
 * Checks the named time limits and the movable clock that keep time-dependent tests short. The
 * limits are shared state: ScopedLimit replaces one and puts the old value back when its scope
 * ends, while load_test_limits overwrites them from a text of name=milliseconds pairs. MovedClock
 * works by scope too and makes timing::sleep_for move timing::now forward.
 */
#include "platform/timing.h"

#include "support/moved_clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using timing::Limit;

// The product's limits are what replies and tests of other modules assume;
// only a test changes them.
TEST(Timing, ProductLimitsAndTheirTestOverrides) {
  EXPECT_EQ(timing::limit(Limit::exchange), 5s);
  EXPECT_EQ(timing::limit(Limit::probe), 5s);
  EXPECT_EQ(timing::limit(Limit::host_tool), 5s);
  EXPECT_EQ(timing::limit(Limit::return_wait), 2s);
  EXPECT_EQ(timing::limit(Limit::mcp_read), 5s);
  EXPECT_EQ(timing::limit(Limit::mcp_write), 5s);
  EXPECT_EQ(timing::limit(Limit::metal_report), 3s);
  EXPECT_EQ(timing::limit(Limit::exit_wait), 3s);
  EXPECT_EQ(timing::limit(Limit::poll), 1s);
  {
    const timing::ScopedLimit shorter(Limit::probe, 150ms);
    EXPECT_EQ(timing::limit(Limit::probe), 150ms);
    EXPECT_EQ(timing::limit(Limit::exchange), 5s);
  }
  EXPECT_EQ(timing::limit(Limit::probe), 5s);
}

TEST(Timing, TestLimitsFromTheEnvironmentText) {
  // These two set the values already in force and are here for their destructors: the last load
  // below leaves 200 ms and 350 ms, which later tests in the process would otherwise inherit.
  const timing::ScopedLimit keep_exchange(Limit::exchange, 5s);
  const timing::ScopedLimit keep_probe(Limit::probe, 5s);
  // No text and an empty text both succeed with nothing to set.
  EXPECT_TRUE(timing::load_test_limits(nullptr));
  EXPECT_TRUE(timing::load_test_limits(""));
  EXPECT_EQ(timing::limit(Limit::exchange), 5s);

  // A malformed text changes nothing, not even the names before the fault.
  for (const char* bad : {"exchange", "exchange=", "exchange=0", "exchange=1s", "nothing=5", "exchange=5,",
                          "exchange=-3", "exchange=200,probe"}) {
    EXPECT_FALSE(timing::load_test_limits(bad)) << bad;
    // If pairs were stored as they are read, `exchange=5,` would leave 5 ms here and
    // `exchange=200,probe` 200 ms.
    EXPECT_EQ(timing::limit(Limit::exchange), 5s) << bad;
  }
  EXPECT_TRUE(timing::load_test_limits("exchange=200,probe=350"));
  EXPECT_EQ(timing::limit(Limit::exchange), 200ms);
  EXPECT_EQ(timing::limit(Limit::probe), 350ms);
}

TEST(Timing, MovedClockPassesTimeWithoutWaiting) {
  const auto before = timing::now();
  support::MovedClock clock;
  const auto real = timing::Clock::now();
  timing::sleep_for(1h);
  EXPECT_GE(timing::now() - before, 1h);
  // The real clock gives the opposite bound: under a second has passed here while timing::now
  // moved an hour.
  EXPECT_LT(timing::Clock::now() - real, 1s);
}

}  // namespace
