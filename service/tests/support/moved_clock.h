#pragma once
// A clock for tests: the real monotonic clock moved forward by what the test
// says has passed. Its sleeps do not wait; they move the clock instead. It
// stands in for the service's clock for its lifetime, in this process only.

#include "platform/timing.h"

#include <atomic>

namespace support {

class MovedClock : public timing::Source {
 public:
  // `stops`: real time does not pass on this clock, only what the test moves;
  // for a limit checked around work whose own length is the machine's load.
  enum class Real { passes, stops };
  explicit MovedClock(Real real = Real::passes) : real_(real) {}

  void move(timing::Duration by) { moved_ += by.count(); }
  timing::Deadline now() override {
    return (real_ == Real::stops ? start_ : timing::Clock::now()) + timing::Duration(moved_.load());
  }
  void sleep_for(timing::Duration duration) override { move(duration); }

 private:
  const Real real_;
  const timing::Deadline start_ = timing::Clock::now();
  std::atomic<timing::Duration::rep> moved_{0};
  timing::ScopedSource installed_{*this};
};

}  // namespace support
