/*
 * Follows real pipe descriptors through an owning handle's moves, close, release and reset, asking
 * the kernel at the main steps whether the number is still open.
 */
#include "base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// F_GETFD only reads the descriptor's flags, so asking leaves an open number untouched and fails
// on a closed one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(Fd, ClosesExactlyOnceWhateverPathItTakes) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    descriptor::Fd read_end(ends[0]);
    descriptor::Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), ends[0]);
    descriptor::Fd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));

  descriptor::Fd write_end(ends[1]);
  EXPECT_TRUE(write_end.close().ok());
  EXPECT_FALSE(write_end);
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_TRUE(write_end.close().ok());  // nothing held, nothing closed

  // A number no process can hold: the failed close reports its errno.
  descriptor::Fd stale(1 << 30);
  const auto closed = stale.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), EBADF);
  EXPECT_FALSE(stale);

  ASSERT_EQ(::pipe(ends), 0);
  // The temporary handle dies at the end of this statement; having released the number it closes
  // nothing, so the pipe end outlives it.
  const int kept = descriptor::Fd(ends[0]).release();
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
  descriptor::Fd reset(ends[1]);
  reset.reset();
  EXPECT_FALSE(is_open(ends[1]));
}
