/*
 * Shows one GPU as two scrolling columns: its state on the left, and on the right a form that
 * makes a configuration for it. A change in the store queues a rebuild, which gathers fresh facts,
 * skips a column whose facts are the same and otherwise updates its widgets in place. New texts go
 * in at once, but rows and sections come or go only while the user holds nothing; what had to wait
 * is tried again when the hold ends. A language change makes the right form anew at once and the
 * left column in a later rebuild.
 */
#include "dashboard/gpu_page.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "dashboard/queued_rebuild.h"
#include "forms/status_sections_view.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "kit/user_hold.h"
#include "l10n/localized.h"
#include "pages/gpu_page.h"
#include "placement/placement_plan.h"
#include "records/texts.h"
#include "settings/node_section.h"
#include "status/digit_grouping.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store/status_store.h"
#include "unicode/shown_names.h"

namespace dashboard {

namespace {

using kit::form::RoleLabel;
using kit::form::Section;

// Wrapping lets a long text grow downwards, as the columns have no horizontal scrolling. Without a
// parent the label must be handed to a section or layout, as the callers here do.
RoleLabel* roleText(const QString& text, kit::ColourRole role, kit::FontRole font,
                    QWidget* parent = nullptr) {
  auto* label = new RoleLabel(role, font, parent);
  label->setPlain(text);
  label->setWordWrap(true);
  return label;
}

// A row of a flexible space and one trailing control.
QWidget* trailingRow(QWidget* control) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  // Adding the control to the row's layout makes the row its parent, so the control is deleted
  // with the row.
  layout->addWidget(control);
  return row;
}

// The form inside takes the width of the view, and with the horizontal bar off, whatever is wider
// is cut off. Long texts in a column therefore have to wrap or be elided.
QScrollArea* formScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return scroll;
}

}  // namespace

// The right form is made here directly, the left column by the closing rebuild(). hold_ must exist
// before that call, which asks it whether the user holds anything.
GPUPage::GPUPage(store::StatusStore& store, store::SettingsStore& settings, kit::Ports& ports,
                 const std::string& deviceId, QWidget* parent)
    : QWidget(parent), store_(store), settings_(settings), ports_(ports), deviceId_(deviceId) {
  setObjectName(kit::qs("GPUPage:" + deviceId));
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  left_ = formScroll(this);
  right_ = formScroll(this);
  left_->setObjectName(QStringLiteral("gpuStateForm"));
  right_->setObjectName(QStringLiteral("gpuCreateForm"));
  row->addWidget(left_, 1, Qt::AlignTop);
  row->addWidget(right_, 1, Qt::AlignTop);
  // An aligned item is kept at its size hint; clearing the alignment lets both scroll areas fill
  // the full height of the page.
  row->setAlignment(left_, {});
  row->setAlignment(right_, {});
  hold_ = new kit::UserHold(this);
  right_->setWidget(rightForm());
  // A store value newly read by stateFacts() or createFacts() needs its property in this list too,
  // or the page keeps showing the old value until some other change comes.
  store_.onChanged(this, [this](store::Changes changes) {
    using P = store::Property;
    // The page reads the device lists, the status, the configurations, the models and the command.
    if (changes.any({P::gpus, P::nodeStates, P::status, P::statusError, P::configs, P::rows, P::command}))
      rebuildLater();
  });
  rebuild();
}

void GPUPage::rebuildLater() {
  runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

// The right form is replaced at once, while the left column only gets relabel_ set and waits for a
// rebuild that finds nothing held. The model chosen before survives, as it is kept in target_ and
// not in the picker.
void GPUPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    relabel_ = true;
    const int scrolled = right_->verticalScrollBar()->value();
    // takeWidget() hands the old form over to the caller, so it is deleted here. picker_, make_
    // and networkNote_ dangle until rightForm() sets them again on the next line.
    delete right_->takeWidget();
    right_->setWidget(rightForm());
    right_->verticalScrollBar()->setValue(scrolled);
    rebuildLater();
  }
}

// May run at any time and as often as asked, since equal facts end it early. The hold is read once
// into free, so that all sections of one pass decide by the same answer.
void GPUPage::rebuild() {
  // The column that makes a configuration keeps its widgets: an open model list stays open.
  updateCreate();
  auto facts = stateFacts();
  // Equal facts are not enough to stop: structureWaits_ means that rows of these same facts are
  // still missing on screen, and relabel_ that the texts are in the old language.
  if (facts == shownState_ && !structureWaits_ && !relabel_) return;
  const bool free = !hold_->held();
  if (!stateColumn_ || relabel_) {
    // Made anew in the new language, but not under a press or a popup of its own.
    if (!free) return hold_->whenFree([this] { rebuild(); });
    relabel_ = false;
    buildState();
  }
  // The state column keeps its widgets: focus, a selected text and a press stay where they are.
  structureWaits_ = !updateState(facts, free);
  // Stored even when some rows had to wait, as the texts are already up to date. structureWaits_
  // alone then keeps the next rebuild from stopping early.
  shownState_ = std::move(facts);
  if (structureWaits_) hold_->whenFree([this] { rebuild(); });
}

namespace {

// The page's device as the store knows it now, or as the configurations remember it.
GPUDevice shownDevice(const store::StatusStore& store, const std::string& id) {
  // The connected GPUs are appended to a copy of the collection, so a GPU in both lists is in
  // known twice, its collection entry first.
  std::vector<GPUDevice> known = store.gpuCollection();
  const auto& connected = store.gpus();
  known.insert(known.end(), connected.begin(), connected.end());
  return pages::shownGPU(id, known, store.configs());
}

}  // namespace

// Takes a snapshot by value of all that the left column shows. rebuild() compares it as a whole,
// so a value shown there but left out of these facts would not be refreshed when it alone changes.
pages::GPUStateFacts GPUPage::stateFacts() const {
  pages::GPUStateFacts facts;
  facts.device = shownDevice(store_, deviceId_);
  facts.connected = store_.isConnected(deviceId_);
  facts.status = store_.status();
  facts.statusError = store_.statusError();
  facts.statusTitle = store_.radeonStatusTitle();
  if (facts.device.node)
    for (const auto& node : store_.nodeStates())
      if (node.name == *facts.device.node) {
        facts.node = node;
        break;
      }
  facts.configurations = pages::configurationsUsing(facts.device, store_.configs(), store_.gpus());
  // Without a row for the loaded model, loadedTitle stays empty and updateLoaded() shows the
  // model's id in its place.
  if (const auto& status = store_.status(); status && status->loadedConfiguration)
    for (const auto& row : store_.rows())
      if (row.id == status->loadedConfiguration->model) {
        facts.loadedTitle = row.title;
        break;
      }
  facts.loadedName = store_.loadedConfigName();
  facts.commandRunning = store_.command().has_value();
  return facts;
}

// The counterpart of stateFacts() for the right form. Registered models marked as metal are left
// out, so the picker does not offer them.
pages::GPUCreateFacts GPUPage::createFacts() const {
  pages::GPUCreateFacts facts;
  const GPUDevice device = shownDevice(store_, deviceId_);
  for (const auto& row : store_.registered())
    if (!row.metal) facts.models.push_back(row.id);
  facts.connected = store_.isConnected(deviceId_);
  facts.network = pages::isNetworkGPU(device);
  facts.support = device.support;
  return facts;
}

// Makes the column's widgets with empty texts; updateState() must follow to fill them. It deletes
// the old column with all its widgets, so rebuild() calls it only when nothing is held.
void GPUPage::buildState() {
  const int scrolled = left_->verticalScrollBar()->value();
  // These members describe widgets of the old column, which is deleted further down. Emptied, they
  // make the update methods add the rows again, and the cleared iconSymbol_ makes the new icon
  // label get its pixmap.
  node_ = nullptr;
  loadedLines_.clear();
  loadedValues_.clear();
  configRows_.clear();
  iconSymbol_.clear();

  // Header.
  auto* header = new Section(QString());
  auto* headerColumn = new QWidget;
  auto* headerLines = new QVBoxLayout(headerColumn);
  headerLines->setContentsMargins(0, 0, 0, 0);
  headerLines->setSpacing(3);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  icon_ = new QLabel;
  name_ = new kit::ElidedLabel;
  name_->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  name_->setObjectName(QStringLiteral("gpuName"));
  titleRow->addWidget(icon_);
  titleRow->addWidget(name_, 1);
  headerLines->addLayout(titleRow);
  connection_ = roleText(QString(), kit::ColourRole::secondary, kit::FontRole::body);
  headerLines->addWidget(connection_);
  caption_ = roleText(QString(), kit::ColourRole::secondary, kit::FontRole::caption);
  caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  headerLines->addWidget(caption_);
  header->addRow(headerColumn);

  // What is loaded on this GPU; its rows come with the facts. The title reads the same in every
  // language.
  loaded_ = new Section(kit::L("Load した構成"));

  // Saved configurations on this GPU, after the line shown when there are none.
  using_ = new Section(kit::L("この GPU を使う構成"));
  noConfiguration_ = roleText(kit::L("まだありません"), kit::ColourRole::secondary, kit::FontRole::body);
  using_->addRow(noConfiguration_);

  // The status's details, for the external GPU it describes.
  details_ = new Section(kit::L("詳細"));
  statusView_ = new forms::StatusSectionsView({});
  details_->addRow(statusView_);
  doctor_ = new QPushButton(QStringLiteral("Doctor"));
  doctor_->setObjectName(QStringLiteral("doctor"));
  kit::setPlainTooltip(doctor_, kit::L("この GPU と LLM の状態を診断します"));
  connect(doctor_, &QPushButton::clicked, this, [this] { store_.runSequence({{"doctor"}}, std::nullopt); });
  details_->addRow(trailingRow(doctor_));

  // The node's section goes between the header and the loaded configuration when there is one.
  stateColumn_ = kit::form::formColumn({header, loaded_, using_, details_});
  // On the first call there is no widget to take, and deleting the null pointer does nothing.
  delete left_->takeWidget();
  left_->setWidget(stateColumn_);
  left_->verticalScrollBar()->setValue(scrolled);
}

// Returns false when a section still has rows to add, remove or move but the user holds something;
// rebuild() then tries again. The header has a fixed set of widgets, so its texts change even
// under a hold.
bool GPUPage::updateState(const pages::GPUStateFacts& facts, bool free) {
  const GPUDevice& device = facts.device;
  // Header.
  if (const QString symbol = kit::qs(device.symbol()); symbol != iconSymbol_) {
    iconSymbol_ = symbol;
    icon_->setPixmap(
        kit::symbolPixmap(symbol, kit::colour(kit::ColourRole::primary, this), 20, devicePixelRatioF()));
    kit::setDumpProperties(icon_, symbol, QStringLiteral("primary"));
  }
  name_->setFullText(kit::qs(pages::gpuTitle(device)));
  if (facts.connected) {
    std::string line = l10n::L("接続中 · ") + l10n::L(device.memory_kind);
    if (device.memory_bytes) line += " " + PlacementPlan::gib(*device.memory_bytes);
    connection_->setRole(kit::ColourRole::secondary);
    connection_->setPlain(kit::qs(line));
  } else {
    connection_->setRole(kit::ColourRole::warning);
    connection_->setPlain(kit::L("未接続（覚えている構成があります）"));
  }
  caption_->setPlain(kit::qs(pages::gpuCaption(device)));

  bool done = updateNode(facts, free);
  // The call stands before "&& done" on purpose: the other way round, one section that has to wait
  // would keep the sections after it from being updated.
  done = updateLoaded(facts, free) && done;
  done = updateConfigurations(facts, free) && done;
  return updateDetails(facts, free) && done;
}

// Four cases: the same node takes its new state in place, no node before or now needs nothing, and
// a node that came, went or has another name changes the column, which waits for a free moment.
bool GPUPage::updateNode(const pages::GPUStateFacts& facts, bool free) {
  // One section while the GPU's node stays the same; it takes the node's new state.
  if (node_ && facts.node && node_->nodeName() == facts.node->name) {
    node_->setNode(*facts.node);
    return true;
  }
  if (!node_ && !facts.node) return true;
  if (!free) return false;
  delete node_;
  node_ = nullptr;
  if (facts.node) {
    node_ = new settings::NodeSection(settings_, ports_, *facts.node);
    // Index 0 is the header, so 1 puts the node right below it and above the loaded configuration.
    // The cast relies on formColumn() giving the column a vertical box layout.
    static_cast<QVBoxLayout*>(stateColumn_->layout())->insertWidget(1, node_);
    // Among the column's children in the order shown, as a walk over the widgets reads them.
    node_->stackUnder(loaded_);
    if (stateColumn_->isVisible()) node_->show();
  }
  return true;
}

// First lists the wanted rows as plain data, then compares them with the rows on screen. Only when
// their number, order, kind, label or font differ are the widgets made again; otherwise each one
// just takes its new value.
bool GPUPage::updateLoaded(const pages::GPUStateFacts& facts, bool free) {
  using Kind = LoadedLine::Kind;
  std::vector<LoadedLine> lines;
  const auto& status = facts.status;
  const auto* loaded = status && status->loadedConfiguration ? &*status->loadedConfiguration : nullptr;
  const bool loadedHere = status && !facts.statusError && loaded &&
                          std::any_of(loaded->gpus.begin(), loaded->gpus.end(),
                                      [&](const ConfigGPU& gpu) { return gpu.device_id == deviceId_; });
  if (loadedHere) {
    lines.push_back({Kind::selectable, kit::L("構成"), int(kit::FontRole::headline),
                     kit::qs(facts.loadedName.value_or(loaded->name))});
    lines.push_back({Kind::labelled, kit::L("モデル"), 0,
                     kit::qs(facts.loadedTitle.value_or(unicode::shownAsHeld(loaded->model)))});
    lines.push_back({Kind::labelled, kit::L("状態"), 0, kit::qs(facts.statusTitle)});
    for (const auto& gpu : loaded->gpus) {
      // The rows cover each GPU of the loaded configuration, not just this page's. A GPU the
      // placement gives 20 layers shows the layer text with 20; one without an assignment shows
      // its backend.
      std::string value = gpu.backend;
      if (loaded->gpu_placement)
        for (const auto& assignment : loaded->gpu_placement->devices)
          if (assignment.device_id == gpu.device_id) {
            value = l10n::L("%@ 層", records::decimal(assignment.layers));
            break;
          }
      lines.push_back({Kind::labelled, kit::qs(unicode::shownAsHeld(gpu.name)), 0, kit::qs(value)});
    }
    if (loaded->context_tokens)
      lines.push_back({Kind::labelled, QStringLiteral("Context"), 0,
                       kit::qs(digit_grouping::grouped(*loaded->context_tokens))});
    if (status->api)
      lines.push_back(
          {Kind::selectable, QStringLiteral("API"), int(kit::FontRole::body), kit::qs(*status->api)});
  } else if (status && status->model && pages::isStatusGPU(status, deviceId_)) {
    // Reached for the status's GPU when the loaded configuration cannot be shown: either reading
    // the status failed, and the error is the note, or no loaded configuration naming this GPU is
    // known.
    const QString note =
        facts.statusError ? kit::qs(*facts.statusError) : kit::L("構成名の記録を取得できていません");
    lines.push_back({Kind::note, QString(), 0, note});
    lines.push_back({Kind::labelled, kit::L("モデル"), 0, kit::qs(*status->model)});
  }

  // The value is left out of the comparison: a layer count going from 20 to 24 keeps its row and
  // any text selected elsewhere, while one more GPU makes another set of rows.
  const auto sameRow = [](const LoadedLine& a, const LoadedLine& b) {
    return a.kind == b.kind && a.label == b.label && a.font == b.font;
  };
  const bool sameRows =
      std::equal(lines.begin(), lines.end(), loadedLines_.begin(), loadedLines_.end(), sameRow);
  if (!sameRows) {
    // Another set of rows: only this section's rows are made again, and not under a press.
    if (!free) return false;
    loaded_->clearRows();
    // loadedValues_ holds one widget for each line, in the same order, so it is emptied and
    // refilled together with the rows.
    loadedValues_.clear();
    for (const auto& line : lines) {
      QWidget* row = nullptr;
      switch (line.kind) {
        case Kind::selectable: {
          // A configuration's name or an address, of any length: wrapped over a few lines, then cut with "…".
          auto* text = new kit::LinesLabel(line.value, 3);
          text->setFont(kit::font(kit::FontRole(line.font)));
          text->setTextInteractionFlags(Qt::TextSelectableByMouse);
          row = new kit::LeadingLabeledContent(line.label, text);
          loadedValues_.push_back(text);
          break;
        }
        case Kind::labelled:
          row = new kit::LeadingLabeledContent(line.label, line.value);
          loadedValues_.push_back(row);
          break;
        case Kind::note:
          row = roleText(line.value, kit::ColourRole::secondary, kit::FontRole::body);
          loadedValues_.push_back(row);
          break;
      }
      loaded_->addRow(row);
      // Shown with this change when the section is on screen already, not a turn later.
      if (loaded_->isVisible()) row->show();
    }
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      // The casts below hold because sameRow has compared the kinds, and each kind stores one
      // widget type: the inner LinesLabel for selectable, the whole row for labelled and note.
      QWidget* value = loadedValues_[i];
      switch (lines[i].kind) {
        case Kind::selectable:
          static_cast<kit::LinesLabel*>(value)->setFullText(lines[i].value);
          break;
        case Kind::labelled:
          static_cast<kit::LeadingLabeledContent*>(value)->setText(lines[i].value);
          break;
        case Kind::note:
          static_cast<RoleLabel*>(value)->setPlain(lines[i].value);
          break;
      }
    }
  }
  // Not reached when the rows had to wait, so loadedLines_ keeps describing the rows that are
  // really on screen.
  loadedLines_ = std::move(lines);
  loaded_->setVisible(!loadedLines_.empty());
  return true;
}

// Names are compared in order, so a mere change of order counts as a difference too. Under a hold
// the rows stay as they are, but their model names are still updated.
bool GPUPage::updateConfigurations(const pages::GPUStateFacts& facts, bool free) {
  const auto& configurations = facts.configurations;
  const bool sameNames =
      std::equal(configurations.begin(), configurations.end(), configRows_.begin(), configRows_.end(),
                 [](const Configuration& configuration, const ConfigRow& row) {
                   return configuration.name == row.name;
                 });
  if (!sameNames && free) {
    // Rows by name: those that went are removed, those that came made, those that moved moved.
    for (auto it = configRows_.begin(); it != configRows_.end();) {
      const bool kept =
          std::any_of(configurations.begin(), configurations.end(),
                      [&](const Configuration& configuration) { return configuration.name == it->name; });
      if (kept) {
        ++it;
        continue;
      }
      using_->takeRow(it->button);
      delete it->button;
      it = configRows_.erase(it);
    }
    // After round i, the first i + 1 rows match the configurations. With rows a, b, c and
    // configurations c, a, d: b is already gone, c moves before a, a is in place, and d is made at
    // the end.
    for (size_t i = 0; i < configurations.size(); ++i) {
      const std::string& name = configurations[i].name;
      // Worked out anew in each round, as an insertion in an earlier one may have made old
      // iterators invalid.
      const auto at = configRows_.begin() + std::ptrdiff_t(i);
      const auto found =
          std::find_if(at, configRows_.end(), [&](const ConfigRow& row) { return row.name == name; });
      // The line shown when there are none stays first.
      const int position = 1 + int(i);
      if (found == configRows_.end()) {
        auto* button = new QPushButton;
        button->setFlat(true);
        button->setObjectName(kit::qs("config:" + name));
        button->setAccessibleName(kit::qs(unicode::shownAsHeld(name)));
        auto* line = new QHBoxLayout(button);
        line->setContentsMargins(0, 2, 0, 2);
        // Both names are the user's, of any length: each is cut to its share of the row with "…", in
        // the middle, where names that differ at their end still tell apart.
        auto* nameLabel = new kit::ElidedLabel(kit::qs(unicode::shownAsHeld(name)));
        nameLabel->setElideMode(Qt::ElideMiddle);
        line->addWidget(nameLabel, 2);
        auto* modelLabel = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary);
        modelLabel->setElideMode(Qt::ElideMiddle);
        modelLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(modelLabel, 1);
        // A QPushButton takes its size from its own text, empty here, and not from the layout
        // inside it, so the height is set by hand. The layout's margins use 4 of the 6 extra
        // pixels.
        button->setMinimumHeight(nameLabel->sizeHint().height() + 6);
        // Captured by value: the row lives only as long as its name is listed, so the selection
        // stays right however often the row moves.
        const pages::Selection selection = pages::Selection::config(name);
        connect(button, &QPushButton::clicked, this, [this, selection] { store_.setSelection(selection); });
        configRows_.insert(at, {name, button, nameLabel, modelLabel});
        using_->insertRow(position, button);
        // At once, not on the next turn: a row made while the page is on screen is drawn with this change.
        if (using_->isVisible()) button->show();
      } else if (found != at) {
        // The section and configRows_ must keep the same order. The rotation puts the found row at
        // its place and moves those in between back by one, just as the insertion does in the
        // section.
        using_->takeRow(found->button);
        using_->insertRow(position, found->button);
        std::rotate(at, found, found + 1);
      }
    }
  }
  // A configuration whose model changed shows the new one on its row.
  for (auto& row : configRows_)
    for (const auto& configuration : configurations)
      if (configuration.name == row.name) {
        row.model->setFullText(kit::qs(unicode::shownAsHeld(configuration.model)));
        break;
      }
  // Goes by the rows on screen and not by the facts, so the line does not appear beside rows that
  // are still waiting to be removed.
  noConfiguration_->setVisible(configRows_.empty());
  return sameNames || free;
}

// The button's state changes even under a hold. The rest waits if the section has to appear or go,
// which is when isHidden() equals statusGPU, or if the rows would take another shape.
bool GPUPage::updateDetails(const pages::GPUStateFacts& facts, bool free) {
  const bool statusGPU = pages::isStatusGPU(facts.status, deviceId_);
  std::vector<DailyStatus::Section> shown;
  if (statusGPU) {
    // Sections are left out by their title in the current language, so these texts must stay the
    // same as the titles the status uses.
    const std::set<std::string> left_out{l10n::L("モデル"), l10n::L("セッション"),
                                         l10n::L("直近のリクエスト")};
    for (const auto& section : facts.status->sections)
      if (!left_out.count(section.title)) shown.push_back(section);
  }
  doctor_->setEnabled(!facts.commandRunning);
  // The section and its rows come or go only when the user holds nothing on the page.
  if (!free && (details_->isHidden() == statusGPU || !statusView_->sameShape(shown))) return false;
  statusView_->setSections(shown);
  details_->setVisible(statusGPU);
  return true;
}

// Makes a new form on each call and points picker_, make_ and networkNote_ at its widgets; the
// caller gives it to the scroll area, which then owns it.
QWidget* GPUPage::rightForm() {
  auto* section = new Section(kit::L("この GPU で構成を作る"));
  picker_ = new QComboBox;
  picker_->setObjectName(QStringLiteral("modelPicker"));
  // A model's id can be very long: the closed picker takes the row's width, not the longest id's.
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  picker_->setMinimumContentsLength(12);
  picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // An empty text means that nothing is selected, which must not wipe out the model chosen before.
  connect(picker_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!text.isEmpty()) target_ = kit::utf8(text);
  });
  section->addRow(new kit::LeadingLabeledContent(kit::L("モデル"), picker_));

  make_ = new QPushButton;
  make_->setObjectName(QStringLiteral("makeConfig"));
  kit::setButtonText(make_, kit::L("構成を作る"));
  connect(make_, &QPushButton::clicked, this, [this] {
    // While nothing has been picked, target_ is empty and the first model is used, the one
    // updateCreate() then shows in the picker. With no models either, the click does nothing.
    const auto& models = shownCreate_.models;
    const std::optional<std::string> model = target_          ? target_
                                             : models.empty() ? std::nullopt
                                                              : std::optional(models.front());
    if (model) store_.newConfig(*model, shownDevice(store_, deviceId_));
  });
  section->addRow(trailingRow(make_));
  networkNote_ = roleText(QString(), kit::ColourRole::secondary, kit::FontRole::caption);
  section->addRow(networkNote_);
  section->addRow(roleText(
      kit::L("この GPU に全層を割り当てて始めます。名前の初期値はモデル名で、保存したときに残ります。"),
      kit::ColourRole::secondary, kit::FontRole::caption));
  shownCreate_ = {};
  picker_->clear();
  // Forced, as the new widgets are still empty even when the facts have not changed. The three
  // members it fills must be set by now.
  updateCreate(true);
  return kit::form::formColumn({section});
}

void GPUPage::updateCreate(bool force) {
  auto facts = createFacts();
  if (!force && facts == shownCreate_) return;
  if (force || facts.models != shownCreate_.models) {
    // Items change in place: an open list stays open, and the chosen model stays chosen while it is offered.
    const QSignalBlocker quiet(picker_);
    QStringList wanted;
    for (const auto& id : facts.models) wanted << kit::qs(id);
    // Places 0 to i - 1 already match. From a, b, c to b, c, d: b is pulled to the front, c
    // follows it, d is inserted, and the leftover a is removed from the end.
    int i = 0;
    for (; i < wanted.size(); ++i) {
      if (i < picker_->count() && picker_->itemText(i) == wanted[i]) continue;
      const int found = picker_->findText(wanted[i]);
      if (found > i) picker_->removeItem(found);
      picker_->insertItem(i, wanted[i]);
    }
    while (picker_->count() > i) picker_->removeItem(picker_->count() - 1);
    // findText() gives -1 for a model no longer offered, which max turns into the first item.
    // target_ is kept, so the model is selected again if it comes back.
    picker_->setCurrentIndex(target_ ? std::max(0, picker_->findText(kit::qs(*target_))) : 0);
  }
  // The click handler itself checks only for a model, so this is where a GPU that is not
  // connected, or a network one, is kept from starting a configuration.
  make_->setEnabled(facts.connected && !facts.models.empty() && !facts.network);
  networkNote_->setPlain(
      facts.network ? kit::qs(facts.support + " · " + l10n::L("ネットワークの GPU はまだ配置に使えません。"))
                    : QString());
  networkNote_->setVisible(facts.network);
  // Comes last, since the comparison of the models above needs the facts shown before.
  shownCreate_ = std::move(facts);
}

}  // namespace dashboard
