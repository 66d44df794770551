/*
 * Compares whole log entries, spaces and closing newline included, with the text expected for a
 * finished tool command or service op, so a change in the layout of either kind fails here.
 */
#include <gtest/gtest.h>

#include "store/action_log.h"

namespace {

TEST(ActionLog, EntryLines) {
  struct Case {
    std::string entry, expected;
  };
  // Empty output still gets its newline, so such an entry ends in two. For a service op the word
  // after the name is `action` if that is text, else `model` if that is text, else nothing: action
  // 1 with model "m" shows m.
  const std::vector<Case> cases = {
      {store::actionLogEntry({"serve", "m"}, {0, "log tail"}), "$ pimlax serve m  (exit 0)\nlog tail\n"},
      {store::actionLogEntry({"doctor"}, {-1, "could not start"}),
       "$ pimlax doctor  (exit -1)\ncould not start\n"},
      {store::actionLogEntry({"stop"}, {137, ""}), "$ pimlax stop  (exit 137)\n\n"},
      {store::serviceLogEntry("workers.stop", nlohmann::json::object(), {0, ""}),
       "$ workers.stop   (exit 0)\n\n"},
      {store::serviceLogEntry("models.serve", {{"model", "m"}}, {3, "x"}), "$ models.serve m  (exit 3)\nx\n"},
      {store::serviceLogEntry("configs.load", {{"action", "load"}, {"model", "m"}}, {0, "ok"}),
       "$ configs.load load  (exit 0)\nok\n"},
      {store::serviceLogEntry("configs.load", {{"action", 1}, {"model", "m"}}, {0, ""}),
       "$ configs.load m  (exit 0)\n\n"},
      {store::serviceLogEntry("x", {{"action", nullptr}, {"model", 2}}, {1, ""}), "$ x   (exit 1)\n\n"},
      // Gone silent after the op went out: no exit code is claimed.
      {store::serviceLogEntry("models.serve", {{"model", "m"}}, {-1, "lost", true}),
       "$ models.serve m  (outcome unconfirmed)\nlost\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry, c.expected);
}

}  // namespace
