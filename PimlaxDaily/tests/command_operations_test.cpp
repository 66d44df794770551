// Which of the tool's command lines the service performs, as which op with
// which params.
#include <gtest/gtest.h>
#include <ostream>

#include "client/daemon_client.h"
#include "scripted_control_socket.h"
#include "temp_dir.h"

using nlohmann::json;

namespace {

// One row type serves both suites: the command line as a list of words, and the operation expected
// from it.
struct MappingCase {
  // Becomes part of the test's name through the last argument of each suite, so it must be unique
  // within its suite and hold only letters, digits and underscores, as gtest requires.
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> op;  // absent: no mapping
  // Starts as an empty object because a default json is null: a row without params, such as Stop,
  // then still expects an object.
  json params = json::object();
};
// Listed by its name, not its bytes.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

// Kept apart from ReadMapping because the two suites put the same kind of row to different
// functions.
class OperationMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(OperationMapping, MapsTheListOrLeavesItToTheTool) {
  const auto& c = GetParam();
  const auto got = DaemonClient::operation(c.arguments);
  // For a list without mapping the row's params are not looked at; the result has to be empty as a
  // whole.
  if (!c.op) {
    // The message is evaluated only when the comparison fails, which is when got holds a value, so
    // it never reads an empty optional.
    EXPECT_EQ(got, std::nullopt) << got->op << " " << got->params;
    return;
  }
  // ASSERT leaves the test here, before the lines below read through got.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->op, *c.op);
  EXPECT_EQ(got->params, c.params) << got->params;
  // Integers and texts are told apart, not just equal in print.
  EXPECT_EQ(got->params.dump(), c.params.dump());
}

// Passed as text in the arguments of HttpProfileValid and parsed for its expected params, which
// shows that the value arrives as an object and not as a string.
const std::string profile = R"({"version":1,"chat":{"enable_thinking":false}})";

// An option's name loses its leading dashes and turns the others into underscores:
// --amd-layers-min 10 gives amd_layers_min 10. A value becomes an integer only as digits with at
// most one sign that fit in 64 bits, so +250 gives 250 while +-5, 1.5 and 9223372036854775808, one
// past the largest, stay text. Keys that hold names or ids stay text even when all digits. A value
// that cannot be used, such as a gpu-placement that is a list, unmaps the whole line instead of
// dropping one option. The flag --common-api takes no value and counts only as the last word of
// serve.
INSTANTIATE_TEST_SUITE_P(
    Mutating, OperationMapping,
    ::testing::Values(
        MappingCase{"ServeWithContext",
                    {"serve", "mymodel", "--context-tokens", "32768", "--json"},
                    "models.serve",
                    {{"model", "mymodel"}, {"context_tokens", 32768}}},
        MappingCase{"ServeCommonApiLast",
                    {"serve", "mymodel", "--common-api"},
                    "models.serve",
                    {{"model", "mymodel"}, {"common_api", true}}},
        MappingCase{
            "ServeCommonApiNotLast", {"serve", "mymodel", "--common-api", "--context-tokens", "8192"}, {}},
        MappingCase{"CommonApiTwice", {"serve", "m", "--common-api", "--common-api"}, {}},
        MappingCase{"SettingsCommonApi", {"settings", "mymodel", "--common-api"}, {}},
        MappingCase{"ServeAlone", {"serve"}, "models.serve"}, MappingCase{"Stop", {"stop"}, "workers.stop"},
        MappingCase{"StopJson", {"stop", "--json"}, "workers.stop"},
        MappingCase{"StopWithModel", {"stop", "mymodel"}, {}},
        MappingCase{"MetalStart", {"metal", "start", "mymodel"}, "metal.start", {{"model", "mymodel"}}},
        MappingCase{"MetalStop", {"metal", "stop", "mymodel"}, "metal.stop", {{"model", "mymodel"}}},
        MappingCase{"MetalRestart", {"metal", "restart", "mymodel"}, {}},
        MappingCase{"MetalStartAlone", {"metal", "start"}, {}},
        MappingCase{"ConfigurationStaysText",
                    {"settings", "mymodel", "--configuration", "2025"},
                    "settings.set",
                    {{"model", "mymodel"}, {"configuration", "2025"}}},
        MappingCase{"DigitsBecomeIntegers",
                    {"settings", "mymodel", "--amd-layers-min", "10", "--power-w", "+250", "--offset", "-3"},
                    "settings.set",
                    {{"model", "mymodel"}, {"amd_layers_min", 10}, {"power_w", 250}, {"offset", -3}}},
        MappingCase{"WordsStayText",
                    {"settings", "mymodel", "--amd-layers-min", "ten", "--x", "1.5", "--y", "+"},
                    "settings.set",
                    {{"model", "mymodel"}, {"amd_layers_min", "ten"}, {"x", "1.5"}, {"y", "+"}}},
        MappingCase{"TwoSignsStayText",
                    {"settings", "m", "--amd-layers", "+-5", "--a", "-+5", "--c", "++5"},
                    "settings.set",
                    {{"model", "m"}, {"amd_layers", "+-5"}, {"a", "-+5"}, {"c", "++5"}}},
        MappingCase{"BeyondInt64StaysText",
                    {"settings", "m", "--n", "9223372036854775808"},
                    "settings.set",
                    {{"model", "m"}, {"n", "9223372036854775808"}}},
        MappingCase{"LaterPairReplaces",
                    {"settings", "m", "--n", "1", "--n", "2"},
                    "settings.set",
                    {{"model", "m"}, {"n", 2}}},
        MappingCase{"NamesStayText",
                    {"settings", "m", "--profile", "1", "--metric", "2", "--metal-level", "3",
                     "--speculative-mode", "4", "--draft-device", "5"},
                    "settings.set",
                    {{"model", "m"},
                     {"profile", "1"},
                     {"metric", "2"},
                     {"metal_level", "3"},
                     {"speculative_mode", "4"},
                     {"draft_device", "5"}}},
        MappingCase{"GpuPlacementObject",
                    {"settings", "mymodel", "--gpu-placement", R"({"version":1})"},
                    "settings.set",
                    {{"model", "mymodel"}, {"gpu_placement", {{"version", 1}}}}},
        MappingCase{"GpuPlacementList", {"settings", "mymodel", "--gpu-placement", "[1,2]"}, {}},
        MappingCase{"GpuPlacementBroken", {"settings", "mymodel", "--gpu-placement", "{bad"}, {}},
        MappingCase{"HttpProfileValid",
                    {"settings", "mymodel", "--http-profile", profile},
                    "settings.set",
                    {{"model", "mymodel"}, {"http_profile", json::parse(profile)}}},
        MappingCase{"HttpProfileRefused", {"settings", "mymodel", "--http-profile", R"({"version":2})"}, {}},
        MappingCase{"NodesNameStaysText",
                    {"nodes", "--name", "12345"},
                    "settings.set",
                    {{"target", "nodes"}, {"name", "12345"}}},
        MappingCase{"FoldersNameStaysText",
                    {"folders", "--name", "2025"},
                    "settings.set",
                    {{"target", "folders"}, {"name", "2025"}}},
        MappingCase{"FoldersAlone", {"folders"}, {}},
        MappingCase{"FoldersJsonOnly", {"folders", "--json"}, {}},
        MappingCase{"ClientsTargetListen",
                    {"clients", "--port", "8080"},
                    "settings.set",
                    {{"target", "listen"}, {"port", 8080}}},
        MappingCase{"ComfyuiPort",
                    {"comfyui", "--port", "8188"},
                    "settings.set",
                    {{"target", "comfyui"}, {"port", 8188}}},
        MappingCase{"AddModel",
                    {"add-model", "/models/a.gguf"},
                    "components.register",
                    {{"kind", "model"}, {"gguf", "/models/a.gguf"}}},
        MappingCase{"AddModelAlone", {"add-model"}, "components.register", {{"kind", "model"}}},
        MappingCase{"AddModelIdStaysText",
                    {"add-model", "f.gguf", "--id", "2025"},
                    "components.register",
                    {{"kind", "model"}, {"gguf", "f.gguf"}, {"id", "2025"}}},
        MappingCase{"CalibrateOddOptions", {"calibrate", "mymodel", "--runs"}, {}},
        MappingCase{"CalibrateKeyWithoutDashes", {"calibrate", "mymodel", "runs", "3"}, {}},
        MappingCase{"CalibrateRuns",
                    {"calibrate", "mymodel", "--runs", "3"},
                    "calibration.run",
                    {{"model", "mymodel"}, {"runs", 3}}},
        MappingCase{"UnknownWord", {"plan", "mymodel", "--json"}, {}}, MappingCase{"Empty", {}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Read lists go through readOperation. The table above leaves the plan line to the tool when it is
// put to operation, while the same words map here.
class ReadMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ReadMapping, MapsOnlyTheExactReadLists) {
  const auto& c = GetParam();
  const auto got = DaemonClient::readOperation(c.arguments);
  // Here too an absent op expects no result at all.
  if (!c.op) {
    EXPECT_EQ(got, std::nullopt);
    return;
  }
  // Stops the test before the optional is read below.
  ASSERT_TRUE(got.has_value());
  // Compares op and params as one Operation, so a wrong op or an extra param fails alike. The
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*got, (DaemonClient::Operation{*c.op, c.params}));
}

// The words are matched by position, not parsed as options: plan, the model and --json map in that
// order, but not with --json moved ahead, left out or followed by another word. For calibrate,
// --show has to come before --json, and --configuration with its value may stand only in between.
// An empty model or configuration name also leaves the list unmapped, so no request goes out with
// an empty name.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReadMapping,
    ::testing::Values(
        MappingCase{"Plan", {"plan", "mymodel", "--json"}, "models.plan", {{"model", "mymodel"}}},
        MappingCase{"PlanOptionFirst", {"plan", "--json", "mymodel"}, {}},
        MappingCase{"PlanWithoutJson", {"plan", "mymodel"}, {}},
        MappingCase{"PlanEmptyModel", {"plan", "", "--json"}, {}},
        MappingCase{"CalibrationShow",
                    {"calibrate", "mymodel", "--show", "--json"},
                    "calibration.show",
                    {{"model", "mymodel"}}},
        MappingCase{"CalibrationOfConfiguration",
                    {"calibrate", "mymodel", "--configuration", "main", "--show", "--json"},
                    "calibration.show",
                    {{"model", "mymodel"}, {"configuration", "main"}}},
        MappingCase{
            "SwappedLastWords", {"calibrate", "mymodel", "--configuration", "main", "--json", "--show"}, {}},
        MappingCase{
            "EmptyConfiguration", {"calibrate", "mymodel", "--configuration", "", "--show", "--json"}, {}},
        MappingCase{"ExtraOption", {"plan", "mymodel", "--json", "--x"}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Having no mapping is an ordinary answer and not a failure, and it has to be reached before any
// connection is opened.
TEST(ReadCommand, AListWithoutMappingOpensNoConnection) {
  // Declared before the socket so that it is destroyed after it, since the socket's path lies
  // inside this directory.
  TempDir dir;
  // Would answer any request with an empty object, so a connection made by mistake would be served
  // and then show up in the count below.
  ScriptedControlSocket fake(dir / "control.sock", [](const std::string&) { return std::string("{}\n"); });
  // The same arguments as the HttpProfileRefused row: a profile of version 2, which has no
  // mapping.
  const auto got = DaemonClient(dir / "control.sock", "operator", std::nullopt)
                       .readCommand({"settings", "mymodel", "--http-profile", R"({"version":2})"});
  // Two layers are checked in turn: the call itself succeeded, and the optional it returned is
  // empty. A caller can so tell a line left to the tool from a failed read.
  ASSERT_TRUE(got.ok()) << got.description();
  EXPECT_EQ(*got, std::nullopt);
  // The empty result alone would not show that the socket was left untouched; the count does.
  EXPECT_EQ(fake.connections(), 0);
}

}  // namespace
