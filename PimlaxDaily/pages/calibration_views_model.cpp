/*
 * Builds display models for the calibration section and the progress view from measured data and
 * service observations. `calibrationSection` goes from the loading state through the pickers and
 * profile rows to the measured details and the measure button, and each stage depends on the
 * status and on what the user has picked. `calibrationProgress` joins a badge, a notice and one
 * block per run, looking device names up in the list it is given. The functions only read their
 * arguments, so a new observation or choice needs a new call.
 */
#include "pages/calibration_views_model.h"

#include <algorithm>
#include <charconv>

#include "l10n/localized.h"
#include "records/texts.h"

namespace pages {
namespace {

using l10n::L;

std::string decimalText(std::int64_t value) {
  // The longest 64-bit value, with its sign, takes 20 characters, so 24 are enough. `to_chars`
  // writes no terminating zero, which is why the string is built from the two ends.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

struct StateLook {
  std::string text;
  std::string symbol;
  ColourRole tone;
};

StateLook stateLook(CalibrationReservation::State state) {
  switch (state) {
    case CalibrationReservation::State::reserved:
      return {L("開始待ち"), "circle.fill", ColourRole::secondary};
    case CalibrationReservation::State::running:
      return {L("実行中"), "circle.fill", ColourRole::secondary};
    case CalibrationReservation::State::returning:
      return {L("返却確認待ち"), "circle.fill", ColourRole::secondary};
    case CalibrationReservation::State::retained:
      // Shares the warning look below with any value outside the enumerators, so an unexpected
      // state is not shown as a normal one.
      break;
  }
  return {L("異常保持中"), "exclamationmark.triangle", ColourRole::warning};
}

bool anyRun(const CalibrationObservation& o, CalibrationReservation::State state) {
  return std::any_of(o.runs.begin(), o.runs.end(),
                     [state](const CalibrationObservation::Run& r) { return r.reservation.state == state; });
}

std::optional<CalibrationBadge> badgeFor(const CalibrationObservation& o) {
  using State = CalibrationReservation::State;
  // The checks run from most to least urgent and the first match wins: with one running and one
  // retained run the badge asks for attention. A pending return does the same even when there are
  // no runs.
  if (o.returnPending || anyRun(o, State::retained))
    return CalibrationBadge{L("要確認"), "exclamationmark.triangle", ColourRole::warning};
  if (anyRun(o, State::returning))
    return CalibrationBadge{L("返却確認待ち"), std::nullopt, ColourRole::secondary};
  if (anyRun(o, State::running)) return CalibrationBadge{L("実行中"), std::nullopt, ColourRole::secondary};
  // Any run left at this point is in none of the states tested above, so it is shown as waiting to
  // start.
  if (!o.runs.empty()) return CalibrationBadge{L("開始待ち"), std::nullopt, ColourRole::secondary};
  // Unknown reservations matter only when no run is listed; otherwise the run's own state has
  // already decided the badge.
  if (o.reservations.kind() == CalibrationReservations::Case::unknown)
    return CalibrationBadge{L("状態不明"), std::nullopt, ColourRole::secondary};
  return std::nullopt;
}

}  // namespace

CalibrationSectionModel calibrationSection(const CalibrationSectionInput& input) {
  CalibrationSectionModel m;
  m.header = L("このMacとGPUでの推奨");
  // No calibration yet means loading: only the header and the loading text are filled in.
  if (!input.calibration) {
    m.loading = true;
    m.loadingText = L("測定結果を読み込み中…");
    return m;
  }
  const Calibration& c = *input.calibration;
  m.message = c.message();
  m.caption = L("推奨は測定値からの提案です。採用すると次のStartから使われます。");
  m.recommendations = c.status == "calibrated" || c.status == "no-egpu";
  if (m.recommendations) {
    // Without pickers, the rows are shown at once from the calibration's own picks.
    const bool pickers = input.adoptsPicks && !c.curve.empty();
    bool rowsShown = true;
    Calibration::Picks used = c.picks;
    if (pickers) {
      CalibrationPickers p;
      // This prompt makes `contextLabels` one longer than `contexts`: label 0 stands for no
      // choice, and label i + 1 belongs to context i.
      p.contextLabels.push_back(L("選択してください"));
      for (const Calibration::CurveRow& row : c.curve) {
        p.contexts.push_back(row.context);
        p.contextLabels.push_back(L("%@ トークン", decimalText(row.context)));
      }
      for (const Calibration::Label& metric : Calibration::curveMetrics) {
        p.metricKeys.emplace_back(metric.key);
        p.metricLabels.emplace_back(metric.label);
      }
      p.caption = L("入力長はベンチマークのプロンプトの長さで、起動時の Context とは別です。");
      m.pickers = std::move(p);
      // With pickers, no profile row appears until a context is chosen, not even a row saying that
      // a result is missing.
      rowsShown = input.context.has_value();
      used = c.picksFor(input.context, input.metric);
    }
    if (rowsShown) {
      const bool adoptAllowed = input.canAdopt && c.canAdopt();
      for (const Calibration::Label& profile : Calibration::profiles) {
        CalibrationProfileRow row;
        row.key = std::string(profile.key);
        const auto found = used.find(row.key);
        // A profile without a pick still gets a row, so the list keeps its length and order and
        // says which result is missing.
        if (found == used.end()) {
          row.missing = L("%@：該当する測定結果なし", profile.label);
        } else {
          const Calibration::Pick& pick = found->second;
          // Selection is compared by layer count, not by profile. If two profiles pick the same
          // count and it is the selected one, both are marked as selected and neither can be
          // adopted.
          const bool isSelected = c.selected && *c.selected == pick.amdLayers;
          row.pick = pick;
          row.title = std::string(profile.label) + (isSelected ? L("（選択中）") : std::string());
          row.line = Calibration::line(pick);
          row.adoptEnabled = adoptAllowed && !isSelected;
        }
        m.rows.push_back(std::move(row));
      }
    }
    m.detailsTitle = L("詳細（測定済みの割当）");
    for (const Calibration::Pick& pick : c.measured)
      m.measuredLines.push_back("amd_layers=" + decimalText(pick.amdLayers) + "  " + Calibration::line(pick));
    std::vector<std::string> next;
    for (std::int64_t n : c.next) next.push_back(decimalText(n));
    m.nextLine = L("次に測る割当: ") + (next.empty() ? L("なし") : records::joined(next, ", "));
  }
  // A calibrated machine offers the button only while allocations remain to be measured; any other
  // supported status except "unavailable" offers it even with an empty `next`.
  m.measureShown = c.supported && c.status != "unavailable" && (!c.next.empty() || c.status != "calibrated");
  if (m.measureShown) {
    m.measureLabel = c.status == "calibrated" ? L("このMacとGPUで追加測定") : L("このMacとGPUで測定");
    // Showing and enabling are separate, so the button can be visible while measuring is not
    // possible at the moment.
    m.measureEnabled = input.canMeasure && c.canMeasureNow;
  }
  return m;
}

MeasureConfirmation measureConfirmation() {
  return {L("GPUで測定します"),
          L("割当ごとにモデルをload→短いbenchmark→checked unloadします（1割当あたり数分）。") +
              L("設定は変更しません。Stopped状態で実行してください。"),
          L("測定する"), L("キャンセル")};
}

CalibrationProgressModel calibrationProgress(const CalibrationObservation& observation,
                                             const std::vector<GPUDevice>& devices) {
  CalibrationProgressModel m;
  m.title = L("測定状況");
  m.badge = badgeFor(observation);
  m.returnPending = observation.returnPending;
  if (m.returnPending) m.returnPendingText = L("返却記録の確認待ち");
  switch (observation.reservations.kind()) {
    case CalibrationReservations::Case::unsupported:
      m.notice = L("このdaemonは測定の状態表示に未対応です。");
      break;
    case CalibrationReservations::Case::unknown:
      m.notice = L("測定の予約状態を取得できません。");
      m.noticeSymbol = "questionmark.circle";
      break;
    case CalibrationReservations::Case::known:
      // The notice looks at the reservation list while the blocks come from `runs`. In the other
      // two cases no blocks are built, whatever `runs` holds.
      if (observation.reservations.list().empty()) m.notice = L("現在の測定予約はありません。");
      for (const CalibrationObservation::Run& run : observation.runs) {
        CalibrationRunBlock block;
        // A run without an id of its own is headed by its reservation's id.
        block.heading = run.runID.value_or(run.reservation.id);
        const StateLook look = stateLook(run.reservation.state);
        block.stateText = look.text;
        block.stateSymbol = look.symbol;
        block.stateTone = look.tone;
        std::vector<std::string> names;
        for (const std::string& id : run.reservation.deviceIDs) {
          const auto device = std::find_if(devices.begin(), devices.end(),
                                           [&id](const GPUDevice& d) { return d.device_id == id; });
          // A device missing from the list, perhaps because it is no longer connected, is shown by
          // its id, so the number of names still matches the reservation.
          names.push_back(device == devices.end() ? id : device->name);
        }
        block.devices = records::joined(names, "・");
        block.source = run.reservation.source == CalibrationReservation::Source::externalDiagnostic
                           ? L("外部診断")
                           : L("キャリブレーション");
        block.executor = run.executor;
        m.runs.push_back(std::move(block));
      }
      break;
  }
  return m;
}

}  // namespace pages
