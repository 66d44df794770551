// The real service under a bounded load on its own socket (loopback only):
// many clients at once, for a fixed short time, while a load runs. Every
// request gets one well-formed reply (a busy refusal is a reply), the journal
// stays readable, and the service's memory stays within a generous bound.

#include "store/journal.h"
#include "support/control_server.h"
#include "support/serving_machine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// GCC tells of the address sanitizer with a macro, clang only through
// __has_feature; the sanitizers' builds use both compilers.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(in, text);)
    if (text.rfind("VmRSS:", 0) == 0) return std::stol(text.substr(6));
  return -1;
}

// The reply's fault, or empty when it is one well-formed response to `id`.
std::string fault_of(const std::string& reply, const std::string& id) {
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) return "not one line";
  const auto value = ordered_json::parse(reply, nullptr, false);
  if (!value.is_object()) return "not a JSON object";
  if (value.value("v", 0) != 1 || value.value("kind", "") != "response" || value.value("id", "") != id)
    return "wrong envelope";
  const auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean()) return "no ok";
  if (*ok) return value.contains("result") ? "" : "no result";
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object() || !(*error)["code"].is_string() ||
      !(*error)["message"].is_string() || !(*error)["retryable"].is_boolean())
    return "malformed error";
  return "";
}

}  // namespace

TEST(ServiceLoad, EveryConcurrentRequestIsAnsweredWhileALoadRuns) {
  support::ServingMachine m;
  // The load runs until `go` appears, after the clients are done.
  const std::filesystem::path go = m.home / "go";
  m.knobs({{"serve", {{"hold", go.string()}}}});
  const auto served = m.request("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  ASSERT_EQ(served["ok"], true) << served;
  const std::string op_id = served["result"]["operation_id"];
  ASSERT_TRUE(m.state_is("loading"));

  const pid_t pid = m.daemon->pid();
  const long rss_before = vm_rss_kib(pid);
  ASSERT_GT(rss_before, 0);

  // Inline reads, the operation's own record, and read-adapter ops whose
  // small queue refuses the surplus as busy.
  const std::vector<std::pair<std::string, ordered_json>> requests = {
      {"status", ordered_json::object()},
      {"operations.get", {{"operation_id", op_id}}},
      {"calibration.status", ordered_json::object()},
      {"operations.get", {{"operation_id", "no-such-operation"}}},
      {"settings.get", ordered_json::object()},
  };
  constexpr int kClients = 16;
  constexpr int kPerClientLimit = 400;  // bounded in count as well as time
  const auto until = std::chrono::steady_clock::now() + 3s;

  std::mutex mutex;
  std::map<std::string, int> codes;  // "ok" or the refusal code
  std::vector<std::string> faults;
  std::atomic<int> sent = 0;
  std::atomic<long> peak_rss = rss_before;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kPerClientLimit && std::chrono::steady_clock::now() < until; ++n) {
        const auto& [op, params] = requests[static_cast<std::size_t>(c + n) % requests.size()];
        const std::string id = "c" + std::to_string(c) + "-" + std::to_string(n);
        const ordered_json frame = {
            {"v", 1}, {"kind", "request"}, {"id", id}, {"op", op}, {"params", params}};
        ++sent;
        const std::string reply = support::exchange(m.socket, frame.dump() + "\n");
        const std::string fault = fault_of(reply, id);
        std::lock_guard lock(mutex);
        if (!fault.empty()) {
          faults.push_back(op + ": " + fault + ": " + reply.substr(0, 200));
          continue;
        }
        const auto value = ordered_json::parse(reply);
        ++codes[value["ok"] == true ? "ok" : value["error"]["code"].get<std::string>()];
      }
    });
  }
  // The service's memory, sampled while the clients run.
  while (std::chrono::steady_clock::now() < until) {
    const long rss = vm_rss_kib(pid);
    if (rss > peak_rss) peak_rss = rss;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();
  const long rss_after = vm_rss_kib(pid);

  int answered = 0;
  for (const auto& [code, count] : codes) answered += count;
  std::cout << "load: " << kClients << " clients, " << sent << " requests in 3 s, " << answered
            << " answered";
  for (const auto& [code, count] : codes) std::cout << ", " << code << " " << count;
  std::cout << "\nload: service VmRSS " << rss_before << " KiB before, peak " << peak_rss << " KiB, "
            << rss_after << " KiB after\n";

  EXPECT_TRUE(faults.empty()) << faults.size() << " faulty replies, first: " << faults.front();
  EXPECT_EQ(answered, sent.load());
  EXPECT_GT(codes["ok"], 0);
  EXPECT_TRUE(m.daemon->running());
  // Generous: buffers and caches may settle, but nothing per request stays.
  // Under the address sanitizer freed memory is held in quarantine, so the
  // figure says nothing there.
  if (!kAddressSanitizer) {
    EXPECT_LT(peak_rss, rss_before + 64 * 1024);
  }

  // The load still ends normally and the journal reads back whole.
  std::ofstream(go).close();
  ASSERT_TRUE(m.settled());
  auto journal = journal::Journal::open_with(m.daemon_dir / "journal.jsonl", false);
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_FALSE(journal->in_flight());
  EXPECT_EQ(m.records("op-end").size(), 1u);
}
