// pimlax-probe verbs of the image side: the image tool's status, results and
// files, the torch lane, the ComfyUI queue check, and the agent settings
// recommendation.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_settings_recommendation.h"
#include "image/comfy_queue.h"
#include "image/image_choice.h"
#include "image/image_runs.h"
#include "image/image_status.h"
#include "image/remote_comfy.h"
#include "image/torch_lane.h"
#include "tools/probe.h"

namespace {

using nlohmann::json;

// Absent optionals are left out, so that what is printed tells them apart from any value.
template <class T>
void put(json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Starting from an empty object rather than a default json value makes an engine with neither
// field print as {} instead of null.
json toJson(const ImageStatus::EngineGPUs& gpus) {
  json out = json::object();
  put(out, "devices", gpus.devices);
  put(out, "pciIds", gpus.pciIds);
  return out;
}

// Phase is written unconditionally; the other fields pass through put() or an explicit presence
// test. Nested sections are filled in a local object and attached only when the decoded status has
// them. A missing key therefore means the status held no value, while an empty list or object
// means it held an empty one. New optional fields should keep that distinction.
json toJson(const ImageStatus& status) {
  json out = {{"phase", status.phase}};
  put(out, "busy", status.busy);
  put(out, "busyLabel", status.busyLabel);
  put(out, "owner", status.owner);
  put(out, "model", status.model);
  put(out, "problems", status.problems);
  // The array is assigned before the loop so that a present but empty list prints as []. With
  // push_back alone the key would be missing, which reads as an absent list.
  if (status.problemCodes) {
    out["problemCodes"] = json::array();
    for (const auto& code : *status.problemCodes) out["problemCodes"].push_back({{"code", code.code}});
  }
  put(out, "blockedOwnerPid", status.blockedOwnerPid);
  put(out, "blockedByDeviceGuard", status.blockedByDeviceGuard);
  if (status.job) {
    json job = json::object();
    put(job, "target", status.job->target);
    put(job, "step", status.job->step);
    put(job, "done", status.job->done);
    put(job, "ok", status.job->ok);
    put(job, "message", status.job->message);
    out["job"] = job;
  }
  // The list holds pointers to the two optionals, which avoids copying them and gives both pairs
  // the same type, as an initializer list needs. Hence the double step below: *availability is the
  // optional, and (*availability)-> reaches its contents.
  for (const auto& [key, availability] :
       {std::pair{"qwen", &status.qwen}, std::pair{"torch", &status.torch}}) {
    if (!*availability) continue;
    json entry = {{"available", (*availability)->available}};
    put(entry, "reason", (*availability)->reason);
    put(entry, "url", (*availability)->url);
    out[key] = entry;
  }
  put(out, "comfyUrl", status.comfyUrl);
  if (status.speed) {
    json speed = {{"available", status.speed->available}};
    put(speed, "selected", status.speed->selected);
    put(speed, "running", status.speed->running);
    out["speed"] = speed;
  }
  // Files, selection and loaded are optional again inside this section, so an empty object here
  // says that the section was present with none of its parts.
  if (status.sdFiles) {
    json section = json::object();
    if (status.sdFiles->files) {
      section["files"] = json::array();
      for (const auto& file : *status.sdFiles->files) {
        // Unlike the neighbouring values, usable is computed by a method on the decoded file, so
        // the output shows the verdict beside the reasons.
        json entry = {{"sha256", file.sha256},
                      {"name", file.name},
                      {"kind", file.kind},
                      {"category", file.category},
                      {"usable", file.usable()}};
        put(entry, "categoryText", file.categoryText);
        put(entry, "reasons", file.reasons);
        section["files"].push_back(entry);
      }
    }
    if (status.sdFiles->selection) {
      json selection = json::object();
      put(selection, "model", status.sdFiles->selection->model);
      put(selection, "vae", status.sdFiles->selection->vae);
      section["selection"] = selection;
    }
    if (status.sdFiles->loaded) {
      json loaded = json::object();
      put(loaded, "model", status.sdFiles->loaded->model);
      put(loaded, "vae", status.sdFiles->loaded->vae);
      put(loaded, "modelName", status.sdFiles->loaded->modelName);
      put(loaded, "vaeName", status.sdFiles->loaded->vaeName);
      section["loaded"] = loaded;
    }
    put(section, "error", status.sdFiles->error);
    out["sdFiles"] = section;
  }
  if (status.metalLlm) {
    json metal = {{"up", status.metalLlm->up}};
    put(metal, "loading", status.metalLlm->loading);
    put(metal, "autostart", status.metalLlm->autostart);
    put(metal, "model", status.metalLlm->model);
    put(metal, "modelFile", status.metalLlm->modelFile);
    put(metal, "error", status.metalLlm->error);
    out["metalLlm"] = metal;
  }
  // Setting the key to an object first keeps a present but empty engine map visible as {}.
  if (status.engines) {
    out["engines"] = json::object();
    for (const auto& [key, gpus] : *status.engines) out["engines"][key] = toJson(gpus);
  }
  return out;
}

// An absent tool becomes JSON null, and an absent home inside a present tool is null too. This
// differs from put(), which would drop the key.
json toJson(const std::optional<DailyCLI>& cli) {
  if (!cli) return nullptr;
  return {{"python", cli->python},
          {"script", cli->script},
          {"home", probe::optionalJson(cli->home)},
          {"metalOnly", cli->metalOnly}};
}

// Accepts the text only if the whole of it is a decimal number that fits 64 bits. from_chars
// reports an error for empty text, a leading plus or space, and overflow; for "12x" it succeeds
// but stops at the x, so the end pointer has to be compared as well. A leading minus is accepted,
// and callers that need a narrower range check it themselves.
std::optional<std::int64_t> integer(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns -1 for a wrong argument count or unreadable input, the same value imageVerbs gives for
// an unknown verb. A report that was read but does not decode prints its error and returns 1. The
// status is dereferenced only after that test.
int imageStatus(const std::vector<std::string>& args) {
  if (args.size() != 1) return -1;
  const auto input = probe::readInput(args[0]);
  if (!input) return -1;
  const auto status = ImageStatus::decode(*input);
  if (!status) {
    probe::print(probe::errorJson(status.error()));
    return 1;
  }
  json refusals = json::object();
  json steps = json::object();
  // Each choice is asked separately for its refusal and its switch steps, and the answers are
  // keyed by the choice's id. A refusal does not suppress the steps, so both can appear for one
  // choice. A choice without a refusal gets null and one without steps gets [], which keeps the
  // same ids in both objects.
  for (const auto choice : ImageChoice::allCases()) {
    const ImageChoice to(choice);
    refusals[std::string(to.id())] = probe::optionalJson(to.refusal(*status));
    json list = json::array();
    for (const auto& step : imageSwitchSteps(to, *status))
      list.push_back({{"op", step.op}, {"params", step.params}});
    steps[std::string(to.id())] = list;
  }
  probe::print({{"status", toJson(*status)},
                {"title", status->title()},
                {"detail", probe::optionalJson(status->detail())},
                {"quiet", status->quiet()},
                {"ownerLane", probe::optionalJson(imageOwnerLane(*status))},
                {"refusals", refusals},
                {"switchSteps", steps}});
  return 0;
}

// Feeds one exit code and one output text to three independent parsers and prints all three
// readings side by side. None of them depends on whether another recognised the text.
int imageResult(const std::vector<std::string>& args) {
  if (args.size() != 2) return -1;
  const auto code = integer(args[0]);
  const auto output = probe::readInput(args[1]);
  // The range is tested before the narrowing cast below, since a code such as 4294967296 would
  // otherwise end up as 0. The emptiness test has to stay first, because the comparisons
  // dereference the code.
  if (!code || *code < INT32_MIN || *code > INT32_MAX || !output) return -1;
  const CommandResult result{static_cast<std::int32_t>(*code), *output};

  const auto reading = imageCLIResult(result);
  const auto listing = UnregisteredFile::parse(result);
  // Stays null when the parser gave no list and becomes [] when it gave an empty one; the message
  // printed next to it comes from the same parse.
  json files = nullptr;
  if (listing.files) {
    files = json::array();
    for (const auto& file : *listing.files) {
      json entry = {{"kind", file.kind}, {"name", file.name}, {"path", file.path}};
      put(entry, "bytes", file.bytes);
      files.push_back(entry);
    }
  }
  // Follows the same pattern as the file listing: null servers mean no list was read, [] means a
  // list with no entries. The state label and health are computed by the server's own methods.
  const auto remote = RemoteComfyStatusResponse::parse(result);
  json servers = nullptr;
  if (remote.servers) {
    servers = json::array();
    for (const auto& server : *remote.servers) {
      json entry = {{"id", server.id},
                    {"name", server.name},
                    {"url", server.url},
                    {"state", server.state},
                    {"running", server.running},
                    {"pending", server.pending},
                    {"stateLabel", server.stateLabel()},
                    {"isHealthy", server.isHealthy()}};
      put(entry, "authEnv", server.authEnv);
      put(entry, "error", server.error);
      servers.push_back(entry);
    }
  }
  probe::print({{"result", {{"ok", reading.ok}, {"message", reading.message}}},
                {"unregistered", {{"files", files}, {"message", probe::optionalJson(listing.message)}}},
                {"remote", {{"servers", servers}, {"error", probe::optionalJson(remote.error)}}}});
  return 0;
}

// Output that holds no recognisable result is itself an answer here, so it prints null and returns
// 0. Only a wrong argument count or unreadable input gives -1.
int pipResult(const std::vector<std::string>& args) {
  if (args.size() != 1) return -1;
  const auto output = probe::readInput(args[0]);
  if (!output) return -1;
  const auto result = PipResult::parse(*output);
  if (!result) {
    probe::print({{"pipResult", nullptr}});
    return 0;
  }
  // Both lists start as arrays, so a run with nothing refused or substituted prints [] rather than
  // null.
  json refused = json::array();
  for (const auto& item : result->refused) {
    json entry = {{"name", item.name}};
    put(entry, "reason", item.reason);
    refused.push_back(entry);
  }
  json substituted = json::array();
  for (const auto& item : result->substituted) substituted.push_back({{"name", item.name}, {"by", item.by}});
  json out = {{"status", result->status},          {"installed", result->installed},
              {"present", result->present},        {"refused", refused},
              {"substituted", substituted},        {"restartRequired", result->restartRequired},
              {"statusText", result->statusText()}};
  put(out, "message", result->message);
  probe::print({{"pipResult", out}});
  return 0;
}

// Takes its arguments by value because the options are taken out of the list. That must happen
// before the count is checked: what remains has to be exactly the home directory.
int imageHome(std::vector<std::string> args) {
  const auto python = probe::takeOption(args, "--daily-python");
  const auto script = probe::takeOption(args, "--daily-script");
  const auto home = probe::takeOption(args, "--daily-home");
  if (args.size() != 1) return -1;
  std::optional<DailyCLI> daily;
  // The tool is described only when both the python and the script were given. With just one of
  // them, or with --daily-home alone, daily stays empty and remoteComfyCLI is asked without it.
  // The last member, metalOnly, is fixed at false.
  if (python && script) daily = DailyCLI{*python, *script, home, false};
  const auto bundle = activeSDBundle(args[0]);
  probe::print({{"activeSDBundle", probe::optionalJson(bundle)},
                {"imageCLI", toJson(imageCLI(bundle))},
                {"remoteComfyCLI", toJson(remoteComfyCLI(daily, bundle))}});
  return 0;
}

// The text is looked up from the code, so it is printed even when the reason carries no detail of
// its own.
json toJson(const std::vector<CustomNodesStatus::Reason>& reasons) {
  json list = json::array();
  for (const auto& reason : reasons) {
    json entry = {{"code", reason.code}, {"text", CustomNodesStatus::reasonText(reason.code)}};
    put(entry, "detail", reason.detail);
    list.push_back(entry);
  }
  return list;
}

// The torch lane and the custom node status are loaded independently from the same home. If one is
// missing its value is null and the other is still printed, and the verb returns 0 either way.
int dailyHome(const std::vector<std::string>& args) {
  if (args.size() != 1) return -1;
  const auto lane = TorchLane::load(args[0]);
  json laneJson = nullptr;
  if (lane)
    laneJson = {{"bundle", lane->bundle},
                {"comfyData", probe::optionalJson(lane->comfyData)},
                {"pipScript", probe::optionalJson(lane->pipScript())}};
  const auto nodes = CustomNodesStatus::load(args[0]);
  json nodesJson = nullptr;
  if (nodes) {
    // Packs are present from the start, so a status without packs prints [] and differs from a
    // missing status, which prints null.
    nodesJson = {{"packs", json::array()}};
    put(nodesJson, "time", nodes->time);
    for (const auto& pack : nodes->packs) {
      json entry = {{"name", pack.name},
                    {"verdict", pack.verdict},
                    {"verdictText", CustomNodesStatus::verdictText(pack.verdict)},
                    {"load", pack.load}};
      // Reasons and notes are separate optional lists: an absent one leaves its key out, an empty
      // one prints [].
      if (pack.reasons) entry["reasons"] = toJson(*pack.reasons);
      if (pack.notes) entry["notes"] = toJson(*pack.notes);
      nodesJson["packs"].push_back(entry);
    }
  }
  probe::print({{"torchLane", laneJson}, {"customNodes", nodesJson}});
  return 0;
}

// Once the deadline option is out, one or two arguments must remain: the port list and an optional
// action.
int comfyQueue(std::vector<std::string> args) {
  const auto deadline = probe::takeOption(args, "--deadline-ms");
  if (args.empty() || args.size() > 2) return -1;
  std::vector<int> ports;
  for (const auto& text : probe::split(args[0])) {
    const auto port = integer(text);
    // One bad entry refuses the whole list before any queue is asked. The bounds are those of int
    // and guard the cast on the next line.
    if (!port || *port < INT32_MIN || *port > INT32_MAX) return -1;
    ports.push_back(static_cast<int>(*port));
  }
  std::chrono::milliseconds limit = comfyQueueDeadline;
  if (deadline) {
    const auto ms = integer(*deadline);
    // Zero is accepted as a limit, a negative number is not. Without the option the shared
    // comfyQueueDeadline applies.
    if (!ms || *ms < 0) return -1;
    limit = std::chrono::milliseconds(*ms);
  }
  std::optional<int> busy;
  // The assignment inside the return both keeps the answer in busy for printing and hands it to
  // radeonQueueRefusal. Busy stays empty if the check is not called or finds no busy queue; after
  // several calls it holds the last answer. The refusal must be computed before the print, or busy
  // would still be empty.
  const auto check = [&](const std::vector<int>& asked) { return busy = comfyBusyQueue(asked, limit); };
  const auto refusal = radeonQueueRefusal(args.size() == 2 ? args[1] : "Load", ports, check);
  probe::print({{"busy", busy ? json(*busy) : json(nullptr)}, {"refusal", probe::optionalJson(refusal)}});
  return 0;
}

// Both numbers must parse in full, or the verb returns -1. Having no recommendation for the model
// is a normal answer, printed as null with return value 0.
int recommend(const std::vector<std::string>& args) {
  if (args.size() != 3) return -1;
  const auto context = integer(args[1]);
  const auto maximum = integer(args[2]);
  if (!context || !maximum) return -1;
  const auto recommendation = AgentSettingsRecommendation::make(args[0], context, maximum);
  if (!recommendation) {
    probe::print({{"recommendation", nullptr}});
    return 0;
  }
  probe::print({{"recommendation",
                 {{"model", recommendation->model},
                  {"contextTokens", recommendation->contextTokens},
                  {"maxOutputTokens", recommendation->maxOutputTokens},
                  {"copyText", recommendation->copyText()}}}});
  return 0;
}

// Handlers that take options out of the list receive it by move, the others by reference. At most
// one branch runs, so nothing reads the list after the move. A negative result covers both an
// unknown verb and arguments a handler did not accept.
int imageVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "image-status") return imageStatus(args);
  if (verb == "image-result") return imageResult(args);
  if (verb == "pip-result") return pipResult(args);
  if (verb == "image-home") return imageHome(std::move(args));
  if (verb == "daily-home") return dailyHome(args);
  if (verb == "comfy-queue") return comfyQueue(std::move(args));
  if (verb == "recommend") return recommend(args);
  return -1;
}

// The verb names in this text and the strings compared in imageVerbs are kept in step by hand; a
// new verb needs both.
probe::Family imageFamily{
    "  image-status FILE                   an image status report with its title, detail, quiet,\n"
    "                                      owner lane, and each choice's refusal and switch steps\n"
    "  image-result CODE FILE              a run's output read as a result line, an unregistered\n"
    "                                      listing and a remote status reply\n"
    "  pip-result FILE                     the package tool's output as a result\n"
    "  image-home HOME [--daily-python P --daily-script S [--daily-home H]]\n"
    "                                      the active SD bundle, the image tool and the remote tool\n"
    "  daily-home HOME                     the torch lane, its package tool and custom nodes\n"
    "  comfy-queue PORT,... [ACTION] [--deadline-ms N]   the first busy ComfyUI queue and the\n"
    "                                      refusal of the action (default Load)\n"
    "  recommend MODEL CONTEXT MAX         the agent settings recommendation\n",
    &imageVerbs};

}  // namespace
