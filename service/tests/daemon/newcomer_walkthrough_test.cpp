// What the README promises a newcomer: its table of ops matches the ops the
// control socket answers, and its walk-through, run against the demo's fake
// machine as ./run.sh sets it up, loads a model to ready, stops it and
// calibrates.

#include "platform/reads.h"
#include "protocol/protocol.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> readme_lines() {
  std::istringstream in(support::slurp(fs::path(ZUNOR_SOURCE_DIR) / "README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first column's op names of the table under the heading that starts with
// `heading`.
std::vector<std::string> table_ops(const std::vector<std::string>& lines, std::string_view heading) {
  std::vector<std::string> ops;
  bool inside = false;
  for (const auto& line : lines) {
    if (line.starts_with("#")) {
      inside = line.starts_with(heading);
      continue;
    }
    if (!inside || !line.starts_with("| `")) continue;
    const auto end = line.find('`', 3);
    if (end != std::string::npos) ops.push_back(line.substr(3, end - 3));
  }
  return ops;
}

TEST(Readme, ItsOpTableListsEveryOpTheSocketAnswersOnce) {
  std::istringstream reference(support::slurp(fs::path(ZUNOR_SOURCE_DIR) / "docs" / "reference.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(reference, line);) lines.push_back(line);
  const auto documented = table_ops(lines, "## Ops you can `call`");
  ASSERT_FALSE(documented.empty()) << "no op table under \"## Ops you can `call`\" in docs/reference.md";
  const std::multiset<std::string> in_readme(documented.begin(), documented.end());
  const std::multiset<std::string> served(protocol::kServedOperations.begin(),
                                          protocol::kServedOperations.end());
  std::vector<std::string> missing, extra;
  std::set_difference(served.begin(), served.end(), in_readme.begin(), in_readme.end(),
                      std::back_inserter(missing));
  std::set_difference(in_readme.begin(), in_readme.end(), served.begin(), served.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "served but not in docs/reference.md: " << ordered_json(missing).dump();
  EXPECT_TRUE(extra.empty()) << "in docs/reference.md (or twice) but not served: "
                             << ordered_json(extra).dump();
}

// Words of a command line as the shell splits this simple form: blanks
// separate words, single quotes keep theirs.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

reads::Output run_tool(const std::vector<std::string>& args, const std::optional<fs::path>& host_root = {}) {
  reads::Command command(ZUNOR_DEMO_MACHINE_BIN);
  for (const auto& a : args) command.arg(a);
  if (host_root) command.env("ZUNOR_HOST_ROOT", host_root->string());
  auto run = reads::output(command);
  EXPECT_TRUE(run.ok()) << run.error().message;
  return run.ok() ? *run : reads::Output{};
}

int exit_code(const reads::Output& run) { return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1; }

class DemoMachine : public ::testing::Test {
 protected:
  support::TempDir dir;
  support::Env env;
  std::optional<support::ServiceProcess> service;

  // What ./run.sh does on a machine without a GPU: the tool writes the fake
  // machine, the service serves on it. The stand-in's waits are shortened.
  void start() {
    const auto written = run_tool({"write", dir.path().string()});
    ASSERT_EQ(exit_code(written), 0) << written.err;
    const fs::path knobs_file = dir / "daily/standin-knobs.json";
    auto knobs = ordered_json::parse(support::slurp(knobs_file));
    knobs["owner_lifetime"] = 30;
    knobs["serve"]["delay"] = 1.5;
    knobs["calibrate"]["duration"] = 0.5;
    support::write_json(knobs_file, knobs);
    env = {{"HOME", dir.path().string()},
           // As the demo's environment file says: the daily home is the data root too.
           {"ZUNOR_ROOT", (dir / "daily").string()},
           {"ZUNOR_DAILY_HOME", (dir / "daily").string()},
           {"ZUNOR_HOST_ROOT", (dir / "host").string()},
           {"ZUNOR_TMP_ROOT", (dir / "tmp").string()}};
    service.emplace(std::vector<std::string>{"serve"}, env);
    ASSERT_TRUE(service->wait_for_socket(dir / "daily/daemon/control.sock")) << service->err();
  }

  support::RunResult run(const std::string& line) {
    auto args = words(line);
    if (!args.empty() && args.back() == "&") args.pop_back();
    // The program's path is the README's; the test runs the one it was built with.
    args.erase(args.begin());
    return support::run_service(args, env, {}, 30s);
  }

  void TearDown() override {
    if (!service || !service->running()) return;
    // Leave no stand-in owner behind when a step failed half-way.
    (void)support::run_service({"call", "workers.stop"}, env, {}, 30s);
  }
};

TEST_F(DemoMachine, HasAGpuOfItsOwnAsTheHostLayersReadIt) {
  ASSERT_EQ(exit_code(run_tool({"write", dir.path().string()})), 0);
  EXPECT_EQ(exit_code(run_tool({"has-gpu"}, dir / "host")), 0);
  fs::create_directories(dir / "bare/sys/bus/pci/devices");
  fs::create_directories(dir / "bare/proc");
  EXPECT_EQ(exit_code(run_tool({"has-gpu"}, dir / "bare")), 1);
  EXPECT_EQ(exit_code(run_tool({"write"})), 2);
}

// The README's walk-through, line by line in its order: each line must stand
// in the README as written, and prints what is expected of it. A status line
// is asked again until it shows its state, as a reader would.
TEST_F(DemoMachine, TheReadmeWalkThroughLoadsStopsAndCalibrates) {
  struct Step {
    std::string line;
    std::string expected;  // in the output; for "wait", the background command's
  };
  // Each call finds the demo's socket through ZUNOR_ROOT, which the README's
  // demo.env sets; this test's service listens on its own root's.
  const std::string p = "build/service/pimlax-service call ";
  const std::vector<Step> steps = {
      {p + "status", R"("state": "stopped")"},
      {p + "models.list", R"("id": "demo-7b")"},
      {p + R"(models.serve '{"model":"demo-7b"}')" + " &", ""},
      {p + "status", R"("state": "loading")"},
      {"wait", R"("rc": 0)"},
      {p + "status", R"("state": "ready")"},
      {p + "workers.stop", R"("rc": 0)"},
      {p + "status", R"("state": "stopped")"},
      {p + R"(calibration.run '{"model":"demo-7b"}' --by operator)", R"("rc": 0)"},
      {p + R"(calibration.show '{"model":"demo-7b"}')", R"("status": "calibrated")"},
  };

  const auto readme = readme_lines();
  auto at = std::find_if(readme.begin(), readme.end(),
                         [](const std::string& l) { return l.starts_with("## Walk-through"); });
  for (const auto& step : steps) {
    at = std::find_if(at, readme.end(), [&](const std::string& l) {
      const auto comment = l.find("  #");
      std::string command = l.substr(0, comment);
      while (!command.empty() && command.back() == ' ') command.pop_back();
      return command == step.line;
    });
    ASSERT_NE(at, readme.end()) << "not in the README's walk-through, in this order: " << step.line;
    ++at;
  }

  start();
  std::future<support::RunResult> background;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    if (step.line.ends_with("&")) {
      background = std::async(std::launch::async, [this, line = step.line] { return run(line); });
      continue;
    }
    if (step.line == "wait") {
      const auto done = background.get();
      ASSERT_EQ(done.exit_code, 0) << done.err;
      EXPECT_NE(done.out.find(step.expected), std::string::npos) << done.out;
      continue;
    }
    const bool status = step.line.starts_with(p + "status");
    const auto until = std::chrono::steady_clock::now() + 10s;
    support::RunResult result = run(step.line);
    while (status && result.out.find(step.expected) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      result = run(step.line);
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(step.expected), std::string::npos) << result.out;
  }
}

}  // namespace
