// The one way the core starts a child: what the child inherits of this
// process (descriptors, input, process group).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/child_process.h"

namespace {

CommandResult shell(const std::string& script, const RunLimits& limits = {}) {
  return runChild({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, limits);
}

TEST(ChildProcess, NoOtherDescriptorIsInherited) {
  // A descriptor another part of the application left inheritable.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, 50), 50);
  close(opened);
  const auto got =
      shell("[ -e /proc/$$/fd/50 ] && echo inherited || echo closed; [ -e /proc/$$/fd/2 ] && echo 2");
  close(50);
  EXPECT_EQ(got, (CommandResult{0, "closed\n2\n"}));
}

TEST(ChildProcess, InputAndProcessGroupAsAsked) {
  RunLimits limits;
  limits.nullInput = true;
  limits.ownGroup = true;
  EXPECT_EQ(shell("readlink /proc/$$/fd/0; [ $(ps -o pgid= -p $$) -eq $$ ] && echo leader", limits),
            (CommandResult{0, "/dev/null\nleader\n"}));
  EXPECT_EQ(shell("[ $(ps -o pgid= -p $$) -eq $$ ] || echo member"), (CommandResult{0, "member\n"}));
}

TEST(ChildProcess, AStartFailureNamesTheProgram) {
  EXPECT_EQ(runChild({"/nonexistent/tool"}, {}, {}),
            (CommandResult{-1, "/nonexistent/tool: No such file or directory"}));
}

TEST(ChildProcess, ATimeOutThatIsNoFiniteNumberIsRefusedBeforeTheStart) {
  for (const double timeout :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    RunLimits limits;
    limits.timeout = timeout;
    // The child would leave a mark had it started.
    EXPECT_EQ(shell("echo started", limits),
              (CommandResult{-1, "the time-out is not a finite number of seconds"}))
        << timeout;
  }
}

}  // namespace
