/*
 * Starts a thread with an over-long name and a body that owns a move-only object, then joins it
 * before reading the string the body filled in.
 */
#include "base/threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <string>

TEST(Threads, StartedThreadRunsItsBodyUnderItsNameCutToFifteenBytes) {
  std::string seen;
  // A move-only body is accepted, as the endpoint's listener needs.
  auto body = [&seen, owned = std::make_unique<int>(7)] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = std::string(name) + ":" + std::to_string(*owned);
  };
  auto thread = threads::start("a-name-longer-than-fifteen", std::move(body));
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen, "a-name-longer-t:7");
}
