/*
 * Runs the image side of the store: it reads the status of the image tool and ComfyUI, switches
 * and stops engines through daemon steps, and handles unregistered files and package installs. An
 * operation checks its conditions first, hands copies of its inputs to a worker, and writes the
 * outcome through setters when the worker is done. Commands and step lists share imageAction_,
 * which admits one at a time and is cleared before their result is shown and status is read again.
 * State can move during a run, so completions compare the tool, runner, token or deadline before
 * they use an answer.
 */
#include "store/image_model.h"

#include <algorithm>
#include <utility>

#include "client/daemon_client.h"
#include "image/comfy_queue.h"
#include "image/image_choice.h"
#include "image/image_runs.h"
#include "image/image_tool.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "store/action_values.h"
#include "store/message_bound.h"
#include "store/overrun_reads.h"
#include "store/store_env.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

namespace {

// change means something only when changed is set. deadline belongs to the read and starts afresh
// after a change, so the completion judges lateness by this value and not by its own.
struct ComfyReading {
  bool changed = false;
  CommandResult change;
  CommandResult read;
  double deadline = 0;
};

// A tool run's cancel hook that follows the job's stop token.
CancelHook cancelHook(const std::stop_token& stop) {
  // The token is captured by value. Copies share one stop state, so the hook still sees the
  // request after the caller's reference is gone.
  return [stop] { return stop.stop_requested(); };
}

// The tools' words reach the image screens only bounded.
std::optional<std::string> bounded(std::optional<std::string> value, const char* where) {
  // An absent value stays absent, which lets the setters clear a message through the same path.
  if (value) value = records::shownText(*value, where, messageBound);
  return value;
}

// What an install wrote instead of its answer: its end, where pip says what went wrong, shown as
// it came (the ellipsis marks the cut).
constexpr records::TextBound packageOutputBound{601, 601, records::TextBound::Keep::end};

// The warning sign, the text-presentation selector and a space.
const std::string warning = "\u26A0\uFE0E ";

// status is empty when the run failed or its answer did not decode. result stays beside it so that
// the message can quote the output.
struct ImageReading {
  CommandResult result;
  std::optional<ImageStatus> status;
};

std::optional<ImageStatus> decodedStatus(const CommandResult& result) {
  if (result.code != 0) return std::nullopt;
  // Only the last non-empty line is decoded, so whatever the tool printed before its answer does
  // no harm.
  auto decoded = ImageStatus::decode(lastNonEmptyLine(result.output));
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

std::vector<std::string> withLang(const std::vector<std::string>& lang,
                                  const std::vector<std::string>& words) {
  // The language words come first: {a} and {b, c} give {a, b, c}.
  std::vector<std::string> arguments = lang;
  arguments.insert(arguments.end(), words.begin(), words.end());
  return arguments;
}

}  // namespace

// The parameter is moved into wiring_ first, so the other members are built from wiring_ and not
// from the emptied parameter. This relies on wiring_ being declared ahead of them, since members
// are initialised in declaration order. The image environment is worked out once, here.
ImageModel::ImageModel(Wiring wiring)
    : wiring_(std::move(wiring)),
      plumbing_("ImageModel", wiring_.changed, wiring_.onChanged),
      imageEnvironment_(image_tool::localEnvironment(wiring_.environment())),
      remoteComfy_(RemoteComfyModel::Wiring{
          .env = wiring_.env,
          .imageHome = wiring_.imageHome,
          .runner = wiring_.runner,
          .comfyBundle = [this]() -> std::optional<std::string> {
            // Looked up at each call, so the remote model follows later ComfyUI readings.
            return state_.comfy_ ? state_.comfy_->sdBundle : std::nullopt;
          },
          .environment = wiring_.environment,
          .background = wiring_.background,
          .changed = wiring_.changed,
          .actionHook = wiring_.actionHook,
      }) {}

// With an action hook set, the call is handed to the hook and the true result makes the caller
// return before it does anything. Without one, the method goes on as usual.
bool ImageModel::recorded(const char* name, nlohmann::json arguments) const {
  if (!wiring_.actionHook) return false;
  wiring_.actionHook(name, arguments);
  return true;
}

template <class Work, class Done>
void ImageModel::background(Work work, Done done) {
  // The worker runs work and returns a function that carries the result to done. std::function
  // must be copyable, so the result sits behind a shared_ptr, which also lets it be a type that
  // can only be moved.
  wiring_.background([work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
    auto result = std::make_shared<decltype(work(stop))>(work(stop));
    return std::function<void()>([done, result] { done(std::move(*result)); });
  });
}

// For fields that have no Property of their own: the thread is checked as in the setters, but no
// change is published.
template <class T>
void ImageModel::store(T& field, T value) {
  plumbing_.checkThread();
  field = std::move(value);
}

void ImageModel::setComfy(std::optional<ComfyStatus> value) {
  plumbing_.publish(Property::comfy, state_.comfy_, std::move(value));
}

void ImageModel::setComfyMessage(std::optional<std::string> value) {
  plumbing_.publish(Property::comfyMessage, state_.comfyMessage_, bounded(std::move(value), "comfyMessage"));
}

void ImageModel::setImage(std::optional<ImageStatus> value) {
  plumbing_.publish(Property::image, state_.image_, std::move(value));
}

void ImageModel::setImageMessage(std::optional<std::string> value) {
  plumbing_.publish(Property::imageMessage, state_.imageMessage_, bounded(std::move(value), "imageMessage"));
  // Told on every assignment: a refusal written again is a menu action's refusal again.
  if (wiring_.messageWritten) wiring_.messageWritten(state_.imageMessage_);
}

void ImageModel::setImageAction(std::optional<std::string> value) {
  // Compared before value is moved away. actionChanged is called after the publish, so a listener
  // that reads the state finds the new action.
  const bool changed = state_.imageAction_ != value;
  plumbing_.publish(Property::imageAction, state_.imageAction_, std::move(value));
  if (changed && wiring_.actionChanged) wiring_.actionChanged();
}

void ImageModel::setUnregistered(UnregisteredFiles value) {
  value.message = bounded(std::move(value.message), "unregistered");
  plumbing_.publish(Property::unregistered, state_.unregistered_, std::move(value));
}

void ImageModel::setInstallingPackages(bool value) {
  plumbing_.publish(Property::installingPackages, state_.installingPackages_, value);
}

void ImageModel::setPackageResult(std::optional<PipResult> value) {
  if (value) {
    value->message = bounded(std::move(value->message), "packageResult");
    for (auto& refused : value->refused) refused.reason = bounded(std::move(refused.reason), "packageResult");
  }
  plumbing_.publish(Property::packageResult, state_.packageResult_, std::move(value));
}

void ImageModel::setPackageError(std::optional<std::string> value) {
  // Uses the bound that keeps the end of the text, unlike the other messages.
  if (value) value = records::shownText(*value, "packageError", packageOutputBound);
  plumbing_.publish(Property::packageError, state_.packageError_, std::move(value));
}

void ImageModel::setUnregisteredCLI(std::optional<DailyCLI> value) {
  store(state_.unregisteredCLI_, std::move(value));
}

void ImageModel::setImageLoading(bool value) { store(state_.imageLoading_, value); }

void ImageModel::setImageReading(std::optional<ImageStatus> value) {
  store(state_.imageReading_, std::move(value));
}

std::vector<std::string> ImageModel::imageLang() { return image_tool::command({}); }

std::optional<DailyCLI> ImageModel::imageTool() const {
  // The active bundle wins and the one ComfyUI named is the fallback. Either can change between
  // two calls, which is why completions compare imageTool() with the tool they used.
  std::optional<std::string> bundle = activeSDBundle(wiring_.imageHome);
  if (!bundle && state_.comfy_) bundle = state_.comfy_->sdBundle;
  return imageCLI(bundle);
}

void ImageModel::loadImage(double timeout) {
  if (recorded("loadImage", nlohmann::json::array({seconds(timeout)}))) return;
  plumbing_.checkThread();
  std::optional<DailyCLI> tool = imageTool();
  // A listing belongs to the tool that made it. When the tool differs, reads under way are
  // outdated and the list is cleared. This stands before the imageLoading_ check so that it also
  // happens while a status read is running.
  if (state_.unregisteredCLI_ && state_.unregisteredCLI_ != tool) {
    state_.unregisteredReads_.outdate();
    setUnregisteredCLI(std::nullopt);
    setUnregistered({});
  }
  if (state_.imageLoading_) return;
  // Without a tool there is nothing to ask, and an old status must not stay on show.
  if (!tool) {
    setImageReading(std::nullopt);
    setImage(std::nullopt);
    return;
  }
  setImageLoading(true);
  // Taken before the work is handed over, so time spent waiting for a worker shortens the run.
  double deadline = wiring_.env.now() + timeout;
  background(
      [tool = *tool, deadline, arguments = withLang(imageLang(), image_tool::status()),
       environment = imageEnvironment_, reads = wiring_.reads, &env = wiring_.env](std::stop_token stop) {
        ImageReading reading;
        double remaining = deadline - env.now();
        if (remaining <= 0) {
          reading.result = {-1, "image status observation timed out"};
        } else {
          reading.result = reads->run(tool, arguments, environment, remaining, stop);
          reading.status = decodedStatus(reading.result);
        }
        return reading;
      },
      [this, used = *tool, deadline](ImageReading reading) {
        // Has to come before the retry below, which would otherwise return at the imageLoading_
        // check.
        setImageLoading(false);
        // The tool changed during the run, so this status describes the wrong one. It is dropped
        // and the current tool is asked.
        if (imageTool() != used) {
          setImageReading(std::nullopt);
          setImage(std::nullopt);
          loadImage(image_tool::statusTimeout);
          return;
        }
        bool late = deadline <= wiring_.env.now();
        // A status that arrives after the deadline is dropped even if it decoded well.
        setImageReading(late ? std::nullopt : std::move(reading.status));
        // The plain reading stays in imageReading_, while what gets published is the value
        // languageModelLane makes of it.
        setImage(wiring_.languageModelLane(state_.imageReading_));
        // During an action the failure is not written, so it does not take the place of the
        // action's own message.
        if (!state_.image_ && !state_.imageAction_) {
          std::string what = late ? std::string("image status observation timed out")
                                  : records::shownText(reading.result.output, "image status read",
                                                       {160, 1, records::TextBound::Keep::end});
          setImageMessage(l10n::L("画像生成の状態を読めません（%@）", what));
          // Copied back from the state because the setter may have shortened the text. The
          // comparison that later clears the message needs the stored form.
          imageReadFailure_ = state_.imageMessage_;
        } else if (state_.image_) {
          // The tool answers again: its failure is over. A message an action wrote since stays.
          if (imageReadFailure_ && state_.imageMessage_ == imageReadFailure_) setImageMessage(std::nullopt);
          imageReadFailure_.reset();
        }
      });
}

void ImageModel::imageCommand(std::string title, std::vector<std::string> arguments) {
  if (recorded("imageCommand", nlohmann::json::array({title, arguments}))) return;
  plumbing_.checkThread();
  std::optional<DailyCLI> tool = imageTool();
  // A second command during an action is dropped without a message, as is one without a tool.
  if (state_.imageAction_ || !tool) return;
  setImageAction(title);
  setImageMessage(std::nullopt);
  // A Mac-GPU start or stop that never ends releases the action at its limit (the late run is asked
  // to stop, never killed) and says so in the message.
  const bool metalRun =
      arguments.size() == 2 && arguments[0] == "metal" && (arguments[1] == "start" || arguments[1] == "stop");
  // Only the exact two words for a Metal start or stop get a limit. Other commands run without
  // one.
  const std::optional<double> limit = metalRun ? std::optional(wiring_.metalRunLimit) : std::nullopt;
  background(
      [tool = *tool, arguments = withLang(imageLang(), arguments), environment = imageEnvironment_, limit,
       &env = wiring_.env](std::stop_token stop) {
        return imageCLIResult(env.runTool(tool, arguments, environment, limit, cancelHook(stop)));
      },
      [this, title](ImageCLIResult result) {
        // The action ends before the reads start, so a status failure found by loadImage can be
        // shown.
        setImageAction(std::nullopt);
        setImageMessage((result.ok ? std::string() : warning) + l10n::L("%@：%@", title, result.message));
        loadImage(image_tool::statusTimeout);
        loadComfy({}, 30);
      });
}

// Runs daemon steps in order on a worker and stops at the first that fails, goes unconfirmed or
// leaves the GPU busy. The then callback hears true only when the whole list passed.
void ImageModel::runImage(std::string title, std::vector<ServiceStep> steps, std::function<void(bool)> then) {
  if (recorded("runImage", nlohmann::json::array({title, steps}))) return;
  plumbing_.checkThread();
  // Unlike imageCommand, this also gives way to a running daemon command. Here and in an empty
  // list's case, then is not called.
  if (state_.imageAction_ || wiring_.command() || steps.empty()) return;
  setImageAction(title);
  setImageMessage(std::nullopt);
  std::optional<DailyCLI> tool = imageTool();
  // The runner's own socket is preferred. Without one, the client comes from the environment.
  std::optional<std::string> socket = wiring_.runner() ? wiring_.runner()->daemonSocket() : std::nullopt;
  DaemonClient client = socket ? DaemonClient(*socket, "operator", std::nullopt)
                               : DaemonClient::standard(wiring_.environment());
  // Worked out now because steps is moved into the worker below.
  bool registers = false;
  for (const auto& step : steps) registers = registers || step.first == "components.register";
  // What ended the list; its text is made on the main thread.
  struct Outcome {
    enum { passed, failed, stuck, unconfirmed } kind = passed;
    std::string op;
    int code = 0;
    std::string last;
  };
  background(
      [this, client, steps = std::move(steps), tool, lang = imageLang(), environment = imageEnvironment_,
       idleLimit = wiring_.idleWaitLimit](std::stop_token stop) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto& [op, params] = steps[i];
          auto answer =
              wiring_.env.run(client, op, params, 1, 1500, [stop] { return stop.stop_requested(); });
          // A call that brought back no result becomes code -1, so it shares the check for
          // non-zero codes further down.
          CommandResult result = answer.ok() ? answer.value() : CommandResult{-1, answer.description()};
          // Gone silent after the op went out: the image status read from now on tells what became of it.
          if (const auto* failure = answer.failure();
              failure && failure->kind == DaemonClient::Failure::unconfirmed)
            return Outcome{Outcome::unconfirmed, op, -1, lastNonEmptyLine(result.output)};
          // Posted because loadImage must run on the model's thread. It happens after each
          // answered step, failed ones included, so the screens follow a long list while it runs.
          wiring_.post([this] {
            loadImage(image_tool::statusTimeout);
            wiring_.refresh(30);
          });
          if (result.code != 0)
            return Outcome{Outcome::failed, op, result.code, lastNonEmptyLine(result.output)};
          // A stop followed by another step must first leave the GPU idle, or the next engine
          // would start on one still in use. In {stop, serve} the wait happens at i = 0, as 1 < 2.
          // A stop that ends the list does not wait.
          if (op == "workers.stop" && i + 1 < steps.size() &&
              !waitIdle(wiring_.env, tool, idleLimit, lang, environment, stop))
            return Outcome{Outcome::stuck, op, 0, {}};
        }
        return Outcome{};
      },
      [this, title, registers, then = std::move(then), told = wiring_.menuAction()](Outcome outcome) {
        std::string text;
        switch (outcome.kind) {
          case Outcome::passed:
            text = l10n::L("%@：完了", title);
            break;
          case Outcome::failed:
            text = l10n::L("%@：失敗（%@ exit %@）", title, outcome.op, records::decimal(outcome.code));
            if (!outcome.last.empty()) text += " " + outcome.last;
            break;
          case Outcome::stuck:
            text = l10n::L("%@：停止後に Radeon が空きになりません。状態を確認してください", title);
            break;
          case Outcome::unconfirmed:
            text =
                l10n::L("%@：送信後にサービスが応答しなくなり、結果は未確認です", title) + " " + outcome.last;
            break;
        }
        // Cleared ahead of then, so the callback can start the next action without being turned
        // away.
        setImageAction(std::nullopt);
        setImageMessage(text);
        // An unconfirmed step may have worked, so it is not told as a failure, although then still
        // receives false.
        if (told && outcome.kind != Outcome::passed && outcome.kind != Outcome::unconfirmed)
          wiring_.tellFailure(*told, text);
        loadImage(image_tool::statusTimeout);
        wiring_.refresh(30);
        // A registration can shorten the list of unregistered files, so it is read again whatever
        // the outcome.
        if (registers) loadUnregistered(image_tool::unregisteredTimeout);
        if (then) then(outcome.kind == Outcome::passed);
      });
}

// Asks the tool for its status until the phase is idle. A missing tool, a non-zero exit, a stop
// request or the end of the time gives false. Output that exits with 0 but does not decode only
// leads to another try.
bool ImageModel::waitIdle(const StoreEnv& env, const std::optional<DailyCLI>& tool, double timeout,
                          const std::vector<std::string>& lang, const Environment& environment,
                          const std::stop_token& stop) {
  if (!tool) return false;
  double deadline = env.now() + timeout;
  if (deadline - env.now() <= 0) return false;
  std::vector<std::string> arguments = withLang(lang, image_tool::status());
  while (!stop.stop_requested()) {
    // Each run may use all the time left, so one slow answer cannot stretch the wait past the
    // deadline by much.
    CommandResult result = env.runTool(*tool, arguments, environment, deadline - env.now(), cancelHook(stop));
    if (result.code != 0) return false;
    if (deadline <= env.now()) return false;
    std::optional<ImageStatus> status = decodedStatus(result);
    if (status && status->phase == "idle") return true;
    // The pause is cut to the time left: with 0.4 seconds to go, a longer pause becomes 0.4. The
    // lower bound keeps a deadline that just passed from giving a negative one.
    env.pause(std::clamp(deadline - env.now(), 0.0, image_tool::idleWaitPause), stop);
    if (deadline - env.now() <= 0) return false;
  }
  return false;
}

bool ImageModel::engineRunning(const std::string& id) const {
  if (!state_.image_) return false;
  // The Metal LLM has a state of its own beside the phase, so it can be up while another engine
  // runs.
  if (id == "i2p") return state_.image_->metalLlm && state_.image_->metalLlm->up;
  return state_.image_->phase == id;
}

// Returns the reason an engine cannot be loaded, or nothing when no reason is known. An id that
// ImageChoice does not know also gives nothing, so this alone does not prove that the id can be
// loaded.
std::optional<std::string> ImageModel::engineRefusal(const std::string& id) const {
  if (!state_.image_) return l10n::L("状態を確認中…");
  if (id == "i2p") {
    const auto& metal = state_.image_->metalLlm;
    if (!metal) return l10n::L("状態を確認中…");
    // The tool's own error goes ahead of the general texts for an unknown or loading state.
    if (metal->error) return *metal->error;
    if (!metal->up && !metal->loading) return l10n::L("状態不明");
    if (metal->loading == true) return l10n::L("読み込み中…");
    return std::nullopt;
  }
  if (auto choice = ImageChoice::fromId(id)) {
    // The running engine is not refused here. canLoadEngine rules it out through engineRunning
    // instead.
    if (state_.image_->phase == id) return std::nullopt;
    return choice->refusal(*state_.image_);
  }
  return std::nullopt;
}

bool ImageModel::canLoadEngine(const std::string& id) const {
  if (state_.imageAction_ || wiring_.command() || engineRunning(id)) return false;
  return !engineRefusal(id);
}

// torch is answered before ImageChoice is asked, and an id that neither knows is shown as it is.
std::string ImageStore::engineTitle(const std::string& id) {
  if (id == "i2p") return l10n::L("画像→プロンプト（Mac GPU）");
  if (id == "torch") return l10n::L("標準ノード（PyTorch）");
  if (auto choice = ImageChoice::fromId(id)) return choice->title();
  return id;
}

void ImageModel::loadEngine(const std::string& id) {
  if (recorded("loadEngine", nlohmann::json::array({id}))) return;
  plumbing_.checkThread();
  // The Metal LLM takes the tool's command path, without the queue probe and the switch steps.
  if (id == "i2p") {
    if (auto refusal = engineRefusal("i2p")) {
      setImageMessage(warning + *refusal);
    } else {
      imageCommand(l10n::L("Mac GPU の LLM を起動"), image_tool::metal(true));
    }
    return;
  }
  std::optional<ImageChoice> choice = ImageChoice::fromId(id);
  // The engine that already runs needs nothing, whether the service answers or not.
  if (!choice || (state_.image_ && state_.image_->phase == id) ||
      wiring_.refusedWhileSilent(Property::imageMessage))
    return;
  // The refusal below dereferences the status, which is empty until a read has succeeded.
  if (!state_.image_) return;
  if (auto refusal = choice->refusal(*state_.image_)) {
    setImageMessage(warning + *refusal);
    return;
  }
  // The queue probe takes time, so switchEngine checks the refusal again when it is finally
  // called.
  afterQueues("Load", [this, choice = *choice] { switchEngine(choice); });
}

void ImageModel::switchEngine(ImageChoice choice) {
  if (recorded("switchEngine", nlohmann::json::array({choice.id()}))) return;
  plumbing_.checkThread();
  if (!state_.image_ || choice.refusal(*state_.image_)) return;
  // What the question names: the engine to stop, or none when nothing holds the GPU.
  const auto stopping = [this]() -> std::optional<std::string> {
    // Read through a lambda so that the same question can be put again after the dialog and the
    // two answers compared.
    if (!state_.image_ || !imageOwnerLane(*state_.image_)) return std::nullopt;
    return state_.image_->phase == "llm" ? std::string("LLM") : state_.image_->title();
  };
  if (const auto owner = stopping()) {
    bool llm = state_.image_->phase == "llm";
    std::string message = l10n::L("%@ を停止して %@ に切り替えますか？", *owner, choice.title());
    std::string informative =
        llm ? l10n::L("LLM はチェック付きで停止します。メイン画面のモデル一覧から再開できます。")
            : l10n::L("チェック付きで停止してから切り替えます。");
    // Without a confirm hook nothing that is running gets stopped. When no owner holds the GPU,
    // this block is skipped and no question is asked.
    if (!wiring_.confirm || !wiring_.confirm(message, informative)) return;
    // The question is modal: ticks and reads went on meanwhile. The switch
    // goes ahead only when what the answer was about still holds.
    if (!state_.image_ || choice.refusal(*state_.image_) || state_.imageAction_ || wiring_.command() ||
        stopping() != owner)
      return;
  }
  std::vector<ServiceStep> steps;
  // Built from the status as it is after the question, so the steps match what has just been
  // checked.
  for (auto& step : imageSwitchSteps(choice, *state_.image_)) steps.emplace_back(step.op, step.params);
  runImage(l10n::L("%@ に切替", choice.title()), std::move(steps));
}

// The Metal LLM is stopped directly. For other engines the queues must be empty first, and an id
// that is not the running one does nothing.
void ImageModel::ejectEngine(const std::string& id) {
  if (recorded("ejectEngine", nlohmann::json::array({id}))) return;
  plumbing_.checkThread();
  if (id == "i2p") {
    imageCommand(l10n::L("Mac GPU の LLM を停止"), image_tool::metal(false));
    return;
  }
  if (wiring_.refusedWhileSilent(Property::ejectRefusal)) return;
  if (engineRunning(id)) afterQueues("Eject", [this] { stopImage(); });
}

void ImageModel::stopImage() {
  if (recorded("stopImage", nlohmann::json::array())) return;
  plumbing_.checkThread();
  if (!state_.image_) return;
  // The lane is read again here because the queue probe ran in between. An LLM in that lane is
  // left alone.
  std::optional<std::string> lane = imageOwnerLane(*state_.image_);
  if (!lane || *lane == "llm") return;
  runImage(l10n::L("停止"), {{"workers.stop", {{"lane", *lane}}}});
}

// Calls then only when the ComfyUI queues raise no objection. Without a ComfyUI status the port is
// not known, so the action is refused rather than run unchecked.
void ImageModel::afterQueues(const std::string& action, std::function<void()> then) {
  if (recorded("afterQueues", nlohmann::json::array({action}))) return;
  plumbing_.checkThread();
  if (!state_.comfy_) {
    setImageMessage(warning + l10n::L("ComfyUI の状態を読み取れないため、キューが空か確認できません"));
    return;
  }
  std::vector<int> ports{int(state_.comfy_->port), 8190};
  background(
      [ports, &env = wiring_.env](std::stop_token stop) { return env.busyComfyQueue(ports, stop); },
      [this, action, ports, then = std::move(then), told = wiring_.menuAction()](std::optional<int> busy) {
        // The text is made here, in the language shown now, from the probe's answer.
        auto refusal = radeonQueueRefusal(action, ports, [busy](const std::vector<int>&) { return busy; });
        if (refusal) {
          setImageMessage(warning + *refusal);
          if (told) wiring_.tellFailure(*told, *refusal);
        } else if (then) {
          // The menu's title goes on to the action's own end.
          if (told) {
            // Passes the menu title along so that menuAction() can still give it when the next
            // action starts.
            wiring_.fromMenu(*told, then);
          } else {
            then();
          }
        }
      });
}

// Saves the SD choice and, with restart, also stops and serves that lane. The steps are then
// settings.set, workers.stop, models.serve, so runImage waits for an idle GPU after the second.
void ImageModel::chooseSD(nlohmann::json choice, bool restart) {
  if (recorded("chooseSD", nlohmann::json::array({choice, restart}))) return;
  plumbing_.checkThread();
  nlohmann::json params = {{"target", "sd"}};
  if (choice.is_object()) {
    // Copied over the defaults, so a target member in choice would replace "sd". A choice that is
    // not an object adds nothing.
    for (auto it = choice.begin(); it != choice.end(); ++it) params[it.key()] = it.value();
  }
  std::vector<ServiceStep> steps{{"settings.set", params}};
  if (!restart) {
    runImage(l10n::L("SD1.5 の設定を保存"), std::move(steps));
    return;
  }
  steps.emplace_back("workers.stop", nlohmann::json{{"lane", "sd"}});
  steps.emplace_back("models.serve", ImageChoice(ImageChoice::sd).serve());
  // The save sits behind the queue check too: with a busy queue the settings stay as they were.
  afterQueues("Load", [this, steps = std::move(steps)] {
    runImage(l10n::L("選んだファイルで SD1.5 を再起動"), steps);
  });
}

void ImageModel::registerSD(const std::string& type, const std::string& path) {
  if (recorded("registerSD", nlohmann::json::array({type, path}))) return;
  plumbing_.checkThread();
  // The op name is what makes runImage read the unregistered files again at its end.
  runImage(l10n::L("検査して登録"),
           {{"components.register", {{"kind", "sd-model"}, {"type", type}, {"path", path}}}});
}

void ImageModel::loadUnregistered(double timeout) {
  if (recorded("loadUnregistered", nlohmann::json::array({seconds(timeout)}))) return;
  plumbing_.checkThread();
  // A new token makes the answers of earlier reads fail the applies check below. It is taken even
  // when no tool is found, so an old answer cannot fill the list just cleared.
  const UnregisteredReads::Token generation = state_.unregisteredReads_.begin();
  setUnregisteredCLI(imageTool());
  setUnregistered({});
  if (!state_.unregisteredCLI_) return;
  double deadline = wiring_.env.now() + timeout;
  background(
      [tool = *state_.unregisteredCLI_, deadline,
       arguments = withLang(imageLang(), image_tool::unregistered()), environment = imageEnvironment_,
       reads = wiring_.reads, &env = wiring_.env](std::stop_token stop) {
        double remaining = deadline - env.now();
        CommandResult result = remaining <= 0 ? CommandResult{-1, "unregistered file observation timed out"}
                                              : reads->run(tool, arguments, environment, remaining, stop);
        return UnregisteredFile::parse(result);
      },
      [this, generation, used = *state_.unregisteredCLI_, deadline](UnregisteredFile::Listing listing) {
        // A newer read or a change of tool has replaced this one, and the state now belongs to
        // that.
        if (!state_.unregisteredReads_.applies(generation)) return;
        // The tool can also change without a new read having begun, so the token alone is not
        // enough.
        if (imageTool() != used) {
          setUnregisteredCLI(std::nullopt);
          setUnregistered({});
          return;
        }
        if (deadline <= wiring_.env.now()) {
          setUnregistered({std::nullopt, l10n::L("未登録ファイルの取得がタイムアウトしました")});
          return;
        }
        setUnregistered({std::move(listing.files), std::move(listing.message)});
      });
}

// With servers given, it first runs comfyui with those words and then reads the status. With an
// empty list it only reads.
void ImageModel::loadComfy(std::vector<std::string> servers, double timeout) {
  if (recorded("loadComfy", nlohmann::json::array({servers, seconds(timeout)}))) return;
  plumbing_.checkThread();
  if (!wiring_.runner()) return;
  // Copied so that the completion can tell whether the runner was replaced meanwhile.
  DailyCLI used = *wiring_.runner();
  double deadline = wiring_.env.now() + timeout;
  // A change's outcome replaces what an earlier one said once it is known.
  if (!servers.empty()) setComfyMessage(std::nullopt);
  background(
      [cli = used, arguments = std::move(servers), timeout, deadline, environment = wiring_.environment(),
       reads = wiring_.reads, &env = wiring_.env, perform = wiring_.perform](std::stop_token stop) {
        ComfyReading reading;
        reading.deadline = deadline;
        if (!arguments.empty()) {
          std::vector<std::string> words{"comfyui"};
          words.insert(words.end(), arguments.begin(), arguments.end());
          reading.changed = true;
          reading.change = perform(env, cli, words, environment, stop);
          // The read gets its full time after the change.
          reading.deadline = env.now() + timeout;
        }
        double remaining = reading.deadline - env.now();
        if (remaining <= 0) {
          reading.read = {-1, "ComfyUI observation timed out"};
        } else {
          reading.read = reads->run(cli, {"comfyui", "--json"}, environment, remaining, stop);
        }
        return reading;
      },
      [this, used](ComfyReading reading) {
        // The answer belongs to another runner, so neither the status nor the message is touched,
        // and comfyRead is not called.
        if (wiring_.runner() != used) return;
        std::vector<std::string> lines;
        // What the change said and what the read said are collected separately, so a change that
        // worked is still reported when the read after it fails.
        if (reading.changed) {
          if (reading.change.code == 0) {
            lines.push_back(l10n::L("変更しました。ComfyUI を再起動すると反映されます。"));
          } else {
            std::string last = lastNonEmptyLine(reading.change.output);
            lines.push_back(last.empty() ? l10n::L("失敗しました") : last);
          }
        }
        if (reading.deadline > wiring_.env.now()) {
          std::string last = lastNonEmptyLine(reading.read.output);
          std::optional<ComfyStatus> status;
          if (reading.read.code == 0) status = ComfyStatus::decode(last);
          // Noted before status is moved into the setter, because a moved-from optional still
          // counts as holding a value.
          bool absent = !status;
          setComfy(std::move(status));
          if (absent) {
            // Silent output is described by its exit code, as in "exit 2". Otherwise the last line
            // is quoted, up to 120 characters.
            std::string what = last.empty() ? "exit " + records::decimal(reading.read.code)
                                            : unicode::firstCharacters(unicode::decodeUtf8Lossy(last), 120);
            lines.push_back(l10n::L("ComfyUI の状態を読み取れません（%@）", what));
          }
        } else {
          // The old status is cleared on a timeout, so afterQueues refuses until a later read
          // succeeds.
          setComfy(std::nullopt);
          lines.push_back(l10n::L("ComfyUI の状態取得がタイムアウトしました"));
        }
        std::optional<std::string> message;
        for (const auto& line : lines) message = message ? *message + "\n" + line : line;
        setComfyMessage(std::move(message));
        // At start-up the image status is read once ComfyUI's is known (it may name the image
        // tool), rather than at the timer's fifth turn.
        if (wiring_.comfyRead) wiring_.comfyRead();
      });
}

// Needs a runner with a home, a lane loaded from it and that lane's pip script. If one of them is
// missing it returns without a message, before the installing flag is set.
void ImageModel::installRecommendedPackages() {
  if (recorded("installRecommendedPackages", nlohmann::json::array())) return;
  plumbing_.checkThread();
  if (state_.installingPackages_ || !wiring_.runner() || !wiring_.runner()->home) return;
  std::optional<TorchLane> lane = TorchLane::load(*wiring_.runner()->home);
  if (!lane) return;
  std::optional<std::string> script = lane->pipScript();
  if (!script) return;
  setInstallingPackages(true);
  // The last run's outcome is cleared at the start, so an old result is not shown beside the
  // running install.
  setPackageResult(std::nullopt);
  setPackageError(std::nullopt);
  DailyCLI tool{wiring_.runner()->python, *script, wiring_.runner()->home, false};
  background(
      [tool, arguments = image_tool::packageArguments(lane->comfyData), environment = wiring_.environment(),
       &env = wiring_.env](std::stop_token stop) {
        // The exit code is left out on purpose of the result: whether the output parses decides
        // between result and error. The run has no time limit and ends early only through the stop
        // token.
        return env.runTool(tool, arguments, environment, std::nullopt, cancelHook(stop)).output;
      },
      [this](std::string output) {
        std::optional<PipResult> result = PipResult::parse(output);
        // Noted before result is moved, as the choice of error text below depends on it.
        bool decoded = result.has_value();
        setInstallingPackages(false);
        setPackageResult(std::move(result));
        // The setter keeps the output's end.
        setPackageError(decoded ? std::nullopt : std::optional(std::move(output)));
      });
}

}  // namespace store
