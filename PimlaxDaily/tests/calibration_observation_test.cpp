// What "calibration.status" reports, as observed: tables of results, and the
// real service's reply on a fresh home of the fake machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibration/calibration_observation.h"
#include "client/daemon_client.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

using nlohmann::json;
using Case = CalibrationReservations::Case;

namespace {

// json::parse throws on malformed text, so a row can only describe well-formed JSON of the wrong
// shape, not a broken reply.
CalibrationObservation observationOf(const char* result) {
  return CalibrationObservation::fromStatus(json::parse(result));
}

TEST(CalibrationObservation, ReservationsAndPendingReturn) {
  struct Row {
    const char* result;
    Case reservations;
    bool returnPending;
  };
  // A pending return is read by presence: a missing key or null means none, while any other value
  // counts, even false. It is read apart from the reservations, so a list that is unreadable can
  // still come with a pending return. Note that "{}" gives unknown here, whereas
  // CalibrationReservations::fromStatus calls the same object unsupported.
  const Row rows[] = {
      {"{}", Case::unknown, false},
      {R"({"calibration_reservations":[]})", Case::known, false},
      {R"({"calibration_reservations":[],"diagnostic_return_pending":null})", Case::known, false},
      {R"({"calibration_reservations":[],"diagnostic_return_pending":"x"})", Case::known, true},
      {R"({"calibration_reservations":[],"diagnostic_return_pending":{}})", Case::known, true},
      {R"({"calibration_reservations":[],"diagnostic_return_pending":false})", Case::known, true},
      {R"({"calibration_reservations":{"error":"x"},"diagnostic_return_pending":{}})", Case::unknown, true},
      {R"({"calibration_reservations":[{"id":"r"}]})", Case::unknown, false},
  };
  for (const auto& r : rows) {
    const auto got = observationOf(r.result);
    EXPECT_EQ(got.reservations.kind(), r.reservations) << r.result;
    EXPECT_TRUE(got.runs.empty()) << r.result;
    EXPECT_EQ(got.returnPending, r.returnPending) << r.result;
  }
  // The unsupported case is handed in through the constructor, because fromStatus reads a status
  // without the key as unknown.
  EXPECT_EQ(CalibrationObservation(CalibrationReservations::unsupported()).reservations.kind(),
            Case::unsupported);
}

// A bad identity costs only the field concerned. An empty run_id and a numeric executor each
// become absent, and an identity that is a string or missing leaves both absent; the reservation
// itself stays and the list is still known.
TEST(CalibrationObservation, RunsPairEachReservationWithItsIdentity) {
  const auto got = observationOf(R"({"calibration_reservations":[
      {"id":"a","device_ids":["pci:0"],"state":"running","identity":{"run_id":"","executor":"e"}},
      {"id":"b","device_ids":["pci:1"],"state":"reserved","identity":{"run_id":"run-7","executor":5}},
      {"id":"c","device_ids":["pci:2"],"state":"retained","identity":"run-8"},
      {"id":"d","device_ids":["pci:3"],"state":"returning"}]})");
  ASSERT_EQ(got.reservations.kind(), Case::known);
  struct Expected {
    const char* id;
    std::optional<std::string> runID, executor;
  };
  const Expected expected[] = {{"a", std::nullopt, "e"},
                               {"b", "run-7", std::nullopt},
                               {"c", std::nullopt, std::nullopt},
                               {"d", {}, {}}};
  // Stops here on a wrong count, because the loop indexes expected by the position in runs.
  ASSERT_EQ(got.runs.size(), std::size(expected));
  for (std::size_t i = 0; i < got.runs.size(); ++i) {
    EXPECT_EQ(got.runs[i].id(), expected[i].id);
    // Runs run parallel to the reservation list: entry i of one belongs to entry i of the other.
    EXPECT_EQ(got.runs[i].reservation, got.reservations.list()[i]);
    EXPECT_EQ(got.runs[i].runID, expected[i].runID) << expected[i].id;
    EXPECT_EQ(got.runs[i].executor, expected[i].executor) << expected[i].id;
  }
}

TEST(CalibrationObservation, TheServicesReplyOnAFreshHome) {
  // Declared before the machine, so the variable is set while the machine is constructed and, as
  // locals are destroyed in reverse order, until it is gone.
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  const DaemonClient client{m.socket.string(), "operator", std::nullopt};
  const auto reply = client.call("calibration.status", json::object());
  ASSERT_TRUE(reply.ok()) << reply.description();
  const auto got = CalibrationObservation::fromStatus(*reply);
  // Compares the whole observation: an empty known list, no runs and no pending return.
  EXPECT_EQ(got, CalibrationObservation(CalibrationReservations::known({}))) << *reply;
}

}  // namespace
