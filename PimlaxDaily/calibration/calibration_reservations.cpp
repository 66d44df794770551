/*
 * Turns status JSON into typed reservations and decides from them whether a Load may be sent.
 * Parsing is strict: one bad element makes the whole list unknown, because a reservation dropped
 * in silence could let a Load onto a held GPU. The word tables serve both directions, reading
 * through named and writing through wordOf.
 */
#include "calibration/calibration_reservations.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_fields.h"

using nlohmann::json;
using State = CalibrationReservation::State;
using Source = CalibrationReservation::Source;

namespace {

// Each State needs a row here: without one its word makes the element unreadable, and wireName
// returns an empty view.
constexpr std::array<std::pair<State, std::string_view>, 4> stateWords{{
    {State::reserved, "reserved"},
    {State::running, "running"},
    {State::returning, "returning"},
    {State::retained, "retained"},
}};

constexpr std::array<std::pair<Source, std::string_view>, 2> sourceWords{{
    {Source::calibration, "calibration"},
    {Source::externalDiagnostic, "external_diagnostic"},
}};

template <class Enum, std::size_t N>
std::optional<Enum> named(const std::array<std::pair<Enum, std::string_view>, N>& words, const json* value) {
  // The type check must come first, since get_ref throws on a value that is not a string.
  if (!value || !value->is_string()) return std::nullopt;
  const auto& word = value->get_ref<const std::string&>();
  for (const auto& [e, w] : words)
    if (w == word) return e;
  return std::nullopt;
}

template <class Enum, std::size_t N>
std::string_view wordOf(const std::array<std::pair<Enum, std::string_view>, N>& words, Enum value) {
  for (const auto& [e, w] : words)
    if (e == value) return w;
  return {};
}

}  // namespace

std::optional<CalibrationReservation> CalibrationReservation::make(const json& element) {
  CalibrationReservation r;
  auto id = records::textAt(element, "id");
  if (!id || id->empty()) return std::nullopt;
  r.id = std::move(*id);
  auto devices = records::textsAt(element, "device_ids");
  if (!devices || devices->empty()) return std::nullopt;
  // loadRefusal compares ids for equality, so an empty one would match no named device and hide
  // the hold.
  if (std::any_of(devices->begin(), devices->end(), [](const std::string& d) { return d.empty(); }))
    return std::nullopt;
  r.deviceIDs = std::move(*devices);
  const auto state = named(stateWords, records::member(element, "state"));
  if (!state) return std::nullopt;
  r.state = *state;
  // A missing source keeps the default, calibration; one that is present but not in the table
  // rejects the element.
  if (const json* source = records::member(element, "source")) {
    const auto known = named(sourceWords, source);
    if (!known) return std::nullopt;
    r.source = *known;
  }
  return r;
}

std::string_view wireName(State state) { return wordOf(stateWords, state); }
std::string_view wireName(Source source) { return wordOf(sourceWords, source); }

CalibrationReservations CalibrationReservations::known(std::vector<CalibrationReservation> list) {
  return {Case::known, std::move(list)};
}
CalibrationReservations CalibrationReservations::unsupported() { return {Case::unsupported, {}}; }
CalibrationReservations CalibrationReservations::unknown() { return {Case::unknown, {}}; }

CalibrationReservations CalibrationReservations::fromStatus(const json& status) {
  const json* value = records::member(status, "calibration_reservations");
  // The two failures differ in effect: unsupported lets a Load through, unknown refuses it.
  if (!value) return unsupported();
  if (!records::isArrayOfObjects(*value)) return unknown();
  std::vector<CalibrationReservation> list;
  for (const auto& element : *value) {
    auto r = CalibrationReservation::make(element);
    if (!r) return unknown();
    list.push_back(std::move(*r));
  }
  return known(std::move(list));
}

std::optional<std::string> CalibrationReservations::loadRefusal(
    const std::optional<std::vector<std::string>>& devices) const {
  if (case_ == Case::unsupported) return std::nullopt;
  if (case_ == Case::unknown) return l10n::L("キャリブレーションの予約状態を読めないため Load できません。");
  // With no devices named, each reservation counts as shared. This also keeps the lambda below
  // from dereferencing an absent list.
  const bool everyGPU = !devices || devices->empty();
  bool relevant = false;
  for (const auto& r : list_) {
    const bool shares =
        everyGPU || std::any_of(r.deviceIDs.begin(), r.deviceIDs.end(), [&](const std::string& id) {
          return std::find(devices->begin(), devices->end(), id) != devices->end();
        });
    if (!shares) continue;
    // A diagnostic wins wherever it stands in the list: with a calibration and then a diagnostic
    // on the same GPU, the first only sets relevant and the second returns its own text. The state
    // is not looked at, so a GPU in returning still refuses.
    if (r.source == Source::externalDiagnostic) return diagnosticRefusal();
    relevant = true;
  }
  if (!relevant) return std::nullopt;
  return loadRefusalText();
}

const std::string& CalibrationReservations::loadRefusalText() {
  static const std::string text =
      l10n::L("このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。");
  return text;
}

const std::string& CalibrationReservations::diagnosticRefusal() {
  static const std::string text =
      l10n::L("このGPUは外部診断のため予約されています。Managerの返却確認が終わるまでLLMをLoadできません。");
  return text;
}

std::string_view wireName(CalibrationReservations::Case c) {
  switch (c) {
    case CalibrationReservations::Case::known:
      return "known";
    case CalibrationReservations::Case::unsupported:
      return "unsupported";
    case CalibrationReservations::Case::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new case is not handled above.
  return {};
}
