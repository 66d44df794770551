/*
 * Table tests for pages::problems, which turns one DashboardInputs into an ordered list of texts.
 * A row starts from default inputs, changes what it is about and compares the whole list, so a
 * wrong order, a repeat or an extra text fails it. The first table covers which sources are shown
 * or hidden and in what order; the second holds the inputs still and varies the status generation
 * and the status error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "language_scope.h"
#include "pages/dashboard_figures.h"

namespace {

using Texts = std::vector<std::string>;

// Used both as input and as expected output: the same text must vanish while radeonOwnedByImage
// returns true and stay while it returns false.
const std::string strangerText = "zuNOR 以外から起動したセッションが GPU を使っています";

// The phase matters as much as the text: image problems appear in phase "error", so rows that
// expect them hidden start here and change one thing.
ImageStatus failingImage() {
  ImageStatus image;
  image.phase = "error";
  image.problems = Texts{"image broke"};
  return image;
}

TEST(DashboardProblems, CollectedInOrderEachOnce) {
  // The expected texts below are Japanese, so the language has to be set before pages::problems
  // runs.
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    std::function<void(pages::DashboardInputs&)> change;
    Texts shown;
  };
  const std::vector<Case> cases{
      {"nothing known", [](auto&) {}, {}},
      {"status problems and the same status error, first place kept",
       [](auto& in) {
         in.status = DailyStatus{};
         in.status->problems = {"A", "B"};
         // Equal to the first status problem, so the result is A, B: the later copy is dropped,
         // not the earlier one.
         in.statusError = "A";
       },
       {"A", "B"}},
      {"the image side holds the GPU: the stranger is not shown",
       [](auto& in) {
         in.status = DailyStatus{};
         in.status->problems = {strangerText, "B"};
         in.radeonOwnedByImage = [] { return true; };
       },
       {"B"}},
      {"the stranger shown while the image side does not hold the GPU",
       [](auto& in) {
         in.status = DailyStatus{};
         in.status->problems = {strangerText};
         in.radeonOwnedByImage = [] { return false; };
       },
       {strangerText}},
      {"image problems", [](auto& in) { in.image = failingImage(); }, {"image broke"}},
      {"image problems hidden on a metal-only runner",
       [](auto& in) {
         in.image = failingImage();
         in.metalOnlyRunner = true;
       },
       {}},
      {"image problems hidden without ComfyUI",
       [](auto& in) {
         in.image = failingImage();
         in.comfyEnabled = false;
       },
       {}},
      {"image problems only in phase error",
       [](auto& in) {
         in.image = failingImage();
         // The problems list is still filled; the phase alone hides it.
         in.image->phase = "sd";
       },
       {}},
      {"pending release, deferred eject, refusal, unreadable folder, errors in order",
       [](auto& in) {
         in.status = DailyStatus{};
         // The first field, "n", is the node named at the start of the expected text.
         in.status->pendingReleases = {{"n", std::nullopt}};
         in.ejectDeferred = true;
         in.ejectRefusal = "refused";
         // This path lies under /srv/models, the folder below, so the output becomes a message
         // naming the folder "Models" and the raw line is not shown.
         in.output = "open /srv/models/a.gguf: Operation not permitted";
         in.folders = {ModelFolder{"Models", "/srv/models", true, false, true}};
         // The three errors come last in the list, in the order status, service, GPU.
         in.statusError = "status broke";
         in.serviceError = "zuNOR daemon unreachable: x";
         in.gpuError = "gpus broke";
       },
       {"n への GPU の返却を確認できていません（Mac 側の unload は成功。そのノードへの Load "
        "は再確認まで止まります）",
        "読み込みが終わりしだい Eject します（checked unload）", "refused",
        "zuNOR のサービスが「Models」を読めません。pimlax-service "
        "を動かしているユーザーに読み取り権限を与えてください",
        "status broke", "zuNOR daemon unreachable: x", "gpus broke"}},
      {"a permission failure outside every folder",
       [](auto& in) {
         // No folder contains this path, so nothing can be named and the output adds no text at
         // all.
         in.output = "open /elsewhere/a.gguf: Operation not permitted";
         in.folders = {ModelFolder{"Models", "/srv/models", true, false, true}};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs for every row, so no change leaks into the next one.
    pages::DashboardInputs in;
    c.change(in);
    EXPECT_EQ(pages::problems(in), c.shown);
  }
}

// The image problems see the status as the known language model only when it
// is current: then the image problem that only reports the own model's hold goes.
TEST(DashboardProblems, ImageProblemsKnowTheModelOnlyFromACurrentStatus) {
  DailyStatus healthy;
  healthy.health = "healthy";
  healthy.model = "m";
  healthy.ownerState = "ready";
  // Must equal blockedOwnerPid below: the matching process id is what ties the image side's hold
  // to the own model.
  healthy.ownerPID = 4242;
  ImageStatus held = failingImage();
  held.problems = Texts{"p"};
  // The code stands beside the one problem text "p" and marks it as a report of a held GPU.
  held.problemCodes = std::vector<ImageStatus::ProblemCode>{{"gpu_held_elsewhere"}};
  held.blockedOwnerPid = 4242;

  struct Case {
    const char* name;
    std::optional<std::int64_t> statusGeneration;
    std::optional<std::string> statusError;
    Texts shown;
  };
  // The observation generation is 7 in every row. Status generation 7 without an error hides "p";
  // 6 or none keeps it. With an error even 7 does not count as current, so "p" stays and "e"
  // follows it.
  const std::vector<Case> cases{{"current status", 7, std::nullopt, {}},
                                {"older status", 6, std::nullopt, {"p"}},
                                {"no status generation", std::nullopt, std::nullopt, {"p"}},
                                {"status read failed", 7, "e", {"p", "e"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages::DashboardInputs in;
    in.status = healthy;
    in.image = held;
    in.observationGeneration = 7;
    in.statusGeneration = c.statusGeneration;
    in.statusError = c.statusError;
    EXPECT_EQ(pages::problems(in), c.shown);
  }
}

}  // namespace
