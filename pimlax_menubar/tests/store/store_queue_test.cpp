// The ComfyUI queue check before a Load or an Eject, against "/queue" stubs.
#include <gtest/gtest.h>

#include "image/comfy_queue.h"
#include "language_scope.h"
#include "real_env_with.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store_image_support.h"
#include "store_test_access.h"

namespace {

using namespace image_test;

// A "/queue" stub on a free port, ended with the test.
class QueueStub {
 public:
  QueueStub(const TempDir& dir, const std::string& mode) : log_(dir / ("queue-" + mode + ".log")) {
    process_.start(QStringLiteral(PIMLAX_PYTHON),
                   {QStringLiteral("-B"), QStringLiteral(PIMLAX_DAILY_FIXTURES "/image/queue_stub.py"),
                    QStringLiteral("0"), QString::fromStdString(mode), QString::fromStdString(log_)});
    process_.waitForStarted();
    while (process_.state() == QProcess::Running && !process_.canReadLine()) process_.waitForReadyRead(100);
    QString line = QString::fromUtf8(process_.readLine()).trimmed();
    port = line.section(' ', 1).toInt();
  }
  ~QueueStub() {
    process_.kill();
    process_.waitForFinished();
  }
  // The requests it answered.
  int asked() const {
    std::ifstream in(log_);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  int port = 0;

 private:
  std::string log_;
  QProcess process_;
};

ComfyStatus comfyOn(int port) {
  ComfyStatus status;
  status.port = port;
  return status;
}

TEST(StoreQueueCheck, TheFirstBusyQueueRefusesTheLoad) {
  LanguageScope ja("ja");
  ImageHome h;
  QueueStub busy(h.folder.dir, "busy-running");
  QueueStub idle(h.folder.dir, "idle");
  QueueStub pending(h.folder.dir, "busy-pending");
  // The fixed second port stands for one of the test's own stubs.
  std::vector<std::vector<int>> asked;
  int second = 0;
  support::RealEnvWith env;
  env.queues = [&](const std::vector<int>& ports) {
    asked.push_back(ports);
    std::vector<int> mapped = ports;
    for (int& port : mapped)
      if (port == 8190) port = second;
    auto found = comfyBusyQueue(mapped);
    return found == second ? std::optional<int>(8190) : found;
  };
  auto dependencies = h.dependencies();
  dependencies.env = &env;
  store::DailyModel model(dependencies, false, h.imageHome);
  StoreTestAccess(model).setImage(status("idle"));

  struct Case {
    int comfyPort;
    int secondPort;
    std::string expected;
  };
  const std::string load = "）のキューに実行中・待ちの workflow があります。終わってから Load してください";
  const std::vector<Case> cases = {
      {busy.port, idle.port, "⚠︎ ComfyUI（:" + std::to_string(busy.port) + load},
      {idle.port, pending.port, "⚠︎ ComfyUI（:8190" + load},
  };
  for (const auto& c : cases) {
    StoreTestAccess(model).setComfy(comfyOn(c.comfyPort));
    second = c.secondPort;
    StoreTestAccess(model).setImageMessage(std::nullopt);
    model.imageModel().loadEngine("sd");
    ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
    EXPECT_EQ(model.imageMessage(), c.expected);
    EXPECT_FALSE(model.imageAction());
    EXPECT_EQ(asked.back(), (std::vector<int>{c.comfyPort, 8190}));
  }
  EXPECT_EQ(busy.asked(), 1);  // a busy first port ends the check

  // Eject of a running engine names its action.
  StoreTestAccess(model).setImage(status("torch"));
  StoreTestAccess(model).setComfy(comfyOn(busy.port));
  model.ejectEngine("torch");
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_TRUE(model.imageMessage()->ends_with("終わってから Eject してください"));

  // Without ComfyUI's status nothing is asked.
  std::size_t before = asked.size();
  StoreTestAccess(model).setComfy(std::nullopt);
  model.imageModel().loadEngine("qwen");
  EXPECT_EQ(model.imageMessage(),
            "⚠︎ ComfyUI の状態を読み取れないため、キューが空か確認できません");
  EXPECT_EQ(asked.size(), before);
}

TEST(StoreQueueCheck, IdleQueuesLetTheSwitchGoOn) {
  LanguageScope ja("ja");
  ImageHome h;
  FakeService service(h.socket(), {{"status", {{"epoch", "e"}, {"revision", 1}}}}, h.folder.dir.path());
  QueueStub idle(h.folder.dir, "idle");
  support::RealEnvWith env;
  env.queues = [&](const std::vector<int>&) { return comfyBusyQueue({idle.port}); };
  auto dependencies = h.dependencies();
  dependencies.env = &env;
  store::DailyModel model(dependencies, true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  StoreTestAccess(model).setComfy(comfyOn(idle.port));
  StoreTestAccess(model).setImage(status("idle"));
  // The action can start and end within one turn of the event loop: what it
  // showed is recorded as it is published.
  std::vector<std::optional<std::string>> actions;
  QObject::connect(&model, &store::DailyModel::changed, [&](store::DailyModel::Changes changes) {
    if (changes.contains(store::DailyModel::Property::imageAction)) actions.push_back(model.imageAction());
  });
  model.imageModel().loadEngine("sd");
  ASSERT_TRUE(spinUntil([&] { return !actions.empty() && settled(model); }));
  EXPECT_EQ(actions.front(), "SD1.5 に切替");
  EXPECT_TRUE(h.ui.confirms.empty());  // nothing to stop first
  EXPECT_EQ(model.imageMessage(), "SD1.5 に切替：完了");
  EXPECT_EQ(service.sent(), std::vector<json>{request("models.serve", {{"lane", "sd"}})});

  // A refused engine is a warning and nothing is checked.
  StoreTestAccess(model).setImage(status("switching"));
  model.imageModel().loadEngine("qwen");
  EXPECT_EQ(model.imageMessage(), "⚠︎ 切替中・処理中は切り替えられません");
  EXPECT_EQ(model.jobsInFlight(), 0);
}

}  // namespace
