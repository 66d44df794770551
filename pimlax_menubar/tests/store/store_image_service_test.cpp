// Image service steps against the real service on the fake machine, through
// a relay that records every request before it forwards it.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/status_state.h"
#include "store/store_env.h"
#include "store_image_support.h"
#include "store_test_access.h"

namespace {

using namespace image_test;

TEST(StoreImageService, SwitchingFromTheLanguageModelStopsItWaitsAndServesTheImageEngine) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs(s.serveKnobs());
  ASSERT_EQ(s.m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  s.imageKnobs({{"status",
                 {{"sequence", json::array({{{"output", "{\"phase\": \"llm\"}\n"}},
                                            {{"output", "{\"phase\": \"llm\"}\n"}},
                                            {{"output", "{\"phase\": \"idle\"}\n"}}})}}}});
  auto model = s.store();
  StoreTestAccess(*model).setImage(status("llm"));
  model->imageModel().switchEngine(ImageChoice::qwen);  // the user cancels: nothing is sent
  ASSERT_EQ(s.ui.confirms.size(), 1u);
  EXPECT_EQ(s.ui.confirms[0].first, "LLM を停止して Qwen-Image-2.1 に切り替えますか？");
  EXPECT_EQ(s.ui.confirms[0].second,
            "LLM はチェック付きで停止します。メイン画面のモデル一覧から再開できます。");
  EXPECT_FALSE(model->imageAction());
  QCoreApplication::processEvents();
  EXPECT_TRUE(s.service.sent().empty());
  s.ui.accept = true;
  model->imageModel().switchEngine(ImageChoice::qwen);
  EXPECT_EQ(model->imageAction(), "Qwen-Image-2.1 に切替");
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  EXPECT_EQ(model->imageMessage(), "Qwen-Image-2.1 に切替：完了");
  EXPECT_EQ(s.service.sent(),
            (std::vector<json>{request("workers.stop", {{"lane", "llm"}}),
                               request("models.serve", {{"lane", "sd"}, {"model", "qwen-image"}})}));
}

// The image tool reads "idle" while the service's language model holds the Radeon: the store takes
// that lane from the service's status, so the switch asks, stops the language model, then serves.
TEST(StoreImageService, ALanguageModelTheImageToolDoesNotTellIsTakenFromTheServiceStatus) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs(s.serveKnobs());
  ASSERT_EQ(s.m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  auto model = s.store();
  // As the image screen does when it comes into view.
  model->imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return settled(*model) && model->image() && model->status(); }, 20000))
      << observation(*model);
  ASSERT_EQ(model->status()->model, "demo-7b");
  ASSERT_EQ(model->image()->phase, "llm");
  EXPECT_EQ(model->image()->title(), "LLM 使用中（demo-7b）");
  s.ui.accept = true;
  model->imageModel().switchEngine(ImageChoice::sd);
  ASSERT_EQ(s.ui.confirms.size(), 1u);
  EXPECT_EQ(s.ui.confirms[0].first, "LLM を停止して SD1.5 に切り替えますか？");
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }, 20000));
  EXPECT_EQ(model->imageMessage(), "SD1.5 に切替：完了");
  EXPECT_EQ(s.service.sent(), (std::vector<json>{request("workers.stop", {{"lane", "llm"}}),
                                                 request("models.serve", {{"lane", "sd"}})}));
  // The service's status reads stopped since: the tool's own reading stands again.
  EXPECT_NE(model->image() ? model->image()->phase : "", "llm");
}

TEST(StoreImageService, AServeThatFailsInTheServiceEndsTheListWithItsLastWords) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs({{"pimlax_sd_daily serve", {{"output", "a\nlast words\n\n"}, {"exit", 2}}}});
  auto model = s.store();

  std::optional<bool> passed;
  std::optional<std::string> actionAtEnd = "unset";
  const std::vector<store::ImageModel::ServiceStep> steps{
      {"models.serve", ImageChoice(ImageChoice::sd).serve()}, {"workers.stop", {{"lane", "sd"}}}};
  model->imageModel().runImage("SD1.5 に切替", steps, [&](bool ok) {
    passed = ok;
    actionAtEnd = model->imageAction();
  });
  ASSERT_TRUE(spinUntil([&] { return passed.has_value() && settled(*model); }));
  EXPECT_FALSE(*passed);
  EXPECT_EQ(actionAtEnd, std::nullopt);
  EXPECT_EQ(model->imageMessage(), "SD1.5 に切替：失敗（models.serve exit 2） last words");
  // The step after the failed one is never sent.
  EXPECT_EQ(s.service.sent(), std::vector<json>{request("models.serve", {{"lane", "sd"}})});

  // Gates: a language-model action, an empty list.
  StoreTestAccess(*model).setImageMessage("kept");
  StoreTestAccess(*model).setCommand("serve m");
  model->imageModel().runImage("T", steps, [&](bool) { passed = true; });
  StoreTestAccess(*model).setCommand(std::nullopt);
  model->imageModel().runImage("T", {}, [&](bool) { passed = true; });
  EXPECT_FALSE(model->imageAction());
  EXPECT_EQ(model->imageMessage(), "kept");
  EXPECT_FALSE(*passed);
  QCoreApplication::processEvents();
  EXPECT_EQ(s.service.sent().size(), 1u);
}

TEST(StoreImageService, AGPUThatNeverBecomesIdleEndsTheListBeforeTheServe) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs(s.serveKnobs());
  ASSERT_EQ(s.m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
  s.imageKnobs({{"status", {{"output", "{\"phase\": \"switching\"}\n"}}}});
  auto model = s.store([](store::DailyModel::Dependencies& given) { given.idleWaitLimit = 1.2; });
  StoreTestAccess(*model).setImage(status("llm"));
  s.ui.accept = true;
  model->imageModel().switchEngine(ImageChoice::qwen);
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  EXPECT_EQ(model->imageMessage(),
            "Qwen-Image-2.1 に切替：停止後に Radeon が空きになりません。状態を確認してください");
  EXPECT_EQ(s.service.sent(), (std::vector<json>{request("workers.stop", {{"lane", "llm"}})}));

  // The wait itself: false once its time is up, true at the first "idle".
  auto tool = model->imageModel().imageTool();
  auto began = DaemonClient::now();
  EXPECT_FALSE(store::ImageModel::waitIdle(store::StoreEnv::real(), tool, 1.5, store::ImageModel::imageLang(),
                                           model->imageModel().imageEnvironment()));
  EXPECT_GE(DaemonClient::now() - began, 1.5);
  EXPECT_FALSE(store::ImageModel::waitIdle(store::StoreEnv::real(), std::nullopt, 1.5,
                                           store::ImageModel::imageLang(),
                                           model->imageModel().imageEnvironment()));
  s.imageKnobs({{"status", {{"output", "{\"phase\": \"idle\"}\n"}}}});
  // Ends at the first read; the long limit only keeps a slow read on a busy machine inside it.
  EXPECT_TRUE(store::ImageModel::waitIdle(store::StoreEnv::real(), tool, 30, store::ImageModel::imageLang(),
                                          model->imageModel().imageEnvironment()));
  s.imageKnobs({{"status", {{"exit", 1}}}});
  began = DaemonClient::now();
  // A time-out far past the bound, so that a busy machine cannot pass for a wait sat out.
  EXPECT_FALSE(store::ImageModel::waitIdle(store::StoreEnv::real(), tool, 30, store::ImageModel::imageLang(),
                                           model->imageModel().imageEnvironment()));
  EXPECT_LT(DaemonClient::now() - began, 15) << "a failed read ends the wait";
}

TEST(StoreImageService, StopIsOneStepWithoutAnIdleWait) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.knobs(s.serveKnobs());
  ASSERT_EQ(s.m.call("models.serve", ImageChoice(ImageChoice::sd).serve()).exit_code, 0);
  s.imageKnobs({{"status", {{"output", "{\"phase\": \"switching\"}\n"}}}});
  auto model = s.store();
  StoreTestAccess(*model).setImage(status("llm"));
  model->imageModel().stopImage();  // the language model is stopped elsewhere
  EXPECT_FALSE(model->imageAction());
  StoreTestAccess(*model).setImage(status("sd"));
  auto began = DaemonClient::now();
  model->imageModel().stopImage();
  EXPECT_EQ(model->imageAction(), "停止");
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  // An idle wait would have taken its whole 120 s: the stand-in never idles.
  EXPECT_LT(DaemonClient::now() - began, 60.0);
  EXPECT_EQ(model->imageMessage(), "停止：完了");
  EXPECT_EQ(s.service.sent(), (std::vector<json>{request("workers.stop", {{"lane", "sd"}})}));
}

}  // namespace
