/*
 * Gathers the store's answers about one configuration into a single facts value, which the pages
 * functions turn into a label, an enabled state and a tooltip. The button keeps none of these
 * answers: refresh() reads them all again, and the constructor, which runs it once, subscribes to
 * nothing. Its owner therefore calls refresh() after a store change.
 */
#include "configurations/config_load_button.h"

#include <algorithm>

#include "kit/text.h"
#include "store/configs_state.h"
#include "store/configs_store.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace configurations {

pages::ConfigLoadFacts configLoadFacts(const store::ConfigsStore& store, const std::string& name) {
  pages::ConfigLoadFacts facts;
  // A configuration without a model gives the empty id, and the lookups by model below are asked
  // with that.
  const std::string model = store.configModel(name).value_or("");
  facts.saved = store.configs().configurations.count(name) > 0;
  facts.running = store.configRunning(name);
  facts.loading = store.isLoading(model);
  facts.refusal = store.configLoadRefusal(name);
  facts.plan = store.plan(name);
  facts.settings = store.configDraft(name);
  // Holds the store by reference, so the facts must not outlive it.
  facts.canLoadOwner = [&store](bool metal, const std::optional<NativeRuntimeTarget>& target) {
    return store.canLoadOwner(metal, target, std::nullopt);
  };
  // The runner is not published: read it again on every change.
  facts.metalOnly = store.cli() && store.cli()->metalOnly;
  if (const ModelRow* row = store.findRow(model)) facts.rowMetal = row->metal;
  // Any command or image action counts, not only one for this configuration.
  facts.busy = store.command().has_value() || store.imageAction().has_value();
  if (const auto error = store.planErrors().find(model); error != store.planErrors().end())
    facts.planError = error->second;
  return facts;
}

ConfigLoadButton::ConfigLoadButton(store::ConfigsStore& store, std::string name, QWidget* parent)
    : QPushButton(parent), store_(store), name_(std::move(name)) {
  setObjectName(QStringLiteral("load"));
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, [this] { store_.loadConfig(name_, false); });
  refresh();
}

void ConfigLoadButton::refresh() {
  const auto button = pages::configLoadButton(pages::configLoadConditions(configLoadFacts(store_, name_)));
  kit::setButtonText(this, kit::qs(button.label));
  setEnabled(button.enabled);
  kit::setPlainTooltip(this, kit::qs(button.tooltip));
}

}  // namespace configurations
