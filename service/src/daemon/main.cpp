// pimlax-service: the daemon and its command-line face. Reads the mode word
// and options, resolves where to work, and hands over to the mode.

#include "base/json_forms.h"
#include "base/process_title.h"
#include "daemon/startup.h"
#include "observe/status.h"
#include "platform/timing.h"
#include "server/control_client.h"
#include "store/catalog.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

int fail(int code, std::string_view message) {
  std::cerr << message << std::endl;
  return code;
}

int run_classify() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto value = json_forms::read(input);
  if (!value) return fail(2, "invalid classification JSON: " + value.error());
  std::cout << json_forms::compact(status::classify_json(*value)) << std::endl;
  return 0;
}

int run_call(const startup::Args& args, const startup::Resolved& where) {
  auto operation = startup::call_operation(args);
  if (!operation) return fail(2, startup::kCallUsage);
  const auto& [op, params] = *operation;
  auto wait = control_client::wait_timeout(args, op);
  if (!wait) return startup::print_result(result::fail(wait.error()));
  return startup::print_result(control_client::call(where.socket, op, params, startup::option(args, "--by"),
                                                    where.registry_id, *wait, std::cerr));
}

// status and models are local: they bind nothing and never contact a
// running daemon; status counts its revision from 0 in this process.
int run_status(Daemon& daemon) { return startup::print_result(daemon.status()); }

int run_models(const Daemon& daemon) {
  auto models = catalog::models(daemon.home);
  if (!models) return startup::print_result(result::fail(models.error()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& entry : *models) list.push_back(std::move(entry));
  return startup::print_result(std::move(list));
}

}  // namespace

int main(int argc, char** argv) {
  // Room for the title of a process the service forks (an operation's output copier).
  process_title::remember(argc, argv);
  // A peer that goes away must cost a write error, not the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  const startup::Args args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const std::string mode = args.empty() ? std::string() : args[0];

  // classify reads nothing of the machine, not even the environment.
  if (mode == "classify") return run_classify();
  if (mode == "--help" || mode == "-h") {
    std::cout << startup::kHelp;
    return 0;
  }
  // Only tests set this, to see a fixed limit pass without sitting it out.
  if (!timing::load_test_limits(std::getenv("ZUNOR_TEST_LIMITS")))
    return fail(2, "invalid ZUNOR_TEST_LIMITS");

  auto where = startup::resolve(args);
  if (!where) return fail(2, where.error());
  if (mode == "call") return run_call(args, *where);

  // Held until the process ends, so that a second serve on this directory
  // is refused before it reads the journal or looks at the socket.
  socket_io::Fd daemon_lock;
  if (mode == "serve") {
    if (auto sound = startup::check_directories(*where); !sound) return fail(2, sound.error());
    auto claimed = startup::claim(*where);
    if (!claimed) return fail(2, claimed.error());
    daemon_lock = std::move(claimed).value();
  }

  auto daemon = startup::open_daemon(*where, args);
  if (!daemon) return fail(2, daemon.error());

  if (mode == "serve") {
    auto exit = startup::serve(std::move(daemon).value(), *where, args);
    return fail(exit.code, exit.message);
  }
  if (mode == "status") return run_status(*daemon);
  if (mode == "models") return run_models(*daemon);
  return fail(2, startup::kUsage);
}
