/*
 * Reads the state of the image tool and of the engines it reports, and starts, stops and switches
 * those engines. Work runs in two halves: a background lambda talks to the tool or the daemon
 * using values captured at the start, then a second lambda puts the answer into the model's state.
 * Loading an engine goes from loadEngine through afterQueues and switchEngine to runImage, while
 * the i2p engine takes the shorter way through imageCommand. imageAction_ is the shared lock: it
 * holds the title of the running action, and both runners refuse to start while it is set.
 */
#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "store/daily_model_background.h"
#include "store/shell_model.h"
#include "store/store_state.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

namespace {

// The warning sign, the text-presentation selector and a space.
const std::string warning = "\u26A0\uFE0E ";

// Keeps the raw result beside the decoded status, because a failed read still needs its output for
// the message. status stays empty when time ran out, the command failed or its output did not
// decode.
struct ImageReading {
  CommandResult result;
  std::optional<ImageStatus> status;
};

// Only the last non-empty line is decoded, so anything the tool prints before it is ignored. A
// non-zero exit gives no status even when the output would decode.
std::optional<ImageStatus> decodedStatus(const CommandResult& result) {
  if (result.code != 0) return std::nullopt;
  auto decoded = ImageStatus::decode(lastNonEmptyLine(result.output));
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

// The language words go first and the command's own words follow them.
std::vector<std::string> withLang(const std::vector<std::string>& lang,
                                  const std::vector<std::string>& words) {
  std::vector<std::string> arguments = lang;
  arguments.insert(arguments.end(), words.begin(), words.end());
  return arguments;
}

}  // namespace

std::vector<std::string> DailyModel::imageLang() { return image_tool::command({}); }

// The bundle found under imageHome_ wins; the one from the ComfyUI state is the fallback. The
// answer is worked out anew on each call and can change while a job runs, which is why the loaders
// compare it with the tool they started with.
std::optional<DailyCLI> DailyModel::imageTool() const {
  std::optional<std::string> bundle = activeSDBundle(imageHome_);
  if (!bundle && imageState_->comfy_) bundle = imageState_->comfy_->sdBundle;
  return imageCLI(bundle);
}

// One read runs at a time. Its result is kept twice: imageReading_ as decoded, and image_ derived
// from it with the language model lane added.
void DailyModel::loadImage(double timeout) {
  if (recorded("loadImage", nlohmann::json::array({seconds(timeout)}))) return;
  assertMainThread();
  std::optional<DailyCLI> tool = imageTool();
  // The list of unregistered files belongs to the tool that produced it. When the tool has
  // changed, a read still under way is outdated first, so its late answer cannot refill the list
  // cleared here.
  if (imageState_->unregisteredCLI_ && imageState_->unregisteredCLI_ != tool) {
    imageState_->unregisteredReads_.outdate();
    setUnregisteredCLI(std::nullopt);
    setUnregistered({});
  }
  // This comes after the tool check on purpose: a changed tool must drop the old list even while a
  // status read is in flight.
  if (imageState_->imageLoading_) return;
  if (!tool) {
    setImageReading(std::nullopt);
    setImage(std::nullopt);
    return;
  }
  setImageLoading(true);
  // The deadline is set before the job is queued, so waiting for a background slot counts too.
  // With a timeout of 10 seconds and a start 4 seconds late, the tool gets 6.
  double deadline = env_.now() + timeout;
  background(
      [tool = *tool, deadline, arguments = withLang(imageLang(), image_tool::status()),
       environment = imageEnvironment_, reads = overrunReads_, &env = env_](std::stop_token stop) {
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
        // Must be cleared before the loadImage call below, which would otherwise return at its own
        // loading check.
        setImageLoading(false);
        // The answer describes a tool no longer in use, so it is dropped and the read starts again
        // with a full time budget.
        if (imageTool() != used) {
          setImageReading(std::nullopt);
          setImage(std::nullopt);
          loadImage(image_tool::statusTimeout);
          return;
        }
        // An answer that arrives at or after the deadline is discarded even if it decoded well.
        bool late = deadline <= env_.now();
        setImageReading(late ? std::nullopt : std::move(reading.status));
        setImage(withLanguageModelLane(imageState_->imageReading_));
        // While an action runs, the message line is left to that action, so a failed read stays
        // quiet.
        if (!imageState_->image_ && !imageState_->imageAction_) {
          std::string what = late ? std::string("image status observation timed out")
                                  : records::shownText(reading.result.output, "image status read",
                                                       {160, 1, records::TextBound::Keep::end});
          setImageMessage(l10n::L("画像生成の状態を読めません（%@）", what));
          // Remembers the exact text, so that a later good read removes this message and no other.
          imageReadFailure_ = imageState_->imageMessage_;
        } else if (imageState_->image_) {
          // The tool answers again: its failure is over. A message an action wrote since stays.
          if (imageReadFailure_ && imageState_->imageMessage_ == imageReadFailure_)
            setImageMessage(std::nullopt);
          imageReadFailure_.reset();
        }
      });
}

// Runs a single tool command as the current action. It returns without a message when another
// action is running or there is no tool.
void DailyModel::imageCommand(std::string title, std::vector<std::string> arguments) {
  if (recorded("imageCommand", nlohmann::json::array({title, arguments}))) return;
  assertMainThread();
  std::optional<DailyCLI> tool = imageTool();
  if (imageState_->imageAction_ || !tool) return;
  setImageAction(title);
  setImageMessage(std::nullopt);
  // A Mac-GPU start or stop that never ends releases the action at its limit (the late run is asked
  // to stop, never killed) and says so in the message.
  const bool metalRun =
      arguments.size() == 2 && arguments[0] == "metal" && (arguments[1] == "start" || arguments[1] == "stop");
  const std::optional<double> limit = metalRun ? std::optional(dependencies_.metalRunLimit) : std::nullopt;
  background(
      [tool = *tool, arguments = withLang(imageLang(), arguments), environment = imageEnvironment_, limit,
       &env = env_](std::stop_token stop) {
        return imageCLIResult(env.runTool(tool, arguments, environment, limit, store_jobs::cancelHook(stop)));
      },
      [this, title](ImageCLIResult result) {
        // The action is released whether the command succeeded or not; the reads that follow show
        // what it really changed.
        setImageAction(std::nullopt);
        setImageMessage((result.ok ? std::string() : warning) + l10n::L("%@：%@", title, result.message));
        loadImage(image_tool::statusTimeout);
        loadComfy({}, 30);
      });
}

// Runs the steps in order in one background job and ends at the first one that does not succeed.
// then receives true only when every step passed, and it is not called at all when the guards
// below turn the request away.
void DailyModel::runImage(std::string title, std::vector<ServiceStep> steps, std::function<void(bool)> then) {
  if (recorded("runImage", nlohmann::json::array({title, steps}))) return;
  assertMainThread();
  if (imageState_->imageAction_ || statusState_->command_ || steps.empty()) return;
  setImageAction(title);
  setImageMessage(std::nullopt);
  std::optional<DailyCLI> tool = imageTool();
  std::optional<std::string> socket = statusState_->cli_ ? statusState_->cli_->daemonSocket() : std::nullopt;
  DaemonClient client =
      socket ? DaemonClient(*socket, "operator", std::nullopt) : DaemonClient::standard(environment_);
  // Worked out now because steps is moved into the background lambda further down.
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
       idleLimit = dependencies_.idleWaitLimit](std::stop_token stop) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto& [op, params] = steps[i];
          auto answer = env_.run(client, op, params, 1, 1500, [stop] { return stop.stop_requested(); });
          // A call that failed without a result becomes code -1, so it takes the same path as a
          // non-zero exit.
          CommandResult result = answer.ok() ? answer.value() : CommandResult{-1, answer.description()};
          // Gone silent after the op went out: the image status read from now on tells what became of it.
          if (const auto* failure = answer.failure();
              failure && failure->kind == DaemonClient::Failure::unconfirmed)
            return Outcome{Outcome::unconfirmed, op, -1, lastNonEmptyLine(result.output)};
          // Hands the reads to the model's queue after each answered step, a failed one included,
          // so the shown state follows a long list while it is still running.
          queuedCall(this, [this] {
            loadImage(image_tool::statusTimeout);
            refresh(30);
          });
          if (result.code != 0)
            return Outcome{Outcome::failed, op, result.code, lastNonEmptyLine(result.output)};
          // The next step needs the GPU free, so a stop waits for idle, but only when something
          // follows it. In a list of stop and serve, the stop has i = 0 and 1 < 2, so it waits; a
          // lone stop has 1 < 1 and does not.
          if (op == "workers.stop" && i + 1 < steps.size() &&
              !waitIdle(env_, tool, idleLimit, lang, environment, stop))
            return Outcome{Outcome::stuck, op, 0, {}};
        }
        return Outcome{};
      },
      [this, title, registers, then = std::move(then), told = menuAction()](Outcome outcome) {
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
        // Released before then runs, because a follow-up that starts another action would be
        // refused while the title is still set.
        setImageAction(std::nullopt);
        setImageMessage(text);
        // An unconfirmed outcome is not reported as a failure, since the operation may have gone
        // through.
        if (told && outcome.kind != Outcome::passed && outcome.kind != Outcome::unconfirmed)
          tellFailure(*told, text);
        loadImage(image_tool::statusTimeout);
        refresh(30);
        // Reloaded even when the list ended early, as the registration step may already have taken
        // effect.
        if (registers) loadUnregistered(image_tool::unregisteredTimeout);
        if (then) then(outcome.kind == Outcome::passed);
      });
}

// Polls the status command until the phase is idle. A missing tool, a non-zero exit, a stop
// request or a spent time budget gives false, but output that does not decode only leads to
// another try.
bool DailyModel::waitIdle(const StoreEnv& env, const std::optional<DailyCLI>& tool, double timeout,
                          const std::vector<std::string>& lang, const Environment& environment,
                          const std::stop_token& stop) {
  if (!tool) return false;
  double deadline = env.now() + timeout;
  if (deadline - env.now() <= 0) return false;
  std::vector<std::string> arguments = withLang(lang, image_tool::status());
  while (!stop.stop_requested()) {
    // Each run gets only what is left of the whole budget, so several slow polls cannot add up to
    // more than the timeout.
    CommandResult result =
        env.runTool(*tool, arguments, environment, deadline - env.now(), store_jobs::cancelHook(stop));
    if (result.code != 0) return false;
    // Checked before the status is looked at, so an idle answer that comes too late still counts
    // as a timeout.
    if (deadline <= env.now()) return false;
    std::optional<ImageStatus> status = decodedStatus(result);
    if (status && status->phase == "idle") return true;
    // The pause is cut to the time left, so the last wait does not run past the deadline.
    env.pause(std::clamp(deadline - env.now(), 0.0, image_tool::idleWaitPause), stop);
    if (deadline - env.now() <= 0) return false;
  }
  return false;
}

// i2p is judged by metalLlm and the others by phase, so i2p can count as running at the same time
// as another engine.
bool DailyModel::engineRunning(const std::string& id) const {
  if (!imageState_->image_) return false;
  if (id == "i2p") return imageState_->image_->metalLlm && imageState_->image_->metalLlm->up;
  return imageState_->image_->phase == id;
}

// Gives the reason an engine cannot be loaded now, or nothing when there is no objection. For i2p,
// an error from the tool itself comes before the texts made here.
std::optional<std::string> DailyModel::engineRefusal(const std::string& id) const {
  if (!imageState_->image_) return l10n::L("状態を確認中…");
  if (id == "i2p") {
    const auto& metal = imageState_->image_->metalLlm;
    if (!metal) return l10n::L("状態を確認中…");
    if (metal->error) return *metal->error;
    if (!metal->up && !metal->loading) return l10n::L("状態不明");
    if (metal->loading == true) return l10n::L("読み込み中…");
    return std::nullopt;
  }
  if (auto choice = ImageChoice::fromId(id)) {
    // A running engine is not refused here; canLoadEngine rules it out through engineRunning
    // instead.
    if (imageState_->image_->phase == id) return std::nullopt;
    return choice->refusal(*imageState_->image_);
  }
  return std::nullopt;
}

bool DailyModel::canLoadEngine(const std::string& id) const {
  if (imageState_->imageAction_ || statusState_->command_ || engineRunning(id)) return false;
  return !engineRefusal(id);
}

std::string ImageStore::engineTitle(const std::string& id) {
  if (id == "i2p") return l10n::L("画像→プロンプト（Mac GPU）");
  if (id == "torch") return l10n::L("標準ノード（PyTorch）");
  if (auto choice = ImageChoice::fromId(id)) return choice->title();
  return id;
}

// i2p needs neither the queue check nor the switch question and goes straight to the tool. The
// other engines may have to push out the one holding the GPU, so they pass through afterQueues
// first.
void DailyModel::loadEngine(const std::string& id) {
  if (recorded("loadEngine", nlohmann::json::array({id}))) return;
  assertMainThread();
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
  if (!choice || (imageState_->image_ && imageState_->image_->phase == id) ||
      refusedWhileSilent(Property::imageMessage))
    return;
  if (!imageState_->image_) return;
  // Refused early to spare the queue probe. switchEngine asks the same again, because the state
  // can change while the probe runs.
  if (auto refusal = choice->refusal(*imageState_->image_)) {
    setImageMessage(warning + *refusal);
    return;
  }
  afterQueues("Load", [this, choice = *choice] { switchEngine(choice); });
}

void DailyModel::switchEngine(ImageChoice choice) {
  if (recorded("switchEngine", nlohmann::json::array({choice.id()}))) return;
  assertMainThread();
  if (!imageState_->image_ || choice.refusal(*imageState_->image_)) return;
  // What the question names: the engine to stop, or none when nothing holds the GPU.
  const auto stopping = [this]() -> std::optional<std::string> {
    if (!imageState_->image_ || !imageOwnerLane(*imageState_->image_)) return std::nullopt;
    return imageState_->image_->phase == "llm" ? std::string("LLM") : imageState_->image_->title();
  };
  // With nothing holding the GPU there is nothing to stop, so the switch starts without a
  // question.
  if (const auto owner = stopping()) {
    bool llm = imageState_->image_->phase == "llm";
    std::string message = l10n::L("%@ を停止して %@ に切り替えますか？", *owner, choice.title());
    std::string informative =
        llm ? l10n::L("LLM はチェック付きで停止します。メイン画面のモデル一覧から再開できます。")
            : l10n::L("チェック付きで停止してから切り替えます。");
    if (!confirm(message, informative)) return;
    // The question is modal: ticks and reads went on meanwhile. The switch
    // goes ahead only when what the answer was about still holds.
    if (!imageState_->image_ || choice.refusal(*imageState_->image_) || imageState_->imageAction_ ||
        statusState_->command_ || stopping() != owner)
      return;
  }
  std::vector<ServiceStep> steps;
  // The steps are built from the status as it is after the question, not from the one read before
  // it.
  for (auto& step : imageSwitchSteps(choice, *imageState_->image_)) steps.emplace_back(step.op, step.params);
  runImage(l10n::L("%@ に切替", choice.title()), std::move(steps));
}

// i2p is stopped through the tool. Another engine is stopped only if it is the one running, and
// only after the queues were checked.
void DailyModel::ejectEngine(const std::string& id) {
  if (recorded("ejectEngine", nlohmann::json::array({id}))) return;
  assertMainThread();
  if (id == "i2p") {
    imageCommand(l10n::L("Mac GPU の LLM を停止"), image_tool::metal(false));
    return;
  }
  if (refusedWhileSilent(Property::ejectRefusal)) return;
  if (engineRunning(id)) afterQueues("Eject", [this] { stopImage(); });
}

// Stops whichever lane owns the GPU at this moment, except llm, which is left alone. The list has
// one step, so runImage does not wait for idle afterwards.
void DailyModel::stopImage() {
  if (recorded("stopImage", nlohmann::json::array())) return;
  assertMainThread();
  if (!imageState_->image_) return;
  std::optional<std::string> lane = imageOwnerLane(*imageState_->image_);
  if (!lane || *lane == "llm") return;
  runImage(l10n::L("停止"), {{"workers.stop", {{"lane", *lane}}}});
}

// Calls then only when the queue probe gives no ground for refusal. Without a ComfyUI state the
// port is unknown, so the action is refused rather than started unchecked.
void DailyModel::afterQueues(const std::string& action, std::function<void()> then) {
  if (recorded("afterQueues", nlohmann::json::array({action}))) return;
  assertMainThread();
  if (!imageState_->comfy_) {
    setImageMessage(warning + l10n::L("ComfyUI の状態を読み取れないため、キューが空か確認できません"));
    return;
  }
  std::vector<int> ports{int(imageState_->comfy_->port), 8190};
  background([ports, &env = env_](std::stop_token stop) { return env.busyComfyQueue(ports, stop); },
             [this, action, ports, then = std::move(then), told = menuAction()](std::optional<int> busy) {
               // The text is made here, in the language shown now, from the probe's answer.
               auto refusal =
                   radeonQueueRefusal(action, ports, [busy](const std::vector<int>&) { return busy; });
               if (refusal) {
                 setImageMessage(warning + *refusal);
                 if (told) tellFailure(*told, *refusal);
               } else if (then) {
                 // The menu's title goes on to the action's own end.
                 if (told) {
                   shell_->fromMenu(*told, then);
                 } else {
                   then();
                 }
               }
             });
}

// Without a user interface the answer is no, so an action that needs consent does not go ahead.
bool DailyModel::confirm(const std::string& message, const std::string& informative) {
  assertMainThread();
  return dependencies_.ui && dependencies_.ui->confirm(message, informative);
}

// Saves the SD settings and, with restart, also stops the lane and serves it again. Saving alone
// interrupts nothing and so skips the queue check.
void DailyModel::chooseSD(nlohmann::json choice, bool restart) {
  if (recorded("chooseSD", nlohmann::json::array({choice, restart}))) return;
  assertMainThread();
  nlohmann::json params = {{"target", "sd"}};
  // The entries of choice are added beside the target; a choice that is not an object adds
  // nothing.
  if (choice.is_object()) {
    for (auto it = choice.begin(); it != choice.end(); ++it) params[it.key()] = it.value();
  }
  std::vector<ServiceStep> steps{{"settings.set", params}};
  if (!restart) {
    runImage(l10n::L("SD1.5 の設定を保存"), std::move(steps));
    return;
  }
  // The stop is step 1 of 3 counted from 0, so 2 < 3 holds and runImage waits for idle before it
  // serves the model.
  steps.emplace_back("workers.stop", nlohmann::json{{"lane", "sd"}});
  steps.emplace_back("models.serve", ImageChoice(ImageChoice::sd).serve());
  afterQueues("Load", [this, steps = std::move(steps)] {
    // The lambda is not mutable, so its steps are const and runImage receives a copy.
    runImage(l10n::L("選んだファイルで SD1.5 を再起動"), steps);
  });
}

// The operation name matters beyond the daemon: runImage looks for it to decide whether to reload
// the unregistered files.
void DailyModel::registerSD(const std::string& type, const std::string& path) {
  if (recorded("registerSD", nlohmann::json::array({type, path}))) return;
  assertMainThread();
  runImage(l10n::L("検査して登録"),
           {{"components.register", {{"kind", "sd-model"}, {"type", type}, {"path", path}}}});
}

void DailyModel::loadUnregistered(double timeout) {
  if (recorded("loadUnregistered", nlohmann::json::array({seconds(timeout)}))) return;
  assertMainThread();
  // The token marks this read, so that its answer can be dropped if it no longer applies when it
  // arrives.
  const UnregisteredReads::Token generation = imageState_->unregisteredReads_.begin();
  // Records which tool the coming list belongs to; loadImage compares it with the current tool.
  // The old list is cleared at once, even if there is no tool to read a new one.
  setUnregisteredCLI(imageTool());
  setUnregistered({});
  if (!imageState_->unregisteredCLI_) return;
  double deadline = env_.now() + timeout;
  background(
      [tool = *imageState_->unregisteredCLI_, deadline,
       arguments = withLang(imageLang(), image_tool::unregistered()), environment = imageEnvironment_,
       reads = overrunReads_, &env = env_](std::stop_token stop) {
        double remaining = deadline - env.now();
        // Running out of time is turned into a failed result, so parse handles it like a failed
        // command.
        CommandResult result = remaining <= 0 ? CommandResult{-1, "unregistered file observation timed out"}
                                              : reads->run(tool, arguments, environment, remaining, stop);
        return UnregisteredFile::parse(result);
      },
      [this, generation, used = *imageState_->unregisteredCLI_, deadline](UnregisteredFile::Listing listing) {
        // Must come first: an outdated read may not touch the list or the tool recorded by a newer
        // one.
        if (!imageState_->unregisteredReads_.applies(generation)) return;
        // Unlike loadImage, this does not start over; the list stays empty until the next request.
        if (imageTool() != used) {
          setUnregisteredCLI(std::nullopt);
          setUnregistered({});
          return;
        }
        if (deadline <= env_.now()) {
          setUnregistered({std::nullopt, l10n::L("未登録ファイルの取得がタイムアウトしました")});
          return;
        }
        setUnregistered({std::move(listing.files), std::move(listing.message)});
      });
}

}  // namespace store
