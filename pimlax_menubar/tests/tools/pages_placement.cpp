// The split editor: --page split-editor:MODEL shows the editor for the
// fixture's plan of MODEL over a binding that starts from the fixture's draft
// of MODEL (else the plan's settings). Each write through the binding prints
// "SETTINGS" and the configuration settings object (sorted keys); the refresh
// button prints "REFRESH" (absent when the fixture member "splitRefresh" is
// false).
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "configs/settings_objects.h"
#include "page_registry.h"
#include "placement/multi_gpu_split_view.h"
#include "placement/settings_binding.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_state.h"

namespace {

bool refreshShown = true;

QWidget* splitEditor(page_harness::StoreParts& store, kit::Ports&, const QString& arg) {
  const std::string model = arg.toStdString();
  const auto plan = store.plans().find(model);
  if (plan == store.plans().end())
    throw page_harness::UsageError("split-editor: the fixture has no plan of " + model);
  const auto draft = store.drafts().find(model);
  auto* binding =
      new placement::SettingsValue(draft != store.drafts().end() ? draft->second : plan->second.settings);
  QObject::connect(binding, &placement::SettingsValue::written, binding, [](const ModelSettings& settings) {
    page_harness::printLine("SETTINGS " + configObject(settings).dump());
  });
  std::function<void()> refresh;
  if (refreshShown) refresh = [] { page_harness::printLine("REFRESH"); };
  auto* view = new placement::MultiGPUSplitView(plan->second, *binding, refresh);
  binding->setParent(view);
  view->setMinimumWidth(640);
  return view;
}

const page_harness::PageRegistration splitEditorPage{{
    QStringLiteral("split-editor"),
    splitEditor,
    {QStringLiteral("demo-7b")},
    false,
    true,
}};

const page_harness::FixtureMemberRegistration splitMembers{{
    {"splitRefresh",
     [](const nlohmann::json& value, store::DailyModel&) {
       if (!value.is_boolean())
         throw page_harness::UsageError("fixture member splitRefresh: not true or false");
       refreshShown = value.get<bool>();
     }},
}};

}  // namespace
