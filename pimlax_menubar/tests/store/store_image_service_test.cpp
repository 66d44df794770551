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

// The machine, the relay before it, an image-tool bundle of the test's own and
// a store on the machine's daily home.
struct ServedStore {
  support::ServingMachine m;  // listens under the data root
  RecordingRelay relay{(m.home / "daemon/control.sock").string(), m.socket.string()};
  StoreFolder folder;
  std::string bundle = folder.dir / "sdbundle";
  RecordingUi ui;

  ServedStore() {
    std::filesystem::create_directories(bundle + "/native-hip/sdcpp/comfyui");
    std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                    bundle + "/native-hip/sdcpp/comfyui/pimlax_image.py");
    folder.dir.write("img/sd-config.json", json{{"bundle", bundle}}.dump());
  }
  std::unique_ptr<DailyModel> store() {
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = folder.dir / "tool.log";
    auto deps = folder.dependencies(environment);
    deps.ui = &ui;
    auto model = std::make_unique<DailyModel>(deps, true, folder.dir / "img");
    EXPECT_TRUE(spinUntil([&] { return settled(*model); }, 5000));
    return model;
  }
  void imageKnobs(const json& knobs) const { folder.dir.write("sdbundle/standin-knobs.json", knobs.dump()); }
  // Loads on the machine's GPU record the driver's registry id.
  json serveKnobs() {
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    return {{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}};
  }
};

TEST(StoreImageService, SwitchingFromTheLanguageModelStopsItWaitsAndServesTheImageEngine) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs(s.serveKnobs());
  ASSERT_EQ(s.m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  s.imageKnobs({{"status",
                 {{"sequence", json::array({{{"output", "{\"phase\": \"llm\"}\n"}},
                                            {{"output", "{\"phase\": \"llm\"}\n"}},
                                            {{"output", "{\"phase\": \"idle\"}\n"}}})}}}});
  auto model = s.store();
  model->setImage(status("llm"));
  model->switchEngine(ImageChoice::qwen);  // declined
  EXPECT_EQ(s.ui.confirms.size(), 1u);
  EXPECT_FALSE(model->imageAction());
  s.ui.accept = true;
  model->switchEngine(ImageChoice::qwen);
  EXPECT_EQ(model->imageAction(), "Qwen-Image-2.1 に切替");
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }, 10000));
  EXPECT_EQ(model->imageMessage(), "Qwen-Image-2.1 に切替：完了");
  EXPECT_EQ(s.relay.sent(),
            (std::vector<json>{request("workers.stop", {{"lane", "llm"}}),
                               request("models.serve", {{"lane", "sd"}, {"model", "qwen-image"}})}));
}

TEST(StoreImageService, AServeThatFailsInTheServiceEndsTheListWithItsLastWords) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs({{"pimlax_sd_daily serve", {{"output", "a\nlast words\n\n"}, {"exit", 2}}}});
  auto model = s.store();

  std::optional<bool> passed;
  std::optional<std::string> actionAtEnd = "unset";
  model->runImage("SD1.5 に切替", {{"models.serve", ImageChoice(ImageChoice::sd).serve()}}, [&](bool ok) {
    passed = ok;
    actionAtEnd = model->imageAction();
  });
  ASSERT_TRUE(spinUntil([&] { return passed.has_value() && settled(*model); }, 10000));
  EXPECT_FALSE(*passed);
  EXPECT_EQ(actionAtEnd, std::nullopt);
  EXPECT_EQ(model->imageMessage(), "SD1.5 に切替：失敗（models.serve exit 2） last words");
  EXPECT_EQ(s.relay.sent(), std::vector<json>{request("models.serve", {{"lane", "sd"}})});
}

}  // namespace
