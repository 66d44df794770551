// The load-settings form: --page load-settings:all|placement|launch|power
// shows the form for the fixture member "form" {"model", "showHTTPProfile"}:
// the fixture's plan of that model (absent when there is none), its plan
// error, and its draft (else the plan's initial settings, else the record's
// initial values). Each write prints "DRAFT <field>=<JSON value>" for every
// field it changed, in field order; the split editor's refresh prints
// "REFRESH".
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "forms/load_settings_sections.h"
#include "page_registry.h"
#include "placement/model_settings_fields.h"
#include "placement/settings_binding.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_state.h"

namespace {

// Carries the "form" fixture member to the page: the handler in formMembers writes it while the
// fixture is applied, and loadSettings reads it when the page is made, so the fixture has to come
// first. Without that member the page shows model "m" with the profile off.
struct FormFixture {
  std::string model = "m";
  bool showHTTPProfile = false;
};
FormFixture formFixture;

void printFormLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An empty name counts as "all", so a bare --page load-settings shows the whole form. The match is
// exact and case-sensitive; another name ends in a usage error.
pages::LoadSettingsPart partNamed(const QString& name) {
  if (name.isEmpty() || name == QLatin1String("all")) return pages::LoadSettingsPart::all;
  if (name == QLatin1String("placement")) return pages::LoadSettingsPart::placement;
  if (name == QLatin1String("launch")) return pages::LoadSettingsPart::launch;
  if (name == QLatin1String("power")) return pages::LoadSettingsPart::power;
  throw page_harness::UsageError("load-settings: the part is all, placement, launch or power, not " +
                                 name.toStdString());
}

QWidget* loadSettings(page_harness::StoreParts& store, kit::Ports&, const QString& arg) {
  const auto part = partNamed(arg);
  const std::string& model = formFixture.model;
  // A copy, because the form takes the plan over by move below; the store keeps its own.
  std::optional<PlacementPlan> plan;
  if (auto it = store.plans().find(model); it != store.plans().end()) plan = it->second;
  std::optional<std::string> planError;
  if (auto it = store.planErrors().find(model); it != store.planErrors().end()) planError = it->second;
  ModelSettings initial(0, std::nullopt, std::nullopt, 0, 0);
  if (auto it = store.drafts().find(model); it != store.drafts().end()) {
    initial = it->second;
  } else if (plan) {
    initial = ModelSettings::initial(*plan);
  }
  // Made without a parent, since the form that will own it needs a reference to it first.
  auto* binding = new placement::SettingsValue(initial);
  // The settings as last printed. Each write is compared with them and then replaces them, so two
  // writes that change one field each print one line each, not the first field twice.
  auto previous = std::make_shared<ModelSettings>(initial);
  QObject::connect(binding, &placement::SettingsValue::written, binding,
                   [previous](const ModelSettings& now) {
                     for (const auto& [name, value] : changedSettingsFields(*previous, now))
                       printFormLine("DRAFT " + name + "=" + value.dump());
                     *previous = now;
                   });
  auto* form = new forms::LoadSettingsSections(
      std::move(plan), *binding, std::move(planError), [] { printFormLine("REFRESH"); },
      formFixture.showHTTPProfile, part);
  // From here the form deletes the binding, after its own destructor body has run, so the
  // reference stays good for the form's lifetime.
  binding->setParent(form);
  form->setMinimumWidth(560);
  return form;
}

const page_harness::PageRegistration loadSettingsPage{{
    QStringLiteral("load-settings"),
    loadSettings,
    {QStringLiteral("all"), QStringLiteral("placement"), QStringLiteral("launch"), QStringLiteral("power")},
    false,
    true,
}};

const page_harness::FixtureMemberRegistration formMembers{{
    {"form",
     [](const nlohmann::json& value, store::DailyModel&) {
       // Builds the error without throwing it; both checks throw the result.
       auto fail = [&] {
         return page_harness::UsageError("fixture member form: needs {\"model\", \"showHTTPProfile\"}, not " +
                                         value.dump());
       };
       // Comes before the lookups, because value() throws a JSON type error on a non-object, and
       // main catches usage errors only.
       if (!value.is_object()) throw fail();
       // The default replaces an absent key only: {} gives "m" and false, while {"model": null}
       // yields null and fails the type check below.
       const auto model = value.value("model", nlohmann::json("m"));
       const auto profile = value.value("showHTTPProfile", nlohmann::json(false));
       if (!model.is_string() || !profile.is_boolean()) throw fail();
       // Assigned after both checks, so a refused member changes neither field.
       formFixture.model = model.get<std::string>();
       formFixture.showHTTPProfile = profile.get<bool>();
     }},
}};

}  // namespace
