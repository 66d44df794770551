/*
 * Reads the ComfyUI status in the background, after first sending a change if one is given, and
 * publishes the status together with one message about both. The worker fills a plain record and
 * the model is updated only in the completion callback, which drops the record if the CLI has
 * changed meanwhile. During start-up the same callback triggers the first image read.
 */
#include <QSettings>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "records/texts.h"
#include "store/daily_model_background.h"
#include "store/remote_comfy_model.h"
#include "store/store_state.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

namespace {

// Carries the worker's results to the completion callback. The change result means something only
// when changed is true, and the deadline is a point on the env's clock, not a duration.
struct ComfyReading {
  bool changed = false;
  CommandResult change;
  CommandResult read;
  double deadline = 0;
};

}  // namespace

// An empty list means a plain read; otherwise the words are passed on after "comfyui" as the
// change.
void DailyModel::loadComfy(std::vector<std::string> servers, double timeout) {
  if (recorded("loadComfy", nlohmann::json::array({servers, seconds(timeout)}))) return;
  assertMainThread();
  if (!statusState_->cli_) return;
  DailyCLI used = *statusState_->cli_;
  double deadline = env_.now() + timeout;
  // A change's outcome replaces what an earlier one said once it is known.
  if (!servers.empty()) setComfyMessage(std::nullopt);
  background(
      [cli = used, arguments = std::move(servers), timeout, deadline, environment = environment_,
       reads = overrunReads_, &env = env_](std::stop_token stop) {
        ComfyReading reading;
        reading.deadline = deadline;
        if (!arguments.empty()) {
          std::vector<std::string> words{"comfyui"};
          words.insert(words.end(), arguments.begin(), arguments.end());
          reading.changed = true;
          reading.change = perform(env, cli, words, std::nullopt, 10, environment, stop);
          // The read gets its full time after the change.
          reading.deadline = env.now() + timeout;
        }
        // For a plain read the deadline was set before the job was queued, so time spent waiting
        // counts and may leave nothing. With a timeout of 30 and a wait of 12, the read gets 18.
        double remaining = reading.deadline - env.now();
        if (remaining <= 0) {
          reading.read = {-1, "ComfyUI observation timed out"};
        } else {
          reading.read = reads->run(cli, {"comfyui", "--json"}, environment, remaining, stop);
        }
        return reading;
      },
      [this, used](ComfyReading reading) {
        // Returning here also leaves firstReads_ as it was, so a later read can still trigger the
        // image read.
        if (statusState_->cli_ != used) return;
        std::vector<std::string> lines;
        if (reading.changed) {
          if (reading.change.code == 0) {
            lines.push_back(l10n::L("変更しました。ComfyUI を再起動すると反映されます。"));
          } else {
            std::string last = lastNonEmptyLine(reading.change.output);
            lines.push_back(last.empty() ? l10n::L("失敗しました") : last);
          }
        }
        // Checked again on arrival: a status that comes in after its deadline is shown as timed
        // out even if the read succeeded.
        if (reading.deadline > env_.now()) {
          std::string last = lastNonEmptyLine(reading.read.output);
          // Only the last non-empty line is decoded. A nonzero code and an undecodable line both
          // leave the status empty.
          std::optional<ComfyStatus> status;
          if (reading.read.code == 0) status = ComfyStatus::decode(last);
          bool absent = !status;
          setComfy(std::move(status));
          if (absent) {
            // A silent failure with code 2 shows "exit 2"; other text is cut to 120 characters, by
            // character and not by byte.
            std::string what = last.empty() ? "exit " + records::decimal(reading.read.code)
                                            : unicode::firstCharacters(unicode::decodeUtf8Lossy(last), 120);
            lines.push_back(l10n::L("ComfyUI の状態を読み取れません（%@）", what));
          }
        } else {
          setComfy(std::nullopt);
          lines.push_back(l10n::L("ComfyUI の状態取得がタイムアウトしました"));
        }
        std::optional<std::string> message;
        // With no lines the message stays empty, which clears the one shown.
        for (const auto& line : lines) message = message ? *message + "\n" + line : line;
        setComfyMessage(std::move(message));
        // At start-up the image status is read once ComfyUI's is known (it may name the image
        // tool), rather than at the timer's fifth turn.
        if (firstReads_ == FirstReads::catalogue) {
          // Set before the call, so the image read is started from here once.
          firstReads_ = FirstReads::done;
          loadImage(30);
        }
      });
}

}  // namespace store
