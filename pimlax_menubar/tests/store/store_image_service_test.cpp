// Image service steps against the real service on the fake machine, through
// a relay that records every request before it forwards it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "language_scope.h"
#include "store_image_support.h"
#include "support/serving_machine.h"
#include "support/unix_socket.h"

namespace {

using namespace image_test;

// Listens at `path`, logs each request line's op and params, hands the line
// to `upstream` and the reply back, one connection at a time.
class RecordingRelay {
 public:
  RecordingRelay(const std::string& path, std::string upstream) : upstream_(std::move(upstream)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  // The ops and params sent, without the reads every exchange makes.
  std::vector<json> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string line;
      char buffer[4096];
      while (line.find('\n') == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, size_t(n));
      }
      json request = json::parse(line.substr(0, line.find('\n')), nullptr, false);
      if (request.is_object()) {
        std::string op = request.value("op", "");
        if (op != "status" && op != "operations.get" && op != "calibration.status") {
          json params = request.value("params", json::object());
          params.erase("by");
          std::lock_guard lock(mutex_);
          sent_.push_back(image_test::request(op, params));
        }
      }
      support::send_all(client, support::exchange(upstream_, line));
      close(client);
    }
  }

  std::string upstream_;
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<json> sent_;
};

TEST(StoreImageService, AServeThatFailsInTheServiceEndsTheListWithItsLastWords) {
  LanguageScope ja("ja");
  support::ServingMachine m;  // listens under the data root
  RecordingRelay relay((m.home / "daemon/control.sock").string(), m.socket.string());
  m.knobs({{"pimlax_sd_daily serve", {{"output", "a\nlast words\n\n"}, {"exit", 2}}}});
  StoreFolder folder;
  std::string bundle = folder.dir / "sdbundle";
  std::filesystem::create_directories(bundle + "/native-hip/sdcpp/comfyui");
  std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                  bundle + "/native-hip/sdcpp/comfyui/pimlax_image.py");
  folder.dir.write("img/sd-config.json", json{{"bundle", bundle}}.dump());
  Environment environment(m.env.begin(), m.env.end());
  environment["PIMLAX_DAILY_HOME"] = m.home.string();
  environment["PIMLAX_STANDIN_LOG"] = folder.dir / "tool.log";
  DailyModel model(folder.dependencies(environment), true, folder.dir / "img");
  ASSERT_TRUE(spinUntil([&] { return settled(model); }, 5000));

  std::optional<bool> passed;
  std::optional<std::string> actionAtEnd = "unset";
  model.runImage("SD1.5 に切替", {{"models.serve", ImageChoice(ImageChoice::sd).serve()}}, [&](bool ok) {
    passed = ok;
    actionAtEnd = model.imageAction();
  });
  ASSERT_TRUE(spinUntil([&] { return passed.has_value() && settled(model); }, 10000));
  EXPECT_FALSE(*passed);
  EXPECT_EQ(actionAtEnd, std::nullopt);
  EXPECT_EQ(model.imageMessage(), "SD1.5 に切替：失敗（models.serve exit 2） last words");
  EXPECT_EQ(relay.sent(), std::vector<json>{request("models.serve", {{"lane", "sd"}})});
}

}  // namespace
