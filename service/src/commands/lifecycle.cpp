#include "commands/lifecycle.h"

#include "base/json_forms.h"
#include "base/process_title.h"
#include "base/text.h"
#include "base/threads.h"
#include "platform/device_identity.h"
#include "platform/durable.h"
#include "platform/reads.h"
#include "store/catalog.h"
#include "store/session.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace lifecycle {
namespace fs = std::filesystem;

namespace {

// The torch lane's packages live with the system interpreter, not with
// whatever the service itself was started with.
constexpr const char* kTorchPython = "/usr/bin/python3";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string registry_text(std::uint64_t id) { return "0x" + text::hex16(id); }

using json_forms::member;

// Its own metadata, not a link's target: a planted link must not choose
// what the service runs.
bool regular_file_itself(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void configuration_args(std::vector<std::string>& argv, const LoadRequest& request, bool launcher_form) {
  if (request.configuration) {
    argv.push_back("--configuration");
    argv.push_back(*request.configuration);
  }
  if (request.common_api) argv.push_back(launcher_form ? "--shared-api" : "--common-api");
}

std::string unsupported(const Lane& lane, const LoadRequest& request) {
  return "unsupported " + std::string(request.op) + " for lane " + std::string(lane.name) + " with model " +
         text::optional_text(request.model);
}

// The script's arguments after its path, by lane and op.
result::Result<std::vector<std::string>> script_args(const fs::path& home, const Lane& lane,
                                                     const LoadRequest& request,
                                                     const ordered_json& session) {
  const std::string_view name = lane.name;
  const auto& model = request.model;
  if (request.op == "stop") {
    if (name == "torch" && !member(session, "comfy").is_null())
      return std::vector<std::string>{"comfy", "stop"};
    return std::vector<std::string>{"stop"};
  }
  if (request.op != "serve") return result::fail(unsupported(lane, request));
  if (name == "sd") {
    if (!model) return std::vector<std::string>{"serve"};
    if (*model == "qwen-image") return std::vector<std::string>{"serve-qwen21"};
    if (*model == "z-image-turbo") return std::vector<std::string>{"serve-zimage"};
    if (plain(*model)) return std::vector<std::string>{"serve", "--model", *model};
    return result::fail(unsupported(lane, request));
  }
  if (name == "llm" && model) {
    auto catalogue = catalog::models(home);
    if (!catalogue) return result::fail(catalogue.error());
    bool listed = false;
    for (const ordered_json& entry : *catalogue)
      if (member(entry, "id") == *model) listed = true;
    if (!listed) return result::fail("unknown model " + text::debug_quote(*model));
    std::vector<std::string> args{"serve", *model};
    if (request.psu_reattach) {
      args.push_back("--psu-reattach");
    } else if (request.after_power_cycle) {
      args.push_back("--after-gpu-power-cycle");
      args.push_back(*request.after_power_cycle);
    }
    return args;
  }
  if (name == "torch") {
    if (!model || *model == "torch") return std::vector<std::string>{"serve"};
    if (*model == "comfyui") return std::vector<std::string>{"comfy", "start"};
  }
  return result::fail(unsupported(lane, request));
}

// The native launcher's own plan check for a serve; true when it takes the
// load, false when the lane script should, or the refusal text.
result::Result<bool> native_plan(const fs::path& home, const fs::path& launcher, const LoadRequest& request) {
  reads::Command probe(launcher.string());
  probe.arg("daily-plan").arg(*request.model);
  if (request.psu_reattach) probe.arg("--psu-reattach");
  std::vector<std::string> extra;
  configuration_args(extra, request, /*launcher_form=*/true);
  for (std::string& word : extra) probe.arg(std::move(word));
  probe.env("PIMLAX_DAILY_HOME", home.string()).env("ZUNOR_DAILY_HOME", home.string());
  selection_env(probe, request.registry);
  auto captured = reads::output(probe);
  if (!captured)
    return result::fail("daily-plan unavailable: " + captured.error().message + "; no lifecycle started");
  const int status = captured->status;
  if (WIFSIGNALED(status))
    return result::fail("daily-plan terminated by signal (" + text::exit_status_text(status) +
                        "); no lifecycle started");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

ordered_json load(const fs::path& path) {
  // A directory, a special file or one that cannot be read counts as
  // unreadable.
  auto bytes = durable::read_file(path);
  if (!bytes) return nullptr;
  const std::string& text = *bytes;
  // The shared reader, so that a file nested too deep for the rest of the
  // service to copy or write reads as broken instead of being kept.
  auto value = json_forms::read(text);
  if (!value) return nullptr;
  return std::move(*value);
}

const std::array<Lane, 3>& lanes() {
  static const std::array<Lane, 3> table{{
      {"llm", "config.json", "native-hip/pimlax_daily.py", "session.json"},
      {"sd", "sd-config.json", "native-hip/pimlax_sd_daily.py", "sd-session.json"},
      {"torch", "torch-config.json", "native-hip/torch/pimlax_torch_daily.py", "torch-session.json"},
  }};
  return table;
}

const Lane* lane(std::string_view name) {
  for (const Lane& row : lanes())
    if (row.name == name) return &row;
  return nullptr;
}

bool plain(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string python(const fs::path& home, const Lane& lane, const std::string& fallback) {
  ordered_json config = load(home / lane.config_file);
  if (config.is_object()) {
    auto it = config.find("python");
    if (it != config.end() && it->is_string()) {
      const std::string& path = it->get_ref<const std::string&>();
      std::error_code ec;
      if (!path.empty() && path.front() == '/' && fs::is_regular_file(path, ec)) return path;
    }
  }
  if (lane.name == "torch") return kTorchPython;
  return fallback;
}

std::vector<std::string> daily_selection_argv(const std::vector<std::string>& argv,
                                              std::optional<std::uint64_t> registry) {
  std::vector<std::string> out = argv;
  if (!registry || out.empty()) return out;
  for (const std::string& element : out)
    if (element == "--registry-id") return out;
  auto second_is = [&](std::initializer_list<std::string_view> words) {
    if (out.size() < 2) return false;
    for (std::string_view word : words)
      if (out[1] == word) return true;
    return false;
  };
  const std::string& program = out.front();
  if (ends_with(program, "/native-hip/pimlax_daily.py")) {
    out.insert(out.begin() + 1, {"--registry-id", registry_text(*registry)});
  } else if (ends_with(program, "/native-hip/torch/pimlax_torch_daily.py") &&
             second_is({"run", "stop", "vllm", "serve", "comfy", "status"})) {
    out.push_back("--registry-id");
    out.push_back(registry_text(*registry));
  } else if (ends_with(program, "/native-hip/pimlax_sd_daily.py") &&
             second_is({"stop", "serve", "status", "serve-qwen21", "serve-zimage"})) {
    out.push_back("--registry-id");
    out.push_back(registry_text(*registry));
  }
  return out;
}

result::Result<std::vector<std::string>> argv_for_load(const fs::path& home, const Lane& lane,
                                                       const LoadRequest& request) {
  const bool llm_serve = lane.name == "llm" && request.op == "serve";
  if ((request.configuration || request.common_api) && !llm_serve)
    return result::fail("configuration/common API selection applies to an LLM Load only");
  if (request.psu_reattach && !llm_serve)
    return result::fail("PSU reattach confirmation applies to an LLM serve only");
  if (request.after_power_cycle && !(llm_serve && !request.psu_reattach))
    return result::fail("after_gpu_power_cycle applies to an LLM serve without PSU reattach only");

  const fs::path lane_home = device_identity::scope_home(home, request.registry);
  session::ReadResult read = session::read(lane_home / lane.session_file);
  if (read.kind == session::ReadResult::Kind::error) return result::fail(read.error);
  const ordered_json session =
      read.kind == session::ReadResult::Kind::session ? read.value : ordered_json(nullptr);

  const ordered_json config = load(home / lane.config_file);
  std::string bundle_key = "bundle";
  if (lane.name == "sd" && request.op == "serve" && member(config, "speed") == "fast" &&
      member(config, "fast_bundle").is_string())
    bundle_key = "fast_bundle";
  const ordered_json& bundle_value = member(config, bundle_key);
  if (!bundle_value.is_string())
    return result::fail(std::string(lane.config_file) + ": no " + bundle_key + " configured");
  const fs::path bundle = bundle_value.get<std::string>();

  const fs::path script = bundle / lane.script;
  if (!regular_file_itself(script)) return result::fail(script.string() + ": not a regular file");

  const ordered_json& family = member(config, "family");
  if (lane.name == "llm" && !request.after_power_cycle && family != "intel" && family != "polaris") {
    const fs::path launcher = bundle / "native-hip/bin/pimlax-launch";
    if (regular_file_itself(launcher) &&
        (!request.registry || device_identity::supports_selected_core(launcher))) {
      bool native = false;
      if (request.op == "serve" && request.model) {
        // A model that reads as an option would change what the launcher
        // does (for example turn on the PSU reattach).
        if (!request.model->empty() && request.model->front() == '-')
          return result::fail("unknown model " + text::debug_quote(*request.model));
        auto planned = native_plan(home, launcher, request);
        if (!planned) return result::fail(planned.error());
        native = *planned;
      } else if (request.op == "stop") {
        native = member(member(session, "active"), "native_http") == true;
      }
      if (native) {
        std::vector<std::string> argv{launcher.string(), "daily-" + std::string(request.op)};
        if (request.op == "serve" && request.model) argv.push_back(*request.model);
        if (request.psu_reattach) argv.push_back("--psu-reattach");
        configuration_args(argv, request, /*launcher_form=*/true);
        return argv;
      }
    }
  }

  auto args = script_args(home, lane, request, session);
  if (!args) return result::fail(args.error());
  std::vector<std::string> argv{script.string()};
  argv.insert(argv.end(), args->begin(), args->end());
  configuration_args(argv, request, /*launcher_form=*/false);
  return daily_selection_argv(argv, request.registry);
}

void selection_env(reads::Command& command, std::optional<std::uint64_t> registry) {
  if (registry)
    command.env("PIMLAX_REGISTRY_ID", registry_text(*registry));
  else
    command.env_remove("PIMLAX_REGISTRY_ID");
}

namespace {

// Closes on every return path, so no log descriptor outlives a failed start.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int owned = -1) : fd(owned) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The part of a program path before its first "/native-hip/"; the whole
// path when it has none.
std::string bundle_root(const std::string& program) {
  const auto at = program.find("/native-hip/");
  return at == std::string::npos ? program : program.substr(0, at);
}

}  // namespace

// The copy of one worker's output into its log: what the log refused is kept
// here, the last `kKept` bytes of it.
struct OutputCopy {
  static constexpr std::size_t kKept = 8192;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::string tail;
  std::optional<std::string> failure;
};

namespace {

// The copies whose log refused a write, newest last; a few are enough for the
// operations a client still asks about.
constexpr std::size_t kKeptCopies = 16;
std::mutex& kept_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::pair<std::string, std::shared_ptr<OutputCopy>>>& kept_copies() {
  static auto* copies = new std::vector<std::pair<std::string, std::shared_ptr<OutputCopy>>>;
  return *copies;
}

void keep(std::string log, std::shared_ptr<OutputCopy> copy) {
  std::lock_guard hold(kept_lock());
  auto& copies = kept_copies();
  std::erase_if(copies, [&](const auto& kept) { return kept.first == log; });
  copies.emplace_back(std::move(log), std::move(copy));
  if (copies.size() > kKeptCopies) copies.erase(copies.begin());
}

// What the output copier sends the service ahead of each piece of output.
struct CopyNote {
  // The log's write error when the log refused this piece (the first it
  // refused; kNothingWritten for a write that took nothing), else 0.
  std::int32_t refused = 0;
  std::uint32_t size = 0;
};
constexpr std::int32_t kNothingWritten = -1;
// The output copier's process name.
constexpr const char* kCopierName = "pimlax-oplog";
constexpr std::size_t kCopyPiece = 4096;

// Writes all of it, retrying what a signal cut short; false on an error.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of input or on an error.
bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Closes the descriptors from `low` to `high`, one by one where the system
// cannot close a range.
void close_between(int low, int high, long open_max) {
  if (::close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0) return;
  for (long fd = low; fd <= high && fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

// The output copier: a process of its own, forked from the service, so that
// the worker's output reaches its log whether or not the service lives. It
// reads the worker's pipe to its end, writes every piece to the log until the
// log refuses one, and sends each piece on to the service, which keeps the
// tail (and why the log refused it) for the operation's reply. Once the
// service is gone it goes on with the log alone. Forked from a threaded
// process, it makes system calls only. `title` is what ps shows for it.
[[noreturn]] void copy_output(int input, int log, int service, long open_max, const char* title) {
  // Its own session: a signal to the service's group or terminal ends the
  // service, not the copy of a worker that goes on.
  ::setsid();
  // A name of its own: with the service's command line it would read as a
  // second service once the service is gone.
  process_title::set_in_child(kCopierName, title);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  // A service that is gone is a failed write, not the copier's end.
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the service stays open here: its lock, its sockets, the
  // pipes of other workers.
  int kept[] = {input, log, service};
  std::sort(std::begin(kept), std::end(kept));
  int from = 0;
  for (const int fd : kept) {
    if (fd > from) close_between(from, fd - 1, open_max);
    from = fd + 1;
  }
  close_between(from, INT_MAX, open_max);
  if (::chdir("/") != 0) {
    // The working directory only keeps a mount busy; the copy goes on.
  }

  char buffer[kCopyPiece];
  bool writable = true;
  bool heard = true;
  for (;;) {
    const ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    CopyNote note;
    note.size = static_cast<std::uint32_t>(got);
    for (std::size_t done = 0; writable && done < note.size;) {
      const ssize_t put = durable::disk().write(log, buffer + done, note.size - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        writable = false;
        note.refused = put < 0 ? errno : kNothingWritten;
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    if (heard)
      heard = send_all(service, reinterpret_cast<const char*>(&note), sizeof note) &&
              send_all(service, buffer, note.size);
  }
  ::_exit(0);
}

// The service's end of the copy: keeps the tail of what the copier sends,
// and what the log refused, until the copier ends; then reaps it.
void receive_output(OwnedFd from_copier, pid_t copier, std::string log_path,
                    std::shared_ptr<OutputCopy> copy) {
  char buffer[kCopyPiece];
  CopyNote note;
  while (receive_all(from_copier.fd, reinterpret_cast<char*>(&note), sizeof note) &&
         note.size <= sizeof buffer && receive_all(from_copier.fd, buffer, note.size)) {
    if (note.refused != 0) {
      const std::string why = note.refused == kNothingWritten ? std::string("nothing written")
                                                              : text::os_error_text(note.refused);
      {
        std::lock_guard hold(copy->mutex);
        copy->failure = why;
      }
      std::cerr << log_path + ": " + why + "; the rest of the operation's output is kept in memory\n";
      keep(log_path, copy);
    }
    std::lock_guard hold(copy->mutex);
    copy->tail.append(buffer, note.size);
    if (copy->tail.size() > OutputCopy::kKept) copy->tail.erase(0, copy->tail.size() - OutputCopy::kKept);
  }
  from_copier = OwnedFd{-1};
  while (::waitpid(copier, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard hold(copy->mutex);
  copy->ended = true;
  copy->ended_cv.notify_all();
}

}  // namespace

void wait_for_output(const Child& child, std::chrono::milliseconds limit) {
  if (!child.output) return;
  std::unique_lock hold(child.output->mutex);
  child.output->ended_cv.wait_for(hold, limit, [&] { return child.output->ended; });
}

std::optional<std::string> kept_output(const fs::path& log) {
  std::shared_ptr<OutputCopy> copy;
  {
    std::lock_guard hold(kept_lock());
    for (const auto& [path, kept] : kept_copies())
      if (path == log.string()) copy = kept;
  }
  if (!copy) return std::nullopt;
  std::lock_guard hold(copy->mutex);
  std::string text = copy->tail;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text::lossy_utf8(text) + log.string() + ": " + copy->failure.value_or("") + "\n";
}

result::Result<Child> spawn_for(const fs::path& home, const std::string& interpreter,
                                const std::vector<std::string>& command, const fs::path& log,
                                std::optional<std::uint64_t> registry, bool copied) {
  if (log.has_parent_path()) {
    if (auto made = durable::make_directories(log.parent_path()); !made)
      return result::fail(made.error().text());
  }
  // Owner-only, as every file of the daemon directory: a log holds the
  // worker's command line and what it printed. A link at its name would
  // have the worker's output truncate and fill a file of someone's choice.
  OwnedFd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return result::fail(log.string() + ": " + text::os_error_text(errno));
  // Both streams share one open file, hence one offset: lines interleave
  // instead of overwriting each other.
  OwnedFd err{::fcntl(out.fd, F_DUPFD_CLOEXEC, 0)};
  if (err.fd < 0) return result::fail(text::os_error_text(errno));

  const std::string& program = command.front();
  reads::Command worker;
  if (ends_with(program, ".py")) {
    worker.program = interpreter;
    worker.arg("-B");
    for (auto& a : daily_selection_argv(command, registry)) worker.arg(std::move(a));
  } else {
    worker.program = program;
    for (std::size_t i = 1; i < command.size(); ++i) worker.arg(command[i]);
  }
  const std::string root = bundle_root(program);
  worker.current_dir(root);
  worker.env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  worker.env("PIMLAX_DAILY_HOME", home.string());
  worker.env("ZUNOR_DAILY_HOME", home.string());
  worker.env("PIMLAX_CALIBRATION_CANCEL", fs::path(log).replace_extension("cancel").string());
  selection_env(worker, registry);
  if (ends_with(program, "/native-hip/torch/pimlax_torch_daily.py")) worker.env("PIMLAX_TORCH_BUNDLE", root);

  if (!copied) {
    auto started = reads::spawn(worker, reads::Stdio{-1, out.fd, err.fd}, true);
    if (!started) return result::fail(interpreter + ": " + started.error().message);
    return Child{started.value(), nullptr};
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return result::fail(text::os_error_text(errno));
  OwnedFd output_read{ends[0]};
  OwnedFd output_write{ends[1]};
  if (::pipe2(ends, O_CLOEXEC) != 0) return result::fail(text::os_error_text(errno));
  OwnedFd told_read{ends[0]};
  OwnedFd told_write{ends[1]};
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  // Made before the fork: the child of a threaded process allocates nothing.
  const std::string title = std::string(kCopierName) + " " + log.string();
  const pid_t copier = ::fork();
  if (copier < 0) return result::fail(text::os_error_text(errno));
  if (copier == 0)
    copy_output(output_read.fd, out.fd, told_write.fd, open_max > 0 ? open_max : 1024, title.c_str());
  output_read = OwnedFd{-1};
  told_write = OwnedFd{-1};
  auto started = reads::spawn(worker, reads::Stdio{-1, output_write.fd, output_write.fd}, true);
  // Only the worker (and what it starts) holds the writing end now: the copy
  // ends when they have all closed it, at once when none was started.
  output_write = OwnedFd{-1};
  auto copy = std::make_shared<OutputCopy>();
  auto thread =
      threads::start("op-output", [from = std::move(told_read), copier, path = log.string(), copy]() mutable {
        receive_output(std::move(from), copier, std::move(path), std::move(copy));
      });
  if (!thread) {
    // The copier still fills the log; nobody hears it, nor reaps it.
    std::cerr << "output copy of " + log.string() + " not heard: " + thread.error().what() + "\n";
    copy = nullptr;
  } else {
    thread->detach();
  }
  if (!started) {
    if (copy) wait_for_output(Child{-1, copy}, std::chrono::seconds(2));
    return result::fail(interpreter + ": " + started.error().message);
  }
  return Child{started.value(), std::move(copy)};
}

result::Result<const Lane*> active_lane_for(const fs::path& home, std::optional<std::uint64_t> registry) {
  const fs::path lane_home = device_identity::scope_home(home, registry);
  const Lane* found = nullptr;
  // Every session is read even after an active one: an unreadable owner
  // record must stop a stop rather than let it pick a lane by chance.
  for (const Lane& row : lanes()) {
    session::ReadResult read = session::read(lane_home / row.session_file);
    if (read.kind == session::ReadResult::Kind::error) return result::fail(read.error);
    if (found || read.kind == session::ReadResult::Kind::absent) continue;
    auto active = read.value.find("active");
    if (active != read.value.end() && active->is_object() && !active->empty()) found = &row;
  }
  return found;
}

}  // namespace lifecycle
