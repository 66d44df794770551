// Figures for the service as a whole, from one run on one machine, each as an
// absolute figure and as a ratio to the floor (a bare connection-per-request
// Unix-socket exchange of the same size):
//   - a trivial control request against the real pimlax-service;
//   - the "status" op on a stand-in home, the Linux layers reading a fake
//     sysfs tree (uncached first call and the steady state);
//   - a journal of 100,000 records: opened in this process, the service
//     starting on it (time to its first answer, resident memory), and
//     operations.get and status on it against an empty journal;
//   - one MCP tools/call of the status tool;
//   - a status request and an MCP ping with 20 silent connections held open
//     on each listener, against the same without them;
//   - a restart after a SIGKILL during a calibration on a journal of 100,000
//     records, against a normal start on the same journal;
//   - the admission of a load with 100,000 operation records under the model
//     home, against the same on an empty one;
//   - a status request while four clients that asked models.list of a
//     4,000-model catalogue never read their replies, and an MCP ping while
//     500 connections are held and new ones flood in, against the same
//     without them.
// Run: cmake --build build --target service_bench && build/bench/service_bench [--flood-cpus LIST]
// (--flood-cpus: the processors the flood of connections is made on, apart from the service's.)

#include "store/journal.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/fake_host.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/serving_machine.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Decimal text with `digits` after the point, without the locale.
std::string fixed(double value, int digits = 1) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

struct Figure {
  double median = 0;
  double p90 = 0;
};

// Runs `once` `count` times (after a few unmeasured warm-up runs).
Figure measure(int count, const std::function<void()>& once) {
  for (int i = 0; i < 5; ++i) once();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    once();
    samples.push_back(micros(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

void line(const std::string& what, const Figure& f, std::optional<double> floor) {
  std::cout << "  " << what << ": median " << fixed(f.median) << " us, p90 " << fixed(f.p90) << " us";
  if (floor) std::cout << "  (" << fixed(f.median / *floor, 2) << "x floor)";
  std::cout << "\n";
}

long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(in, text);)
    if (text.rfind("VmRSS:", 0) == 0) return std::stol(text.substr(6));
  return -1;
}

std::string frame(const std::string& id, const std::string& op,
                  const ordered_json& params = ordered_json::object()) {
  return ordered_json({{"v", 1}, {"kind", "request"}, {"id", id}, {"op", op}, {"params", params}}).dump() +
         "\n";
}

// Thrown, not exited, so that every started service is ended on the way out.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The floor: a server in a process of its own (as the daemon is) that reads
// one line and answers `reply`, one connection per request, as the daemon's
// accept loop does.
class FloorServer {
 public:
  FloorServer(const fs::path& socket, const std::string& reply) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    require(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, SOMAXCONN) == 0,
            "floor server cannot listen");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string in;
        char buffer[8192];
        while (in.find('\n') == std::string::npos) {
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          in.append(buffer, static_cast<std::size_t>(n));
        }
        support::send_all(fd, reply);
        ::close(fd);
      }
    }
    ::close(listener);
  }
  ~FloorServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// One HTTP/1.1 exchange with 127.0.0.1:`port`; the whole response.
std::string http(int port, const std::string& bytes) {
  const int fd = support::connect_tcp(port);
  if (fd < 0) return {};
  support::send_all(fd, bytes);
  std::string out = support::read_to_end(fd);
  ::close(fd);
  return out;
}

std::string post(int port, const std::string& path, const std::string& headers, const std::string& body) {
  return http(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                        headers + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// A journal of `count` records in the shapes the service writes: operations
// (start, pid, end) each followed by a state record of the twelve watched
// files, as a long-lived daemon accumulates them.
void write_journal(const fs::path& path, int count) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ordered_json files = ordered_json::object();
  for (const char* name : {"config.json", "models.json", "settings.json", "configurations.json",
                           "engines.json", "sd-config.json", "session.json", "sd-session.json",
                           "metal-session.json", "vllm-session.json", "components.json", "calibration.json"})
    files[name] = "4aa3e4b34416e6c9";
  for (int seq = 1; seq <= count; ++seq) {
    ordered_json record;
    const std::string op_id = "e1700000000-4242-" + std::to_string(seq / 4);
    switch (seq % 4) {
      case 1:
        record = {
            {"op_id", op_id}, {"lane", "llm"}, {"op", "models.serve"}, {"device_ids", {"0000000000000028"}}};
        break;
      case 2:
        record = {{"op_id", op_id}, {"pid", 4242 + seq}, {"boot", "0f5e3c9a-6c1b-4b59-9a51-7f3ad1c2e8d4"}};
        break;
      case 3:
        record = {{"op_id", op_id}, {"outcome", "succeeded"}, {"exit", 0}};
        break;
      default:
        record = {{"files", files}};
        break;
    }
    record["seq"] = seq;
    record["at"] = 1700000000 + seq;
    record["kind"] = seq % 4 == 1 ? "op-start" : seq % 4 == 2 ? "op-pid" : seq % 4 == 3 ? "op-end" : "state";
    out << record.dump() << "\n";
  }
}

// A service on its own data root: started, and answering.
struct Service {
  support::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = dir / "root";
  fs::path socket = dir / "root/daemon/control.sock";
  support::Env env;
  std::optional<support::ServiceProcess> process;

  Service() { env = {{"HOME", dir.path().string()}, {"ZUNOR_ROOT", root.string()}}; }

  // Milliseconds from the spawn to the first answer.
  double start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"serve", "--home", home.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto begin = Clock::now();
    process.emplace(args, env);
    require(process->wait_for_socket(socket, std::chrono::seconds(120)),
            "service did not start: " + process->err());
    return micros(Clock::now() - begin) / 1000.0;
  }
  std::string ask(const std::string& bytes) const { return support::exchange(socket, bytes); }
};

// Connections kept at `count` on one listener, each as `open` leaves it:
// whichever the service has closed (at its limit) is opened again.
class HeldConnections {
 public:
  HeldConnections(std::function<int()> open, std::size_t count) : open_(std::move(open)), fds_(count, -1) {
    top_up();
  }
  ~HeldConnections() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void top_up() {
    for (int& fd : fds_) {
      // Closed by the service: its side has ended, whatever it left unread.
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
      if (fd >= 0) ::close(fd);
      fd = open_();
      require(fd >= 0, "cannot open a held connection");
    }
  }

 private:
  std::function<int()> open_;
  std::vector<int> fds_;
};

// Pairs an agent with the service's endpoint on `port`: the header lines
// that carry its token.
std::string pair_agent(Service& service, int port) {
  require(service.process->wait_for_stderr("read-only MCP on"), "no MCP endpoint: " + service.process->err());
  const auto code = ordered_json::parse(service.ask(frame("c1", "mcp.pairing.code")));
  require(code["ok"] == true, "no pairing code: " + code.dump());
  const auto paired = ordered_json::parse(
      body_of(post(port, "/pair", "",
                   ordered_json({{"agent_id", "bench"}, {"code", code["result"]["code"]}}).dump())),
      nullptr, false);
  require(paired.is_object() && paired.contains("token"), "pairing failed");
  return "Authorization: Bearer " + paired["token"].get<std::string>() + "\r\n";
}

// A service on the stand-in home and the machine of `machine_env`.
void start_on_machine(Service& service, const support::Env& machine_env,
                      const std::vector<std::string>& extra) {
  support::make_daily_home(service.home);
  service.env = machine_env;
  service.env["ZUNOR_ROOT"] = service.root.string();
  service.env["HOME"] = service.dir.path().string();
  service.start(extra);
}

// A status request on the control socket and a ping on the MCP endpoint,
// each without and then with 20 silent connections held open on each
// listener. Goal: within 2 times their time without them.
void silent_connections(const support::Env& machine_env) {
  std::cout << "\n20 silent connections held open on each listener: a status request and an MCP ping "
               "answered\n";
  Service service;
  const int port = support::free_tcp_port();
  start_on_machine(service, machine_env, {"--mcp-http-port", std::to_string(port)});
  const std::string headers = pair_agent(service, port) + "Accept: application/json\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string status = frame("s1", "status");
  auto ask_status = [&] {
    const std::string reply = service.ask(status);
    require(reply.find("\"ok\":true") != std::string::npos, "status failed: " + reply);
  };
  auto ask_ping = [&] {
    const std::string reply = post(port, "/mcp", headers, ping);
    require(reply.rfind("HTTP/1.1 200", 0) == 0, "ping failed: " + reply.substr(0, 300));
  };

  const Figure status_alone = measure(300, ask_status);
  const Figure ping_alone = measure(300, ask_ping);
  HeldConnections control([&] { return support::connect_unix(service.socket); }, 20);
  HeldConnections endpoint([&] { return support::connect_tcp(port); }, 20);
  // As `measure`, with the silent connections topped up between samples,
  // outside the time measured.
  auto held = [&](const std::function<void()>& ask) {
    for (int i = 0; i < 5; ++i) ask();
    std::vector<double> samples;
    for (int i = 0; i < 300; ++i) {
      control.top_up();
      endpoint.top_up();
      const auto start = Clock::now();
      ask();
      samples.push_back(micros(Clock::now() - start));
    }
    std::sort(samples.begin(), samples.end());
    return Figure{samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
  };
  const Figure status_held = held(ask_status);
  const Figure ping_held = held(ask_ping);
  line("status, alone", status_alone, std::nullopt);
  line("status, 20 silent on each", status_held, std::nullopt);
  std::cout << "  ratio: " << fixed(status_held.median / status_alone.median, 2) << "x (goal: within 2x)\n";
  line("MCP ping, alone", ping_alone, std::nullopt);
  line("MCP ping, 20 silent on each", ping_held, std::nullopt);
  std::cout << "  ratio: " << fixed(ping_held.median / ping_alone.median, 2) << "x (goal: within 2x)\n";
}
// ---- clients that never read, and a flood of connections ----

// A catalogue of `count` local models in the daily home, beside the
// bundle's.
void write_catalogue(const fs::path& home, int count) {
  ordered_json models = ordered_json::object();
  for (int i = 0; i < count; ++i) {
    const std::string id = "bench-model-" + std::to_string(i);
    models[id] = {{"backend", "hip"},
                  {"path", "/srv/models/" + id + "/" + id + "-Q4_K_M.gguf"},
                  {"display_name", "Bench model " + std::to_string(i) + " (Q4_K_M)"}};
  }
  std::ofstream(home / "models.json") << ordered_json({{"schema", 1}, {"models", models}}).dump();
}

// Samples of `ask`, `held` topped up before each one, outside its time.
Figure measure_held(int count, const std::function<void()>& top_up, const std::function<void()>& ask) {
  top_up();
  for (int i = 0; i < 5; ++i) ask();
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    top_up();
    const auto start = Clock::now();
    ask();
    samples.push_back(micros(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  return Figure{samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

// Four clients that send models.list of a 4,000-model catalogue and never
// read their replies, against a status request. Goal: within 2 times its
// time without them.
void clients_that_never_read(const support::Env& machine_env) {
  std::cout << "\nfour clients that ask models.list of a 4,000-model catalogue and never read: a status "
               "request answered\n";
  Service service;
  start_on_machine(service, machine_env, {});
  write_catalogue(service.home, 4000);
  const std::string list = frame("l1", "models.list");
  const std::string listed = service.ask(list);
  require(listed.find("\"ok\":true") != std::string::npos, "models.list failed: " + listed.substr(0, 300));
  const std::string status = frame("s1", "status");
  auto ask_status = [&] {
    const std::string reply = service.ask(status);
    require(reply.find("\"ok\":true") != std::string::npos, "status failed: " + reply.substr(0, 300));
  };
  const Figure alone = measure(200, ask_status);
  // Each asks, and is held once its reply has begun to arrive: the service
  // has handled it and the rest waits on the client.
  HeldConnections quiet(
      [&] {
        const int fd = support::connect_unix(service.socket);
        if (fd < 0) return -1;
        support::send_all(fd, list);
        pollfd p{fd, POLLIN, 0};
        require(::poll(&p, 1, 30000) == 1, "models.list was never answered");
        return fd;
      },
      4);
  const Figure held = measure_held(
      200, [&] { quiet.top_up(); }, ask_status);
  std::cout << "  models.list reply: " << listed.size() << " B\n";
  line("status, alone", alone, std::nullopt);
  line("status, four non-reading clients", held, std::nullopt);
  std::cout << "  ratio: " << fixed(held.median / alone.median, 2) << "x (goal: within 2x)\n";
}

// The processors the flood's thread runs on (--flood-cpus), apart from the service's; empty: the
// bench's own, which the service shares when the bench is pinned.
std::vector<int> flood_cpus;

// Opens connections to `port` at about `per_second`, holding the newest
// `hold` open (sending nothing) and closing the older ones, until stopped,
// `limit` connections have been made, or `longest` has passed.
class Flood {
 public:
  Flood(int port, int per_second, std::size_t hold, long limit, std::chrono::seconds longest)
      : thread_([=, this](std::stop_token stop) { run(stop, port, per_second, hold, limit, longest); }) {}
  ~Flood() {
    thread_.request_stop();
    thread_.join();
  }
  long made() const { return made_; }

 private:
  void run(std::stop_token stop, int port, int per_second, std::size_t hold, long limit,
           std::chrono::seconds longest) {
    // The flood stands for other programs' connections: pinned apart, it does not take the
    // processor the service and the pings are timed on.
    if (!flood_cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : flood_cpus) CPU_SET(cpu, &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) std::cerr << "  flood: not pinned\n";
    }
    std::deque<int> held;
    const auto end = Clock::now() + longest;
    const int per_tick = std::max(1, per_second / 1000);
    auto tick = Clock::now();
    while (!stop.stop_requested() && made_ < limit && Clock::now() < end) {
      for (int i = 0; i < per_tick; ++i) {
        const int fd = support::connect_tcp(port);
        if (fd < 0) continue;
        // Closed with a reset, so that no port waits out a time-wait state.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        held.push_back(fd);
        ++made_;
        if (held.size() > hold) {
          ::close(held.front());
          held.pop_front();
        }
      }
      tick += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(tick);
    }
    for (int fd : held) ::close(fd);
  }

  std::atomic<long> made_{0};
  std::jthread thread_;
};

// A paired agent's pings, sent whole or as a head and then its body 10 ms
// later, while 500 connections are held and new ones flood in at 16,000 a
// second. Goal: within 2 times their time without the flood, every ping
// answered.
void flooded_endpoint(const support::Env& machine_env) {
  std::cout << "\n500 held MCP connections and a flood of new ones (16,000 a second): a paired agent's "
               "pings answered\n";
  Service service;
  const int port = support::free_tcp_port();
  start_on_machine(service, machine_env, {"--mcp-http-port", std::to_string(port)});
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                           pair_agent(service, port) +
                           "Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  long unanswered = 0;
  // One ping; `pause` between its head and its body.
  auto ping = [&](std::chrono::milliseconds pause) {
    const int fd = support::connect_tcp(port);
    if (fd < 0) {
      ++unanswered;
      return;
    }
    if (pause.count() == 0) {
      support::send_all(fd, head + body);
    } else {
      support::send_all(fd, head);
      std::this_thread::sleep_for(pause);
      support::send_all(fd, body);
    }
    const std::string reply = support::read_within(fd, std::chrono::milliseconds(10000));
    ::close(fd);
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find(R"("result":{})") == std::string::npos)
      ++unanswered;
  };
  using std::chrono::milliseconds;
  const Figure whole_alone = measure(300, [&] { ping(milliseconds(0)); });
  const Figure split_alone = measure(40, [&] { ping(milliseconds(10)); });
  require(unanswered == 0, "pings unanswered without a flood");
  Figure whole_flooded, split_flooded;
  long made = 0;
  {
    HeldConnections held([&] { return support::connect_tcp(port); }, 500);
    Flood flood(port, 16000, 500, 400000, std::chrono::seconds(30));
    std::this_thread::sleep_for(milliseconds(200));  // the flood under way
    whole_flooded = measure(300, [&] { ping(milliseconds(0)); });
    split_flooded = measure(40, [&] { ping(milliseconds(10)); });
    made = flood.made();
  }
  line("ping sent whole, alone", whole_alone, std::nullopt);
  line("ping sent whole, flooded", whole_flooded, std::nullopt);
  std::cout << "  ratio: " << fixed(whole_flooded.median / whole_alone.median, 2) << "x (goal: within 2x)\n";
  line("ping sent as head then body 10 ms later, alone", split_alone, std::nullopt);
  line("ping sent as head then body 10 ms later, flooded", split_flooded, std::nullopt);
  std::cout << "  ratio: " << fixed(split_flooded.median / split_alone.median, 2) << "x (goal: within 2x)\n";
  // `measure` sends five unmeasured ones before each series.
  std::cout << "  flood: " << made << " connections made; pings unanswered under it: " << unanswered << " of "
            << (300 + 5) + (40 + 5) << " (goal: none)\n";
  std::string where;
  for (int cpu : flood_cpus) where += (where.empty() ? "" : ",") + std::to_string(cpu);
  std::cout
      << "  flood made on "
      << (where.empty()
              ? "the bench's own processors, shared with the service's (--flood-cpus LIST puts it apart)"
              : "processors " + where + ", apart from the service's")
      << "\n";
}

// ---- the journal at scale ----

// Runs each of `runs` in turn, `count` rounds, so that every figure (and the
// floor among them) sees the same load on a shared machine.
std::vector<Figure> measure_together(int count, const std::vector<std::function<void()>>& runs) {
  for (int i = 0; i < 5; ++i)
    for (const auto& once : runs) once();
  std::vector<std::vector<double>> samples(runs.size());
  for (int i = 0; i < count; ++i)
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const auto start = Clock::now();
      runs[k]();
      samples[k].push_back(micros(Clock::now() - start));
    }
  std::vector<Figure> figures;
  for (auto& taken : samples) {
    std::sort(taken.begin(), taken.end());
    figures.push_back({taken[taken.size() / 2], taken[taken.size() * 9 / 10]});
  }
  return figures;
}

// Whether `figure` meets `goal`, as the figure's line ends.
std::string verdict(double figure, double goal) {
  return figure <= goal ? "  [goal met]" : "  [GOAL MISSED]";
}

// Status in short bursts, each inside the tool report's reuse window; the
// services take turns so that both see the same machine.
std::vector<Figure> status_bursts(const std::vector<const Service*>& services, const std::string& status) {
  std::vector<std::vector<double>> samples(services.size());
  for (int burst = 0; burst < 10; ++burst)
    for (std::size_t k = 0; k < services.size(); ++k) {
      services[k]->ask(status);
      for (int i = 0; i < 100; ++i) {
        const auto begin = Clock::now();
        services[k]->ask(status);
        samples[k].push_back(micros(Clock::now() - begin));
      }
    }
  std::vector<Figure> figures;
  for (auto& taken : samples) {
    std::sort(taken.begin(), taken.end());
    figures.push_back({taken[taken.size() / 2], taken[taken.size() * 9 / 10]});
  }
  return figures;
}

// The journal opened in this process: its time and what it adds to the
// resident memory.
void journal_open_in_process(const fs::path& path) {
  const long before = vm_rss_kib(::getpid());
  std::vector<double> samples;
  for (int i = 0; i < 5; ++i) {
    const auto begin = Clock::now();
    auto opened = journal::Journal::open_with(path, true);
    samples.push_back(micros(Clock::now() - begin) / 1000.0);
    require(opened.ok() && opened->size() == 100000, "journal did not open");
    if (i == 0) {
      const long after = vm_rss_kib(::getpid());
      std::cout << "  file " << fixed(static_cast<double>(fs::file_size(path)) / 1048576.0)
                << " MiB; resident memory of this process +" << fixed((after - before) / 1024.0)
                << " MiB while it is open\n";
    }
  }
  std::sort(samples.begin(), samples.end());
  std::cout << "  open in this process: first " << fixed(samples.front(), 1) << " ms, median "
            << fixed(samples[samples.size() / 2], 1) << " ms (goal <= 150 ms)"
            << verdict(samples[samples.size() / 2], 150) << "\n";
}

// The service on a journal of 100,000 records beside one on an empty
// journal, on the same home and machine: start, memory, and the requests
// whose cost must not grow with the journal.
void journal_at_scale(const support::FakeHost& host) {
  std::cout << "\njournal of 100,000 records (an index in memory, records read from disk when asked)\n";
  support::TempDir dir;
  const fs::path path = dir / "journal.jsonl";
  write_journal(path, 100000);
  journal_open_in_process(path);

  Service empty;
  support::make_daily_home(empty.home);
  empty.env["ZUNOR_HOST_ROOT"] = host.root().string();
  const double empty_ms = empty.start();
  const long empty_rss = vm_rss_kib(empty.process->pid());

  Service big;
  support::make_daily_home(big.home);
  big.env["ZUNOR_HOST_ROOT"] = host.root().string();
  fs::create_directories(big.root / "daemon");
  fs::copy_file(path, big.root / "daemon/journal.jsonl");
  const double big_ms = big.start();
  const long big_rss = vm_rss_kib(big.process->pid());
  std::cout << "  service start to first answer: " << fixed(big_ms, 1) << " ms (" << fixed(empty_ms, 1)
            << " ms on an empty journal; goal <= 250 ms)" << verdict(big_ms, 250) << "\n"
            << "  service resident memory after start: " << fixed(big_rss / 1024.0) << " MiB ("
            << fixed(empty_rss / 1024.0) << " MiB on an empty journal; goal <= 24 MiB)"
            << verdict(big_rss / 1024.0, 24) << "\n";

  // The known operation's records: its start, pid and end, near the middle.
  const std::string unknown = frame("j1", "operations.get", {{"operation_id", "none"}});
  const std::string known = frame("j2", "operations.get", {{"operation_id", "e1700000000-4242-12345"}});
  const std::string known_reply = big.ask(known);
  require(known_reply.find("\"ok\":true") != std::string::npos, "known id not found: " + known_reply);
  require(big.ask(unknown).find("\"ok\":false") != std::string::npos, "unknown id found");
  // The floors: bare exchanges of the same sizes, taken in turn with the
  // requests they are the floors of.
  support::TempDir floor_dir;
  FloorServer unknown_server(floor_dir / "unknown.sock", empty.ask(unknown));
  FloorServer known_server(floor_dir / "known.sock", known_reply);
  const auto figures = measure_together(
      2000, {[&] { support::exchange(floor_dir / "unknown.sock", unknown); },
             [&] { support::exchange(floor_dir / "known.sock", known); }, [&] { empty.ask(unknown); },
             [&] { big.ask(unknown); }, [&] { big.ask(known); }});
  const Figure& floor = figures[0];
  const Figure& known_floor = figures[1];
  const Figure& empty_unknown = figures[2];
  const Figure& big_unknown = figures[3];
  const Figure& big_known = figures[4];
  line("floor for the unknown id's reply", floor, std::nullopt);
  line("operations.get, unknown id, empty journal", empty_unknown, floor.median);
  line("operations.get, unknown id, 100,000 records", big_unknown, floor.median);
  std::cout << "    goal <= 2x floor" << verdict(big_unknown.median / floor.median, 2) << "; "
            << fixed(big_unknown.median / empty_unknown.median, 2) << "x the empty journal's\n";
  line("floor for the known id's reply (" + std::to_string(known_reply.size()) + " B)", known_floor,
       std::nullopt);
  line("operations.get, known id (3 records), 100,000 records", big_known, known_floor.median);
  // Against both floors: the bare exchange, and the service's own trivial
  // request on an empty journal.
  std::cout << "    goal <= 2x floor: " << fixed(big_known.median / known_floor.median, 2)
            << "x the bare exchange" << verdict(big_known.median / known_floor.median, 2) << "; "
            << fixed(big_known.median / empty_unknown.median, 2)
            << "x the trivial request on an empty journal"
            << verdict(big_known.median / empty_unknown.median, 2) << "\n";

  const std::string status = frame("j3", "status");
  require(big.ask(status).find("\"ok\":true") != std::string::npos, "status failed");
  require(empty.ask(status).find("\"ok\":true") != std::string::npos, "status failed");
  const auto status_figures = status_bursts({&empty, &big}, status);
  line("status, empty journal", status_figures[0], std::nullopt);
  line("status, 100,000 records", status_figures[1], std::nullopt);
  const double status_ratio = status_figures[1].median / status_figures[0].median;
  std::cout << "    " << fixed(status_ratio, 2) << "x status on an empty journal (goal <= 1.10x)"
            << verdict(status_ratio, 1.10) << "\n";
  std::cout << "  service resident memory after these requests: "
            << fixed(vm_rss_kib(big.process->pid()) / 1024.0) << " MiB ("
            << fixed(vm_rss_kib(empty.process->pid()) / 1024.0) << " MiB on an empty journal)\n";
}

// ---- calibrations and admissions on a long journal ----

// Loads on `m` from a copy of the bundle without the native launcher and
// with an interpreter that refuses at once: the admission is all that runs.
struct QuickLoads {
  support::TempDir dir;
  explicit QuickLoads(const support::ServingMachine& m) {
    fs::copy(support::runtime_dir() / "native-hip", dir / "native-hip", fs::copy_options::recursive);
    fs::remove(dir / "native-hip/bin/pimlax-launch");
    const fs::path refusing = dir.write("refuse", "#!/bin/sh\nexit 3\n", 0755);
    auto config = ordered_json::parse(support::slurp(m.home / "config.json"));
    config["bundle"] = dir.path().string();
    config["python"] = refusing.string();
    std::ofstream(m.home / "config.json", std::ios::trunc) << config.dump();
  }
};

// Milliseconds from the spawn of `serve` on `m`'s files to its first answer.
double restart(support::ServingMachine& m, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"serve", "--home", m.home.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto begin = Clock::now();
  m.daemon.emplace(args, m.env);
  require(m.daemon->wait_for_socket(m.socket, std::chrono::seconds(120)),
          "service did not start: " + m.daemon->err());
  return micros(Clock::now() - begin) / 1000.0;
}

bool busy(support::ServingMachine& m) {
  return m.request("status", ordered_json::object(), false)["result"]["busy"] != false;
}

// The service killed while a calibration runs on a journal of 100,000
// records, and started again: its first answer against a normal start on
// the same journal, and its resident memory. Goal: within 2 times, and
// within 24 MiB.
void restart_during_calibration(const fs::path& journal) {
  std::cout << "\nrestart after a SIGKILL during a calibration, journal of 100,000 records\n";
  support::ServingMachine m;
  m.owners({{"llm", {"operator"}}});
  const fs::path go = m.home / "go";
  m.knobs({{"calibrate", {{"duration", 0}, {"hold", go.string()}}}});
  m.daemon->kill(SIGTERM);
  fs::copy_file(journal, m.daemon_dir / "journal.jsonl", fs::copy_options::overwrite_existing);

  std::vector<double> normal;
  for (int i = 0; i < 3; ++i) {
    normal.push_back(restart(m));
    if (i < 2) m.daemon->kill(SIGTERM);
  }
  std::sort(normal.begin(), normal.end());
  const long normal_rss = vm_rss_kib(m.daemon->pid());

  const auto reply = m.request("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
  require(reply["ok"] == true, "calibration not admitted: " + reply.dump());
  const std::string op_id = reply["result"]["operation_id"];
  std::optional<int> worker;
  for (const auto& r : m.records("op-pid"))
    if (r["op_id"] == op_id) worker = r["pid"].get<int>();
  require(worker.has_value(), "the calibration's worker was not journalled");
  m.daemon->kill(SIGKILL);
  std::ofstream(go).close();
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (::kill(*worker, 0) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const double crashed = restart(m);
  const long crashed_rss = vm_rss_kib(m.daemon->pid());
  const double ratio = crashed / normal[normal.size() / 2];
  std::cout << "  normal start to first answer: median " << fixed(normal[normal.size() / 2]) << " ms of 3, "
            << fixed(normal_rss / 1024.0) << " MiB resident\n"
            << "  restart after the kill to first answer: " << fixed(crashed) << " ms, " << fixed(ratio, 2)
            << "x the normal start (goal <= 2x)" << verdict(ratio, 2) << "\n"
            << "  resident memory after the restart: " << fixed(crashed_rss / 1024.0)
            << " MiB (goal <= 24 MiB)" << verdict(crashed_rss / 1024.0, 24) << "\n";
  const auto settle_until = Clock::now() + std::chrono::seconds(60);
  while (busy(m) && Clock::now() < settle_until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto held = m.request("status", ordered_json::object(), false)["result"]["calibration_reservations"];
  std::cout << "  reservations held once the interrupted calibration is settled: " << held.size() << "\n";
}

// One models.serve on `m`, timed from its frame to its reply (the status
// that supplies its epoch and revision, and the wait for its end, are not).
double admit(support::ServingMachine& m) {
  const auto status = m.request("status", ordered_json::object(), false)["result"];
  ordered_json request = {{"v", 1},
                          {"kind", "request"},
                          {"id", "a1"},
                          {"op", "models.serve"},
                          {"params", {{"model", "demo-7b"}, {"by", "operator"}}},
                          {"expected_epoch", status["epoch"]},
                          {"expected_revision", status["revision"]}};
  const std::string frame_text = request.dump() + "\n";
  const auto begin = Clock::now();
  const std::string reply = support::exchange(m.socket, frame_text);
  const double taken = micros(Clock::now() - begin);
  require(reply.find("\"ok\":true") != std::string::npos, "load not admitted: " + reply);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (busy(m) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return taken;
}

// The admission of a load (models.serve answered with its operation id) on
// a model home whose daemon journal and one per-device controller's journal
// hold 100,000 records each, against a model home with empty ones. Goal:
// within 2 times.
void admission_at_scale(const fs::path& journal) {
  std::cout << "\nadmission of a load, 100,000 operation records in each of two journals under the model "
               "home\n";
  using Where = support::ServingMachine::Socket;
  support::ServingMachine empty({}, Where::home);
  support::ServingMachine big({}, Where::home);
  big.daemon->kill(SIGTERM);
  fs::copy_file(journal, big.daemon_dir / "journal.jsonl", fs::copy_options::overwrite_existing);
  fs::create_directories(big.home / "ctl/0000000000000099");
  fs::copy_file(journal, big.home / "ctl/0000000000000099/journal.jsonl");
  restart(big, {"--socket", big.socket.string()});
  for (auto* m : {&empty, &big}) m->owners({{"llm", {"operator"}}});
  const QuickLoads quick_empty(empty);
  const QuickLoads quick_big(big);
  for (int i = 0; i < 3; ++i) {
    admit(empty);
    admit(big);
  }
  std::vector<double> empty_samples;
  std::vector<double> big_samples;
  for (int i = 0; i < 30; ++i) {
    empty_samples.push_back(admit(empty));
    big_samples.push_back(admit(big));
  }
  std::sort(empty_samples.begin(), empty_samples.end());
  std::sort(big_samples.begin(), big_samples.end());
  const Figure empty_figure{empty_samples[empty_samples.size() / 2],
                            empty_samples[empty_samples.size() * 9 / 10]};
  const Figure big_figure{big_samples[big_samples.size() / 2], big_samples[big_samples.size() * 9 / 10]};
  line("models.serve admitted, empty journals", empty_figure, std::nullopt);
  line("models.serve admitted, 100,000 records in each", big_figure, std::nullopt);
  const double ratio = big_figure.median / empty_figure.median;
  std::cout << "    " << fixed(ratio, 2) << "x the empty model home's (goal <= 2x)" << verdict(ratio, 2)
            << "\n";
}

}  // namespace

int run();

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--flood-cpus") == 0) {
      std::istringstream list(argv[i + 1]);
      for (std::string cpu; std::getline(list, cpu, ',');) flood_cpus.push_back(std::stoi(cpu));
    }
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
}

int run() {
  std::cout << "pimlax-service benchmarks (medians over repeated runs; ratios to the floor)\n";

  // ---- the real service on a stand-in home, the machine a fake sysfs tree ----
  support::FakeHost host;
  host.r9700("0000:03:00.0");
  host.bind("0000:03:00.0", "amdgpu");
  host.render_node("0000:03:00.0", "renderD128");
  host.module("amdgpu", "5C1B2D3E4F5A6B7C8D9E0F1A");
  host.file("proc/sys/kernel/random/boot_id", "0f5e3c9a-6c1b-4b59-9a51-7f3ad1c2e8d4\n");

  Service service;
  support::make_daily_home(service.home);
  service.env["ZUNOR_HOST_ROOT"] = host.root().string();
  const double started_ms = service.start();

  const std::string trivial = frame("b1", "operations.get", {{"operation_id", "none"}});
  const std::string trivial_reply = service.ask(trivial);
  require(trivial_reply.find("\"ok\":false") != std::string::npos, "unexpected reply: " + trivial_reply);

  // The floor: same request, a reply of the same size.
  const Figure floor = [&] {
    support::TempDir dir;
    FloorServer server(dir / "floor.sock", trivial_reply);
    return measure(2000, [&] { support::exchange(dir / "floor.sock", trivial); });
  }();
  std::cout << "\nfloor: bare Unix-socket exchange, one connection per request (" << trivial.size()
            << " B in, " << trivial_reply.size() << " B out)\n";
  line("floor", floor, std::nullopt);

  std::cout << "\ntrivial control request (operations.get of an unknown id, answered from memory)\n";
  const Figure trivial_figure = measure(2000, [&] { service.ask(trivial); });
  line("pimlax-service", trivial_figure, floor.median);
  std::cout << "  service's own work: ~" << fixed(trivial_figure.median - floor.median) << " us\n";

  std::cout << "\n\"status\" on a stand-in home, Linux layers on a fake sysfs tree\n";
  const std::string status = frame("s1", "status");
  {
    // A new service, so that its first status finds no cached tool report.
    Service fresh;
    support::make_daily_home(fresh.home);
    fresh.env = service.env;
    fresh.env["ZUNOR_ROOT"] = fresh.root.string();
    fresh.env["HOME"] = fresh.dir.path().string();
    fresh.start();
    const auto begin = Clock::now();
    const std::string first = fresh.ask(status);
    require(first.find("\"ok\":true") != std::string::npos, "status failed: " + first);
    std::cout << "  first status of a freshly started service: "
              << fixed(micros(Clock::now() - begin) / 1000.0, 2) << " ms\n";
  }
  const std::string status_reply = service.ask(status);
  require(status_reply.find("\"ok\":true") != std::string::npos, "status failed: " + status_reply);
  const Figure status_floor = [&] {
    support::TempDir dir;
    FloorServer server(dir / "floor.sock", status_reply);
    return measure(1000, [&] { support::exchange(dir / "floor.sock", status); });
  }();
  // Short bursts, each inside the tool report's reuse window.
  std::vector<double> status_samples;
  for (int burst = 0; burst < 10; ++burst) {
    service.ask(status);
    for (int i = 0; i < 100; ++i) {
      const auto begin = Clock::now();
      service.ask(status);
      status_samples.push_back(micros(Clock::now() - begin));
    }
  }
  std::sort(status_samples.begin(), status_samples.end());
  const Figure status_figure{status_samples[status_samples.size() / 2],
                             status_samples[status_samples.size() * 9 / 10]};
  line("floor for the status reply's size (" + std::to_string(status_reply.size()) + " B)", status_floor,
       std::nullopt);
  line("status, tool report reused", status_figure, floor.median);
  std::cout << "  service's own work: ~" << fixed(status_figure.median - status_floor.median) << " us\n";

  std::cout << "\nMCP tools/call of the status tool (loopback HTTP, bearer token)\n";
  {
    Service mcp;
    support::make_daily_home(mcp.home);
    mcp.env = service.env;
    mcp.env["ZUNOR_ROOT"] = mcp.root.string();
    mcp.env["HOME"] = mcp.dir.path().string();
    const int port = support::free_tcp_port();
    mcp.start({"--mcp-http-port", std::to_string(port)});
    require(mcp.process->wait_for_stderr("read-only MCP on"), "no MCP endpoint: " + mcp.process->err());
    const auto code = ordered_json::parse(mcp.ask(frame("c1", "mcp.pairing.code")));
    require(code["ok"] == true, "no pairing code: " + code.dump());
    const auto paired = ordered_json::parse(
        body_of(post(port, "/pair", "",
                     ordered_json({{"agent_id", "bench"}, {"code", code["result"]["code"]}}).dump())),
        nullptr, false);
    require(paired.is_object() && paired.contains("token"), "pairing failed");
    const std::string token = paired["token"];
    const std::string call =
        ordered_json({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", {{"name", "pimlax_get_status"}, {"arguments", ordered_json::object()}}}})
            .dump();
    const std::string headers =
        "Authorization: Bearer " + token +
        "\r\nAccept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n";
    const std::string answer = post(port, "/mcp", headers, call);
    require(answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\"isError\":false") != std::string::npos,
            "tools/call failed: " + answer.substr(0, 300));
    const Figure mcp_figure = measure(300, [&] { post(port, "/mcp", headers, call); });
    line("tools/call pimlax_get_status", mcp_figure, floor.median);
    std::cout << "  against status on the control socket: "
              << fixed(mcp_figure.median / status_figure.median, 2) << "x\n";
  }

  silent_connections(service.env);
  clients_that_never_read(service.env);
  flooded_endpoint(service.env);

  journal_at_scale(host);

  {
    support::TempDir dir;
    write_journal(dir / "journal.jsonl", 100000);
    restart_during_calibration(dir / "journal.jsonl");
    admission_at_scale(dir / "journal.jsonl");
  }

  std::cout << "\n(service on the stand-in home started in " << fixed(started_ms, 1) << " ms)\n";
  return 0;
}
