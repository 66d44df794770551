// The agent screens' jobs on the store's executor: results come back on the main thread, and a
// result whose screen has gone is dropped. Run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "store/agent_jobs.h"
#include "store/agents_model.h"
#include "store_fixture.h"

namespace {

TEST(AgentJobs, ResultsComeBackOnTheMainThreadAndAGoneScreenDropsItsOwn) {
  StoreFolder folder;
  store::DailyModel model(folder.dependencies(), false);
  auto jobs = std::make_unique<agents::AgentJobs>(model.agents());
  constexpr int count = 8;
  std::vector<std::string> results;
  bool offThread = false;
  for (int i = 0; i < count; ++i) {
    jobs->post([i](std::stop_token) { return std::string(std::size_t(i + 1), 'x'); },
               [&](std::string result) {
                 offThread = offThread || QThread::currentThread() != model.thread();
                 results.push_back(std::move(result));
               });
  }
  ASSERT_TRUE(spinUntil([&] { return agents::AgentJobs::inFlight() == 0; }));
  EXPECT_EQ(results.size(), std::size_t(count));
  EXPECT_FALSE(offThread);

  // A screen that goes while its job runs gets nothing; the job is still counted out.
  std::atomic<bool> release = false;
  bool delivered = false;
  jobs->post(
      [&](std::stop_token) {
        while (!release) QThread::msleep(1);
        return 1;
      },
      [&](int) { delivered = true; });
  jobs.reset();
  release = true;
  ASSERT_TRUE(spinUntil([&] { return agents::AgentJobs::inFlight() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(delivered);
}

}  // namespace
