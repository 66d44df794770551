/*
 * Checks which buttons the model detail page offers for a model, with their wording, state and
 * call, given a row, a plan, a draft and the running and busy flags. A test fills a FakeStore,
 * passes it through inputs() to pages::modelActions or pages::modelActionFlags, and compares the
 * answer with its table or with what the store was asked. The inputs point into the store, so the
 * store must outlive the call. Plans come from JSON fixtures, and one test checks the properties
 * of those fixtures that the tables lean on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "language_scope.h"
#include "pages/model_detail.h"
#include "plan_fixtures.h"

namespace {

using pages::ModelActionCall;
using pages::ModelActionSet;

// The store's answers as the row reads them. The owner lets a load through unless an action runs
// or the test forbids it, and remembers what it was asked.
struct FakeStore {
  // Empty means no status at all, which differs from a status that names no model; statusOf()
  // makes the latter.
  std::optional<DailyStatus> status;
  // What the calibration check answers; empty means that it has no objection.
  std::optional<std::string> refusal;
  bool ownerAllows = true;
  bool canStop = false;
  bool canDeferEject = false;
  // What the last load question contained. The target is kept only as present or absent.
  struct OwnerQuestion {
    bool metal = false;
    bool target = false;
    std::optional<std::string> reloading;
  };
  // Mutable because inputs() takes the store as const and its callback still has to write here.
  // Empty means that the owner was never asked.
  mutable std::optional<OwnerQuestion> asked;
};

// The defaults describe a registered, supported model outside the Mac GPU. The cases fill this by
// position, as in Row{false, true, false, true} for an unregistered configuration-only row, so the
// order of the fields matters.
struct Row {
  bool registered = true;
  bool supported = true;
  bool metal = false;
  bool configurationOnly = false;
};

// Builds the inputs for the model "m", the same id in the row as outside it. The callbacks and the
// status pointer refer to the store instead of copying it, so changes made to the store afterwards
// are seen through them.
pages::ModelActionInputs inputs(const FakeStore& store, Row r, std::optional<PlacementPlan> plan,
                                std::optional<ModelSettings> draft, bool running, bool busy) {
  pages::ModelActionInputs in;
  in.id = "m";
  in.row.id = "m";
  in.row.registered = r.registered;
  in.row.supported = r.supported;
  in.row.metal = r.metal;
  in.row.configurationOnly = r.configurationOnly;
  in.plan = std::move(plan);
  in.draft = std::move(draft);
  in.running = running;
  in.busy = busy;
  // Points at the optional itself, so an absent status is an empty optional and not a null
  // pointer.
  in.status = &store.status;
  in.canStop = store.canStop;
  in.canDeferEject = store.canDeferEject;
  // The plan and the settings are ignored: the refusal depends on the store alone.
  in.calibrationRefusal = [&store](const PlacementPlan&, const ModelSettings&) { return store.refusal; };
  // Busy is captured by value and also stands in the inputs, so it reaches the buttons by two
  // ways: directly, and through the owner's refusal.
  in.canLoadOwner = [&store, busy](bool metal, const std::optional<NativeRuntimeTarget>& target,
                                   const std::optional<std::string>& reloading) {
    // Recorded before the answer is worked out, so a refused load leaves its question behind too.
    store.asked = FakeStore::OwnerQuestion{metal, target.has_value(), reloading};
    return store.ownerAllows && !busy;
  };
  return in;
}

// Passing std::nullopt gives a status that is present but has no model.
DailyStatus statusOf(std::optional<std::string> model) {
  DailyStatus status;
  status.model = std::move(model);
  return status;
}

// Labels with "+" for enabled and "-" for disabled, "*" after a prominent one.
std::vector<std::string> shown(const pages::ModelActions& actions) {
  std::vector<std::string> out;
  // An enabled 保存 becomes "+保存"; a disabled, prominent Load becomes "-Load*". Order is kept, so
  // the tables check the order of the buttons too.
  for (const auto& b : actions.buttons)
    out.push_back((b.enabled ? "+" : "-") + b.label + (b.prominent ? "*" : ""));
  return out;
}

// The fixture's model is renamed to "m" to agree with the id that inputs() uses.
PlacementPlan whole() {
  auto plan = plan_fixtures::load("whole.json");
  plan.model = "m";
  return plan;
}

// Raises the power by 50 W over the plan's initial settings, which is enough to count as a change.
// The fixture test checks that the plan still accepts the result, so a disabled button in an
// edited case has some other cause.
ModelSettings edited(const PlacementPlan& plan) {
  auto s = ModelSettings::initial(plan);
  s.setPowerW(s.powerW() + 50);
  return s;
}

// Guards the tables below. "Unchanged" there means a draft equal to the plan's settings, and an
// enabled Load needs a plan that can load its initial settings; if a fixture lost either property,
// many cases would fail for a reason that has nothing to do with the buttons.
TEST(ModelDetailActions, FixturePlansAreWhatTheCasesNeed) {
  const auto plan = whole();
  const auto initial = ModelSettings::initial(plan);
  EXPECT_EQ(plan.settings, initial);
  EXPECT_TRUE(plan.accepts(initial));
  EXPECT_TRUE(plan.canLoad(initial));
  EXPECT_TRUE(plan.accepts(edited(plan)));
  const auto configOnly = plan_fixtures::load("config_only.json");
  EXPECT_TRUE(configOnly.configurationOnly);
}

// In the case names A is the running set, B the stopped one and C the unregistered one. An enabled
// save needs a plan, a valid draft, no busy state and, outside C, a change; a load also needs the
// calibration check and the owner to agree.
TEST(ModelDetailActions, ButtonSetsAndEnabledStates) {
  // The labels are compared as literal Japanese text, so the language has to be fixed before any
  // button is made.
  LanguageScope ja("ja");
  const auto plan = whole();
  const auto initial = ModelSettings::initial(plan);
  auto unbound = plan;
  // The draft used with this plan has no edit; the binding flag alone must turn Save on and make
  // Load save first.
  unbound.settings.httpProfileBindingMatches = false;
  auto badProfile = initial;
  // An unclosed brace is not valid JSON. The text also differs from the initial settings, so the
  // draft counts as changed and it is the validity check that turns the buttons off.
  badProfile.httpProfileJSON = "{";
  auto metal = plan;
  metal.metal = true;

  FakeStore idle;
  FakeStore other;
  other.status = statusOf("other");
  FakeStore refusing;
  refusing.refusal = "測定中";
  FakeStore ownerBusy;
  ownerBusy.ownerAllows = false;

  struct Case {
    const char* name;
    // A reference, so the stores have to be declared before the table and live as long as it does.
    const FakeStore& store;
    Row row;
    std::optional<PlacementPlan> plan;
    std::optional<ModelSettings> draft;
    bool running;
    bool busy;
    ModelActionSet set;
    std::vector<std::string> buttons;
    std::optional<ModelActionCall> loadCall;  // the second button's call in set B
  };
  const Row stoppedRow;
  const Row unregistered{false, true, false, false};
  // The expected call does not depend on whether the button is enabled. Without a plan it is load;
  // with a plan but no draft it is saveAndLoad, although Load is off both times. In the edited
  // case the power is 50 W higher, so Save is on and Load becomes saveAndLoad.
  const std::vector<Case> cases = {
      {"B without a plan",
       idle,
       stoppedRow,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "-Load*"},
       ModelActionCall::load},
      {"B without a plan while a model is loaded",
       other,
       stoppedRow,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "-切替えて Load*"},
       ModelActionCall::load},
      {"A without a plan",
       idle,
       stoppedRow,
       std::nullopt,
       std::nullopt,
       true,
       false,
       ModelActionSet::running,
       {"-保存", "-Eject", "-保存して再読み込み"},
       std::nullopt},
      {"C without a plan",
       idle,
       unregistered,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ModelActionSet::unregistered,
       {"-登録のみ", "-登録して Load*"},
       std::nullopt},
      {"plan without a draft counts as changed",
       idle,
       stoppedRow,
       plan,
       std::nullopt,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "-Load*"},
       ModelActionCall::saveAndLoad},
      {"unchanged: Save off, Load loads",
       idle,
       stoppedRow,
       plan,
       initial,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "+Load*"},
       ModelActionCall::load},
      {"one edit: Save on, Load saves first",
       idle,
       stoppedRow,
       plan,
       edited(plan),
       false,
       false,
       ModelActionSet::stopped,
       {"+保存", "+Load*"},
       ModelActionCall::saveAndLoad},
      {"binding that does not match counts as changed",
       idle,
       stoppedRow,
       unbound,
       initial,
       false,
       false,
       ModelActionSet::stopped,
       {"+保存", "+Load*"},
       ModelActionCall::saveAndLoad},
      {"another model loaded: switch label",
       other,
       stoppedRow,
       plan,
       initial,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "+切替えて Load*"},
       ModelActionCall::load},
      {"Mac GPU plan keeps Load whatever is loaded",
       other,
       stoppedRow,
       metal,
       ModelSettings::initial(metal),
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "+Load*"},
       ModelActionCall::load},
      {"busy disables Save and, through the owner, Load",
       idle,
       stoppedRow,
       plan,
       edited(plan),
       false,
       true,
       ModelActionSet::stopped,
       {"-保存", "-Load*"},
       ModelActionCall::saveAndLoad},
      {"calibration refusal stops Load, not Save",
       refusing,
       stoppedRow,
       plan,
       edited(plan),
       false,
       false,
       ModelActionSet::stopped,
       {"+保存", "-Load*"},
       ModelActionCall::saveAndLoad},
      {"owner forbids the load",
       ownerBusy,
       stoppedRow,
       plan,
       edited(plan),
       false,
       false,
       ModelActionSet::stopped,
       {"+保存", "-Load*"},
       ModelActionCall::saveAndLoad},
      {"invalid profile text disables every save and load",
       idle,
       stoppedRow,
       plan,
       badProfile,
       false,
       false,
       ModelActionSet::stopped,
       {"-保存", "-Load*"},
       ModelActionCall::saveAndLoad},
      {"running and edited: save and reload",
       idle,
       stoppedRow,
       plan,
       edited(plan),
       true,
       false,
       ModelActionSet::running,
       {"+保存", "-Eject", "+保存して再読み込み"},
       std::nullopt},
      {"running and unchanged: nothing to save",
       idle,
       stoppedRow,
       plan,
       initial,
       true,
       false,
       ModelActionSet::running,
       {"-保存", "-Eject", "-保存して再読み込み"},
       std::nullopt},
      {"running with an invalid profile",
       idle,
       stoppedRow,
       plan,
       badProfile,
       true,
       false,
       ModelActionSet::running,
       {"-保存", "-Eject", "-保存して再読み込み"},
       std::nullopt},
      {"C register only and register and load",
       idle,
       unregistered,
       plan,
       initial,
       false,
       false,
       ModelActionSet::unregistered,
       {"+登録のみ", "+登録して Load*"},
       std::nullopt},
      {"C for a configuration-only row",
       idle,
       Row{false, true, false, true},
       plan,
       initial,
       false,
       false,
       ModelActionSet::unregistered,
       {"+登録して構成を作る", "+登録して Load*"},
       std::nullopt},
      {"C unsupported: both off however valid",
       idle,
       Row{false, false, false, false},
       plan,
       initial,
       false,
       false,
       ModelActionSet::unregistered,
       {"-登録のみ", "-登録して Load*"},
       std::nullopt},
      {"C with an invalid profile",
       idle,
       unregistered,
       plan,
       badProfile,
       false,
       false,
       ModelActionSet::unregistered,
       {"-登録のみ", "-登録して Load*"},
       std::nullopt},
      {"C while busy",
       idle,
       unregistered,
       plan,
       initial,
       false,
       true,
       ModelActionSet::unregistered,
       {"-登録のみ", "-登録して Load*"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto actions = pages::modelActions(inputs(c.store, c.row, c.plan, c.draft, c.running, c.busy));
    EXPECT_EQ(actions.set, c.set) << c.name;
    EXPECT_EQ(shown(actions), c.buttons) << c.name;
    if (c.loadCall) {
      // Indexing the second button is valid only after this. A failure ends the whole test, so the
      // later cases do not run.
      ASSERT_EQ(actions.buttons.size(), 2u) << c.name;
      EXPECT_EQ(actions.buttons[1].call, *c.loadCall) << c.name;
    }
  }
}

TEST(ModelDetailActions, FlagsBeforeAndAfterThePlanIsRead) {
  const auto plan = whole();
  FakeStore store;
  // Without a plan every flag keeps its default, whatever the row and the store say.
  const auto none = pages::modelActionFlags(inputs(store, {}, std::nullopt, std::nullopt, false, false));
  EXPECT_EQ(none, pages::ModelActionFlags{});
  const auto noDraft = pages::modelActionFlags(inputs(store, {}, plan, std::nullopt, false, false));
  // A plan without a draft sets only the third flag. The button table has the same input under
  // "counts as changed".
  EXPECT_EQ(noDraft, (pages::ModelActionFlags{false, false, true, false, false}));
  EXPECT_FALSE(store.asked) << "the owner is asked only with a plan and a draft";
}

TEST(ModelDetailActions, OwnerIsAskedWithTheReloadedModelOnlyWhenChanged) {
  auto plan = whole();
  // Only the plan is marked; the row passed below keeps metal false. The owner must therefore be
  // told the plan's value.
  plan.metal = true;
  FakeStore store;
  // The returned flags are dropped: the question left in the store is what counts.
  pages::modelActionFlags(inputs(store, {}, plan, edited(plan), false, false));
  ASSERT_TRUE(store.asked);
  EXPECT_TRUE(store.asked->metal);
  EXPECT_FALSE(store.asked->target) << "no explicit placement, no target";
  EXPECT_EQ(store.asked->reloading, std::optional<std::string>("m"));
  // Cleared so that the next check proves a second question and does not find the first one again.
  store.asked.reset();
  pages::modelActionFlags(inputs(store, {}, plan, ModelSettings::initial(plan), false, false));
  ASSERT_TRUE(store.asked);
  EXPECT_EQ(store.asked->reloading, std::nullopt);
}

TEST(ModelDetailActions, ConfigurationOnlyPlanDoesNotCheckTheProfileText) {
  const auto plan = plan_fixtures::load("config_only.json");
  auto draft = ModelSettings::initial(plan);
  // Taken before the text is broken. Comparing with it afterwards shows that the broken text made
  // no difference to acceptance.
  const bool accepts = plan.accepts(draft);
  draft.httpProfileJSON = "{";
  FakeStore store;
  const auto flags = pages::modelActionFlags(inputs(store, {}, plan, draft, false, false));
  EXPECT_EQ(flags.accepted, plan.accepts(draft));
  EXPECT_EQ(flags.accepted, accepts);
  EXPECT_FALSE(flags.loadable) << "a configuration-only plan never loads from here";
}

// For a Mac GPU row Eject depends on busy alone. For other rows a permitted stop is enough, even
// while busy; failing that, a deferred eject needs a status that names this very model. With
// canStop false, canDefer true and the status at "other", the button stays off, because "other" is
// not "m".
TEST(ModelDetailActions, EjectRule) {
  const auto plan = whole();
  const auto initial = ModelSettings::initial(plan);
  struct Case {
    const char* name;
    bool metal;
    bool busy;
    bool canStop;
    bool canDefer;
    // The inner level says whether the status names a model, so three states are possible: no
    // status, a status without a model, and a status with one.
    std::optional<std::optional<std::string>> statusModel;  // outer: status present
    bool enabled;
  };
  // Wrapping an optional in std::optional(...) copies it without nesting. The outer level appears
  // when the field is initialised from that copy, so this gives a present status with no model,
  // while a bare std::nullopt gives no status.
  const std::optional<std::string> noModel;
  const Case cases[] = {
      {"Mac GPU idle, stop forbidden", true, false, false, false, std::nullopt, true},
      {"Mac GPU busy", true, true, true, true, std::optional(std::optional<std::string>("m")), false},
      {"external, stop allowed", false, false, true, false, std::nullopt, true},
      {"external, stop allowed while busy", false, true, true, false, std::nullopt, true},
      {"deferred eject of this model", false, true, false, true,
       std::optional(std::optional<std::string>("m")), true},
      {"deferred eject of another model", false, false, false, true,
       std::optional(std::optional<std::string>("other")), false},
      {"deferred eject, status without a model", false, false, false, true, std::optional(noModel), false},
      {"deferred eject, no status", false, false, false, true, std::nullopt, false},
      {"neither stop nor deferred eject", false, false, false, false,
       std::optional(std::optional<std::string>("m")), false},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.canStop = c.canStop;
    store.canDeferEject = c.canDefer;
    if (c.statusModel) store.status = statusOf(*c.statusModel);
    Row row;
    row.metal = c.metal;
    // Running is true in each case, since only the running set has Eject, as its second of three
    // buttons.
    const auto actions = pages::modelActions(inputs(store, row, plan, initial, true, c.busy));
    ASSERT_EQ(actions.buttons.size(), 3u) << c.name;
    EXPECT_EQ(actions.buttons[1].label, "Eject") << c.name;
    EXPECT_EQ(actions.buttons[1].call, ModelActionCall::eject) << c.name;
    EXPECT_EQ(actions.buttons[1].enabled, c.enabled) << c.name;
  }
}

}  // namespace
