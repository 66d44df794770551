// The dashboard's flow diagram over the fixture's store. Its clicks print
// SELECT, EJECT, ADDNODE, FLIP and COLLAPSE; the collapse state starts from
// the user-defaults key "collapseUnusedGPUs" and follows the clicks.
#include <QMetaObject>
#include <QResizeEvent>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_inputs.h"
#include "dashboard/dashboard_view.h"
#include "dashboard/diagram_view.h"
#include "dashboard/gpu_page.h"
#include "kit/text.h"
#include "page_registry.h"
#include "store/daily_model.h"
#include "store/settings_model.h"
#include "store/status_state.h"

namespace {

bool fixtureEjectDisabled = false;

class DiagramPage : public QWidget {
 public:
  DiagramPage(page_harness::StoreParts& store, kit::Ports& ports) : store_(store), ports_(ports) {
    collapse_ = store.settings().value(QStringLiteral("collapseUnusedGPUs"), true).toBool();
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 20, 24, 16);
    layout_->addStretch();
    store_.onChanged(this, [this] { rebuildLater(); });
    rebuild();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Made again only for another visible height: the page growing with its content is not one.
    if (event->size().height() != event->oldSize().height() && window()->height() != builtHeight_)
      rebuildLater();
  }

 private:
  void rebuildLater() {
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
  }

  void rebuild() {
    const pages::DashboardInputs in = dashboard::readInputs(store_);
    pages::DiagramFacts facts;
    facts.devices = store_.gpuCollection();
    for (const auto& gpu : store_.gpus()) facts.connected.insert(gpu.device_id);
    facts.work = pages::workloads(in);
    facts.lanes = pages::lanes(in);
    facts.memory = pages::memory(in);
    if (auto preview = pages::editing(in); preview && preview->memory)
      facts.memory[preview->work.id] = *preview->memory;
    facts.ejectDisabled = fixtureEjectDisabled;
    // Made for the height the user sees, as the dashboard makes it for its scrolling column's: the
    // page's own height grows with what it holds when a scroll area hosts it.
    builtHeight_ = window()->height();
    facts.height = std::max(0, builtHeight_ - 48);
    facts.collapseUnused = collapse_;
    facts.flipped = flipped_;

    if (view_) {
      // Out of the layout at once, so the old view never holds room beside the new one.
      layout_->removeWidget(view_);
      view_->hide();
      view_->deleteLater();
    }
    auto* view = new dashboard::DiagramView(std::move(facts), dashboard::DiagramControls{true, true, true},
                                            ports_, this);
    const dashboard::DiagramActions* actions = view->actions();
    connect(actions, &dashboard::DiagramActions::workloadChosen, this,
            [](const pages::WorkloadId& id) { page_harness::printLine("SELECT " + id.token()); });
    connect(actions, &dashboard::DiagramActions::selectRequested, this,
            [](const std::string& id) { page_harness::printLine("SELECT " + id); });
    connect(
        actions, &dashboard::DiagramActions::ejectRequested, this,
        [](const pages::DashboardWorkload& work) { page_harness::printLine("EJECT " + work.id.token()); });
    connect(actions, &dashboard::DiagramActions::addNodeRequested, this,
            [] { page_harness::printLine("ADDNODE"); });
    connect(actions, &dashboard::DiagramActions::collapseToggleRequested, this, [this] {
      page_harness::printLine("COLLAPSE");
      collapse_ = !collapse_;
      flipped_.clear();
      rebuildLater();
    });
    connect(actions, &dashboard::DiagramActions::gpuToggleRequested, this, [this](const std::string& id) {
      page_harness::printLine("FLIP " + id);
      if (!flipped_.erase(id)) flipped_.insert(id);
      rebuildLater();
    });
    view_ = view;
    layout_->insertWidget(0, view_);
    view_->show();
  }

  page_harness::StoreParts& store_;
  kit::Ports& ports_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* view_ = nullptr;
  bool collapse_ = true;
  std::set<std::string> flipped_;
  int builtHeight_ = -1;
};

const page_harness::PageRegistration diagramPage{{
    QStringLiteral("diagram"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return new DiagramPage(store, ports);
    },
    {QString()},
    false,
    true,
}};

const page_harness::FixtureMemberRegistration diagramMembers{
    {"ejectDisabled", [](const nlohmann::json& value, store::DailyModel&) {
       if (!value.is_boolean())
         throw page_harness::UsageError("fixture member ejectDisabled: not a boolean: " + value.dump());
       fixtureEjectDisabled = value.get<bool>();
     }}};

}  // namespace

// The dashboard page and one GPU's page by themselves; the argument is the device id.
namespace {

const page_harness::PageRegistration dashboardPages{{
    QStringLiteral("dashboard"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return new dashboard::DashboardView(store, store, ports);
    },
}};

const page_harness::PageRegistration gpuPages{{
    QStringLiteral("gpu"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      return new dashboard::GPUPage(store, store, ports, kit::utf8(arg));
    },
    // The screenshots' fixtures all hold this card.
    {QStringLiteral("pci:1002:7551:03")},
}};

}  // namespace
