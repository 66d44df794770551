/*
 * Shows the action buttons of one model and turns each click into a store call. A store change
 * runs refresh(), which gathers the inputs with modelActionInputs(), lets pages::modelActions()
 * choose the buttons and rebuilds the widgets only if a label or prominence differs. Clicks go by
 * index through shown_, so that list has to stay in step with buttons_.
 */
#include "models/model_actions.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "kit/form_kit.h"
#include "kit/text.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/status_state.h"

namespace models {

// Row, plan and draft are left at their defaults when the store has none for the id. The status
// pointer and both callbacks refer to the store itself, so the result must not outlive it.
pages::ModelActionInputs modelActionInputs(const store::ModelsStore& store, const std::string& id) {
  pages::ModelActionInputs in;
  in.id = id;
  if (auto row = store.row(id)) in.row = *row;
  if (auto it = store.plans().find(id); it != store.plans().end()) in.plan = it->second;
  if (auto it = store.drafts().find(id); it != store.drafts().end()) in.draft = it->second;
  in.running = store.isRunning(id);
  in.busy = store.command().has_value();
  in.status = &store.status();
  in.canStop = store.canStop();
  in.canDeferEject = store.canDeferEject();
  in.calibrationRefusal = [&store](const PlacementPlan& plan, const ModelSettings& settings) {
    return store.calibrationRefusal(plan, settings);
  };
  in.canLoadOwner = [&store](bool metal, const std::optional<NativeRuntimeTarget>& target,
                             const std::optional<std::string>& reloading) {
    return store.canLoadOwner(metal, target, reloading);
  };
  return in;
}

namespace {

// The object name depends on the position too: saveAndLoad is "save" at order 0 and "load" at
// order 1.
QString modelActionName(pages::ModelActionCall call, std::size_t order) {
  switch (call) {
    case pages::ModelActionCall::save:
      return QStringLiteral("save");
    case pages::ModelActionCall::eject:
      return QStringLiteral("eject");
    case pages::ModelActionCall::load:
      return QStringLiteral("load");
    case pages::ModelActionCall::saveAndLoad:
      // The second button of a stopped model's row is its load button whichever call it makes.
      return order == 0 ? QStringLiteral("save") : QStringLiteral("load");
  }
  return {};
}

}  // namespace

ModelActionRow::ModelActionRow(store::ModelsStore& store, std::string id, QWidget* parent)
    : QWidget(parent), store_(store), id_(std::move(id)), line_(new QHBoxLayout(this)) {
  line_->setContentsMargins(0, 0, 0, 0);
  setObjectName(QStringLiteral("model-actions"));
  store_.onChanged(this, [this](store::Changes) { refresh(); });
  refresh();
}

void ModelActionRow::refresh() {
  // A row that left the model list offers nothing until the page is replaced.
  if (!store_.row(id_)) {
    for (QPushButton* button : buttons_) delete button;
    buttons_.clear();
    shown_.clear();
    built_ = false;
    return;
  }
  const pages::ModelActions actions = pages::modelActions(modelActionInputs(store_, id_));
  // Only what a rebuild would change is compared. The enabled state is left out because it is set
  // on every button below, and the call because clicks look it up in shown_.
  bool sameButtons = built_ && actions.buttons.size() == shown_.size();
  for (std::size_t i = 0; sameButtons && i < shown_.size(); ++i)
    sameButtons =
        shown_[i].label == actions.buttons[i].label && shown_[i].prominent == actions.buttons[i].prominent;
  if (!sameButtons) {
    for (QPushButton* button : buttons_) delete button;
    buttons_.clear();
    for (std::size_t i = 0; i < actions.buttons.size(); ++i) {
      const auto& shape = actions.buttons[i];
      auto* button = new QPushButton(this);
      kit::setButtonText(button, kit::qs(shape.label));
      button->setObjectName(modelActionName(shape.call, i));
      if (shape.prominent) kit::form::makeProminent(button);
      connect(button, &QPushButton::clicked, this, [this, i] {
        // Looked up at the click rather than captured: a refresh can keep this button, with the
        // same label, while its call changes.
        if (i < shown_.size()) act(shown_[i].call);
      });
      line_->addWidget(button, 0, Qt::AlignVCenter);
      buttons_.push_back(button);
    }
    built_ = true;
  }
  // Both lists have the same length here, either found equal above or just rebuilt from
  // actions.buttons.
  for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setEnabled(actions.buttons[i].enabled);
  shown_ = actions.buttons;
}

void ModelActionRow::act(pages::ModelActionCall call) {
  switch (call) {
    case pages::ModelActionCall::save:
      store_.save(id_, false);
      return;
    case pages::ModelActionCall::saveAndLoad:
      store_.save(id_, true);
      return;
    case pages::ModelActionCall::load:
      store_.load(id_);
      return;
    case pages::ModelActionCall::eject:
      store_.eject(id_);
      return;
  }
}

}  // namespace models
