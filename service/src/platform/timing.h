#pragma once
// The monotonic clock and the fixed limits the service waits out, behind one
// seam. The product's limits are constants; a test shortens one so that it
// can see a limit pass without sitting out the whole of it: in process
// through ScopedLimit, and in a service binary it starts through the
// ZUNOR_TEST_LIMITS environment variable, which the binary reads once at
// start ("exchange=200,probe=300": milliseconds per limit).

#include <chrono>
#include <string_view>

namespace timing {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;

enum class Limit {
  exchange,      // one control-socket exchange, client or server side: 5 s
  probe,         // an owner-socket or HTTP observation of a lane: 5 s
  host_tool,     // a host tool whose answer a status or selection needs: 5 s
  return_wait,   // a reservation return's wait for the guard lock: 2 s
  mcp_read,      // one MCP HTTP request read: 5 s
  mcp_write,     // one MCP HTTP response write: 5 s
  metal_report,  // how long a plain status reuses the Metal tool's report: 3 s
  exit_wait,     // a signalled broker's time to exit before the next step: 3 s
  poll,          // the pause between two looks at an operation a call waits for: 1 s
  socket_check,  // the pause between two looks at the control socket's file: 10 s
  tool_run,      // a settings change's run of the runtime tool, from its start: 20 s
};

// The limit as the product has it, unless a test shortened it.
Duration limit(Limit which);
// The time now on the clock every deadline is measured by.
Deadline now();
// Now plus the limit.
Deadline after(Limit which);
void sleep_for(Duration duration);

// The clock behind now() and sleep_for(); a test can put its own in place.
class Source {
 public:
  virtual ~Source() = default;
  virtual Deadline now();
  virtual void sleep_for(Duration duration);
};

// Shortens (or lengthens) one limit for its lifetime; tests only.
class ScopedLimit {
 public:
  ScopedLimit(Limit which, Duration value);
  ~ScopedLimit();
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  Limit which_;
  Duration previous_;
};

// Puts `replacement` in place of the clock for its lifetime; tests only.
class ScopedSource {
 public:
  explicit ScopedSource(Source& replacement);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Source* previous_;
};

// Reads ZUNOR_TEST_LIMITS; the service binary calls it once at start, before
// any thread. Returns false (changing nothing) when the text is malformed.
bool load_test_limits(const char* text);

}  // namespace timing
