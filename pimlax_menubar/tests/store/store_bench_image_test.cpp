// The image engines, the platform questions and the URL scheme driven
// through pimlax-store-bench.
#include <gtest/gtest.h>

#include "store_bench_fixture.h"
#include "store_image_support.h"

namespace {

using namespace storebench;

// The steps run in order within a single bench process, so each one sees the state left by those
// before it. "--confirm cancel" answers the switch question, and the phase is set by hand before
// each engine call to choose the case.
TEST(StoreBenchImage, ASwitchAsksFirstAndTheGatesAndTheImageToolFollowTheState) {
  BenchHome h;
  image_test::makeImageBundle(h.dir);
  auto run = h.run({"idle",
                    "set",
                    "image",
                    R"({"phase": "llm"})",
                    "call",
                    "switchEngine",
                    R"(["qwen"])",
                    "ui",
                    "call",
                    "engineTitle",
                    R"(["foo"])",
                    "set",
                    "image",
                    R"({"phase": "sd"})",
                    "call",
                    "loadEngine",
                    R"(["sd"])",
                    "dump",
                    "imageAction",
                    "imageMessage",
                    "call",
                    "ejectEngine",
                    R"(["i2p"])",
                    "idle",
                    "dump",
                    "imageAction",
                    "imageMessage",
                    "call",
                    "open",
                    R"(["ZUNOR://IMAGE"])",
                    "dump",
                    "showImages",
                    "ui"},
                   {"--manual-ticks", "--image-home", h.dir / "img", "--confirm", "cancel"});
  ASSERT_EQ(run.code, 0) << run.errors;
  // Cancelled: nothing runs.
  const json asked =
      json::array({"confirm", "LLM を停止して Qwen-Image-2.1 に切り替えますか？",
                   "LLM はチェック付きで停止します。メイン画面のモデル一覧から再開できます。"});
  // Collected by hand because values() only reads lines of the form "kind name=json", while these
  // carry bare JSON after "UI ".
  std::vector<std::string> ui;
  for (const auto& line : run.lines)
    if (line.starts_with("UI ")) ui.push_back(line.substr(3));
  ASSERT_EQ(ui.size(), 2u);
  EXPECT_EQ(json::parse(ui[0]), json::array({asked}));
  // A name that is no known engine comes back unchanged as its own title.
  EXPECT_EQ(run.values("CALL", "engineTitle"), std::vector<json>{"foo"});
  // The engine that already runs: nothing published.
  EXPECT_EQ(run.dump(0), json({{"imageAction", nullptr}, {"imageMessage", nullptr}}));
  // "i2p" through the image tool whatever the state, without the daily home.
  EXPECT_EQ(run.dump(1),
            json({{"imageAction", nullptr}, {"imageMessage", "Mac GPU の LLM を停止：metal stop"}}));
  // Each matching run adds one. A total of 1 is the eject's own stop, so neither the cancelled
  // switch nor the load of the running engine stopped anything.
  long stops = 0;
  for (const auto& r : toolRuns(h.log)) {
    if (r.entry != "pimlax_image") continue;
    stops += r.words() == "--lang ja metal stop";
    // A variable that is absent and one logged as null both count as not passed on.
    EXPECT_TRUE(!r.env.contains("PIMLAX_DAILY_HOME") || r.env.at("PIMLAX_DAILY_HOME").is_null()) << r.words();
  }
  EXPECT_EQ(stops, 1);
  // The image URL with ComfyUI enabled shows the images and activates.
  EXPECT_EQ(run.dump(2)["showImages"], true);
  // The list keeps growing over the run: the first question is still there, and only "activate"
  // was added. So the load and the eject asked nothing, and the upper-case URL was accepted like a
  // lower-case one.
  EXPECT_EQ(json::parse(ui[1]), json::array({asked, "activate"}));
}

}  // namespace
