// The reservations of a status object, and the Load refusal they give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibration/calibration_reservations.h"
#include "language_scope.h"

using nlohmann::json;
using Case = CalibrationReservations::Case;
using State = CalibrationReservation::State;
using Source = CalibrationReservation::Source;

namespace {

// Carries no source, which reads as State running with Source::calibration; the refusal rows below
// rely on that default.
const char* const valid = R"({"id":"r","device_ids":["pci:0"],"state":"running"})";

CalibrationReservations reservationsOf(const std::string& status) {
  return CalibrationReservations::fromStatus(json::parse(status));
}

TEST(CalibrationReservations, CasesOfTheStatus) {
  struct Row {
    std::string status;
    Case expected;
  };
  // Puts the good entry first and the tested one second, so an unknown result can only come from
  // the second entry, and shows that one bad entry spoils the whole list.
  const auto beside = [](const std::string& other) {
    return std::string(R"({"calibration_reservations":[)") + valid + "," + other + "]}";
  };
  // Only a missing key is unsupported; a key that is present but unreadable, null included, is
  // unknown. beside(valid) repeats the id "r" and is still known, so duplicates are accepted.
  // State words are case-sensitive, and source may be left out but not be null or an unlisted
  // word.
  const Row rows[] = {
      {"{}", Case::unsupported},
      {R"({"calibration_reservations":[]})", Case::known},
      {beside(valid), Case::known},
      {R"({"calibration_reservations":{"error":"x"}})", Case::unknown},
      {R"({"calibration_reservations":null})", Case::unknown},
      {R"({"calibration_reservations":[1]})", Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"],"state":"paused"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"],"state":"Running"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"]})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"],"state":"reserved","source":"x"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"],"state":"reserved","source":7})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1"],"state":"reserved","source":null})"), Case::unknown},
      {beside(R"({"id":"","device_ids":["pci:1"],"state":"reserved"})"), Case::unknown},
      {beside(R"({"device_ids":["pci:1"],"state":"reserved"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":[],"state":"reserved"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":[""],"state":"reserved"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":["pci:1",2],"state":"reserved"})"), Case::unknown},
      {beside(R"({"id":"p","device_ids":"pci:1","state":"reserved"})"), Case::unknown},
  };
  for (const auto& r : rows) EXPECT_EQ(reservationsOf(r.status).kind(), r.expected) << r.status;
}

// The ids come as r, d, c and must stay so, which a sorted list would not. A missing source
// becomes calibration, and the extra identity key does not make the entry unreadable.
TEST(CalibrationReservations, KnownListKeepsItsOrderAndReadsEveryField) {
  const auto got = reservationsOf(R"({"calibration_reservations":[
      {"id":"r","device_ids":["pci:0","pci:1"],"state":"returning","identity":{"run_id":"x"}},
      {"id":"d","device_ids":["pci:2"],"state":"retained","source":"external_diagnostic"},
      {"id":"c","device_ids":["pci:3"],"state":"reserved","source":"calibration"}]})");
  const std::vector<CalibrationReservation> expected{
      {"r", {"pci:0", "pci:1"}, State::returning, Source::calibration},
      {"d", {"pci:2"}, State::retained, Source::externalDiagnostic},
      {"c", {"pci:3"}, State::reserved, Source::calibration},
  };
  EXPECT_EQ(got, CalibrationReservations::known(expected));
}

TEST(CalibrationReservations, LoadRefusal) {
  // Must be in force before the first refusal is asked for, since the calibrating and diagnostic
  // texts keep the language of their first use. An earlier use in English within the same process
  // would break the rows below.
  LanguageScope ja("ja");
  const std::string calibrating =
      "このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。";
  const std::string diagnostic =
      "このGPUは外部診断のため予約されています。Managerの返却確認が終わるまでLLMをLoadできません。";
  const std::string unreadable = "キャリブレーションの予約状態を読めないため Load できません。";
  const std::string one = std::string(R"({"calibration_reservations":[)") + valid + "]}";
  // Both reservations hold pci:0 and the calibration one is listed first, yet the diagnostic text
  // is expected, so the choice between the texts does not follow list order.
  const std::string withDiagnostic = std::string(R"({"calibration_reservations":[)") + valid +
                                     R"(,{"id":"d","device_ids":["pci:0"],"state":"reserved",)" +
                                     R"("source":"external_diagnostic"}]})";
  using Devices = std::optional<std::vector<std::string>>;
  struct Row {
    std::string status;
    Devices devices;
    std::optional<std::string> refusal;
  };
  // One shared device is enough to refuse: {"pci:1", "pci:0"} meets the reservation of pci:0,
  // while {"pci:1"} alone does not. Absent devices and an empty list both count as touching any
  // reservation, so an unknown placement is refused too. An unreadable status refuses whatever the
  // devices are, even pci:9, which no entry names, but an unsupported one refuses nothing.
  const Row rows[] = {
      {"{}", std::nullopt, std::nullopt},
      {"{}", Devices{{"pci:0"}}, std::nullopt},
      {R"({"calibration_reservations":[]})", std::nullopt, std::nullopt},
      {R"({"calibration_reservations":null})", Devices{{"pci:9"}}, unreadable},
      {one, Devices{{"pci:1"}}, std::nullopt},
      {one, Devices{{"pci:1", "pci:0"}}, calibrating},
      {one, Devices{{"pci:0"}}, calibrating},
      {one, std::nullopt, calibrating},
      {one, Devices{std::vector<std::string>{}}, calibrating},
      {withDiagnostic, Devices{{"pci:0"}}, diagnostic},
      {withDiagnostic, std::nullopt, diagnostic},
      {withDiagnostic, Devices{{"pci:1"}}, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(reservationsOf(r.status).loadRefusal(r.devices), r.refusal) << r.status;

  // The unreadable case is looked up on every call; the other two stay in
  // the language of their first use.
  LanguageScope en("en");
  EXPECT_EQ(CalibrationReservations::unknown().loadRefusal(std::nullopt),
            "Calibration reservations cannot be read, so Load is refused.");
  // Still the Japanese text although English is now in force, because the rows above already fixed
  // it.
  EXPECT_EQ(reservationsOf(one).loadRefusal(std::nullopt), calibrating);
  EXPECT_EQ(reservationsOf(withDiagnostic).loadRefusal(std::nullopt), diagnostic);
}

}  // namespace
