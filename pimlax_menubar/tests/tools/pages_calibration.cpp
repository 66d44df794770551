// The calibration views:
// --page calibration-section shows the fixture's result of the model or
// configuration that the member "calibrationSection" names (the loading state
// when there is none); the section's actions are the embedding page's and
// print "ADOPT <key>", "ADOPT-PICK <pick JSON>" and "MEASURE".
// --page calibration-progress shows the fixture's calibrationObservation over
// its gpus, as the dashboard hands them over.
// --page load-progress shows the "load" object of the fixture's status.
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "forms/calibration_progress_panel.h"
#include "forms/calibration_section.h"
#include "forms/load_progress_view.h"
#include "page_registry.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace {

// What the fixture chose for the section. A key it omits keeps the default here: {"model": "a"}
// alone gives a section that can adopt and measure but has no action for a single pick.
struct SectionMember {
  std::optional<std::string> model;
  std::optional<std::string> configuration;
  bool canAdopt = true;
  bool canMeasure = true;
  bool adoptPick = false;
};
// Carries the choice from the fixture member's reader to calibrationSection, whose parameters do
// not include it; the member therefore has to be applied before the page is made.
SectionMember sectionMember;

nlohmann::json pickJSON(const Calibration::Pick& pick) {
  nlohmann::json out = {{"amd_layers", pick.amdLayers},
                        {"decode_tps", pick.decodeTps},
                        {"mac_bytes", pick.macBytes},
                        {"amd_bytes", pick.amdBytes}};
  // An absent objective or value leaves its key out of the printed object instead of writing null.
  if (pick.objective) out["objective"] = *pick.objective;
  if (pick.objectiveValue) out["objective_value"] = *pick.objectiveValue;
  return out;
}

QWidget* calibrationSection(page_harness::StoreParts& store, kit::Ports& ports, const QString&) {
  std::optional<Calibration> shown;
  const store::DailyModel::CalibrationMap& results =
      sectionMember.configuration ? store.model.configCalibrations() : store.calibrations();
  // The configuration wins when both names are given, in step with the map chosen above: a model's
  // name must not be looked up among the configurations' results.
  const std::string name = sectionMember.configuration.value_or(sectionMember.model.value_or(""));
  // A name with no result is not an error; shown simply stays empty.
  if (const auto found = results.find(name); found != results.end()) shown = found->second;
  forms::CalibrationSection::Actions actions;
  actions.onAdopt = [](const std::string& key) { page_harness::printLine("ADOPT " + key); };
  actions.onMeasure = [] { page_harness::printLine("MEASURE"); };
  // Otherwise the action stays unset, so the section is handed nothing to call for a single pick.
  if (sectionMember.adoptPick)
    actions.onAdoptPick = [](const Calibration::Pick& pick) {
      page_harness::printLine("ADOPT-PICK " + pickJSON(pick).dump());
    };
  auto* section = new forms::CalibrationSection(shown, sectionMember.canAdopt, sectionMember.canMeasure,
                                                std::move(actions), ports);
  section->setMinimumWidth(520);
  return section;
}

QWidget* calibrationProgress(page_harness::StoreParts& store, kit::Ports&, const QString&) {
  auto* view = new forms::CalibrationProgressView(store.calibrationObservation(), store.gpus());
  view->setMinimumWidth(420);
  return view;
}

// The empty braces replace the default sample list, which holds one empty argument, with a list of
// none, so this page offers --all-pages no argument to render it with.
const page_harness::PageRegistration calibrationProgressPage{{
    QStringLiteral("calibration-progress"),
    calibrationProgress,
    {},
}};

const page_harness::PageRegistration calibrationSectionPage{{
    QStringLiteral("calibration-section"),
    calibrationSection,
    {},
}};

const page_harness::FixtureMemberRegistration calibrationMembers{{
    {"calibrationSection",
     [](const nlohmann::json& value, store::DailyModel&) {
       // Throws on every call, so the code after a call to it runs only for accepted input.
       auto fail = [&] {
         throw page_harness::UsageError(
             "fixture member calibrationSection: needs {\"model\" or \"configuration\", \"canAdopt\", "
             "\"canMeasure\", \"adoptPick\"}, not " +
             value.dump());
       };
       if (!value.is_object()) fail();
       // Filled apart from the shared state, so that a rejected value changes nothing there and
       // omitted keys return to their defaults.
       SectionMember member;
       for (const auto& [key, v] : value.items()) {
         if ((key == "model" || key == "configuration") && v.is_string()) {
           (key == "model" ? member.model : member.configuration) = v.get<std::string>();
         } else if (key == "canAdopt" && v.is_boolean()) {
           member.canAdopt = v.get<bool>();
         } else if (key == "canMeasure" && v.is_boolean()) {
           member.canMeasure = v.get<bool>();
         } else if (key == "adoptPick" && v.is_boolean()) {
           member.adoptPick = v.get<bool>();
         } else {
           // Reached for an unknown key as well as a wrong type: {"canAdopt": "yes"} fails like a
           // misspelt name does.
           fail();
         }
       }
       sectionMember = member;
     }},
}};

QWidget* loadProgress(page_harness::StoreParts& store, kit::Ports&, const QString&) {
  const auto& status = store.status();
  // Without a load there is nothing to build the view from, and this test also guards the
  // dereference below.
  if (!status || !status->load)
    throw page_harness::UsageError("load-progress: the fixture's status has no load");
  auto* view = new forms::LoadProgressView(*status->load);
  view->setMinimumWidth(420);
  return view;
}

const page_harness::PageRegistration loadProgressPage{{
    QStringLiteral("load-progress"),
    loadProgress,
    {},
}};

}  // namespace
