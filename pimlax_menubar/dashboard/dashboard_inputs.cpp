/*
 * Gathers what the dashboard's figures are worked out from into one value. Plain fields are
 * assigned from the store during the call, while the queries go back to it each time they are
 * invoked. A query called after a later change can therefore answer from newer state than the
 * fields beside it.
 */
#include "dashboard/dashboard_inputs.h"

#include "store/configs_state.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store/status_store.h"

namespace dashboard {

pages::DashboardInputs readInputs(const store::StatusStore& store) {
  pages::DashboardInputs in;
  in.status = store.status();
  in.loadedName = store.loadedConfigName();
  in.gpus = store.gpus();
  in.gpuCollection = store.gpuCollection();
  in.plans = store.plans();
  in.drafts = store.drafts();
  in.image = store.image();
  // Only whether an action is present goes on, not which one.
  in.imageAction = store.imageAction().has_value();
  in.metalModel = store.metalModel();
  in.metalState = store.metalState();
  in.metalAPI = store.metalAPI();
  in.comfyEnabled = store.comfyEnabled();
  in.comfy = store.comfy();
  in.nodeStates = store.nodeStates();
  in.selection = store.selection();
  in.statusError = store.statusError();
  in.serviceError = store.serviceError();
  in.gpuError = store.gpuError();
  in.ejectDeferred = store.ejectDeferred();
  in.ejectRefusal = store.ejectRefusal();
  in.output = store.output();
  in.folders = store.folders();
  // Without a value from `cli()` this is false, as for one that is not `metalOnly`; testing it
  // first keeps an empty value from being dereferenced.
  in.metalOnlyRunner = store.cli() && store.cli()->metalOnly;
  in.nativeRuntime = store.nativeRuntime().has_value();
  in.statusGeneration = store.statusGeneration();
  in.observationGeneration = store.observationGeneration();

  // Each lambda keeps its own copy of this pointer, so the queries still work after this function
  // returns.
  const store::StatusStore* s = &store;
  in.row = [s](const std::optional<std::string>& id) { return s->row(id); };
  in.selectedConfig = [s] { return s->selectedConfig(); };
  in.configModel = [s](const std::string& name) { return s->configModel(name); };
  in.isComfy = [s](const std::string& name) { return s->isComfy(name); };
  in.isRunning = [s](const std::string& model) { return s->isRunning(model); };
  in.isLoading = [s](const std::string& model) { return s->isLoading(model); };
  in.configChanged = [s](const std::string& name) { return s->configChanged(name); };
  in.plan = [s](const std::string& name) { return s->plan(name); };
  in.configDraft = [s](const std::string& name) { return s->configDraft(name); };
  in.radeonOwnedByImage = [s] { return s->radeonOwnedByImage(); };
  return in;
}

}  // namespace dashboard
