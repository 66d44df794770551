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

#include "dashboard/queued_rebuild.h"
#include "forms/status_sections_view.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/image_form.h"
#include "kit/text.h"
#include "kit/user_hold.h"
#include "l10n/localized.h"
#include "pages/gpu_page.h"
#include "placement/placement_plan.h"
#include "records/texts.h"
#include "settings/node_section.h"
#include "status/digit_grouping.h"
#include "store/daily_model.h"

namespace dashboard {

namespace {

using kit::form::GroupedSection;
using kit::form::RoleLabel;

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
  layout->addWidget(control);
  return row;
}

QWidget* selectableRow(const QString& label, const QString& value, kit::FontRole font = kit::FontRole::body) {
  // A configuration's name or an address, of any length: wrapped over a few lines, then cut with "…".
  auto* text = new kit::LinesLabel(value, 3);
  text->setFont(kit::font(font));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return new kit::LeadingLabeledContent(label, text);
}

QScrollArea* formScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return scroll;
}

}  // namespace

GPUPage::GPUPage(DailyModel& store, kit::Ports& ports, const std::string& deviceId, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), deviceId_(deviceId) {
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
  row->setAlignment(left_, {});
  row->setAlignment(right_, {});
  hold_ = new kit::UserHold(this);
  right_->setWidget(rightForm());
  connect(&store_, &DailyModel::changed, this, [this](DailyModel::Changes changes) {
    using P = DailyModel::Property;
    // The page reads the device lists, the status, the configurations, the models and the command.
    if (changes.any({P::gpus, P::nodeStates, P::status, P::statusError, P::configs, P::rows, P::command}))
      rebuildLater();
  });
  rebuild();
}

void GPUPage::rebuildLater() {
  runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

void GPUPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    shownState_.reset();
    const int scrolled = right_->verticalScrollBar()->value();
    delete right_->takeWidget();
    right_->setWidget(rightForm());
    right_->verticalScrollBar()->setValue(scrolled);
    rebuildLater();
  }
}

void GPUPage::rebuild() {
  // The column that makes a configuration keeps its widgets: an open model list stays open.
  updateCreate();
  auto facts = stateFacts();
  if (facts == shownState_) return;
  // The state column is drawn anew, but not under a press or a popup of its own.
  if (hold_->held()) return hold_->whenFree([this] { rebuild(); });
  shownState_ = std::move(facts);
  const int scrolled = left_->verticalScrollBar()->value();
  delete left_->takeWidget();
  left_->setWidget(leftForm());
  left_->verticalScrollBar()->setValue(scrolled);
}

namespace {

// The page's device as the store knows it now; only its id when it knows it no more.
GPUDevice shownDevice(const DailyModel& store, const std::string& id) {
  for (const auto& device : store.gpuCollection())
    if (device.device_id == id) return device;
  for (const auto& device : store.gpus())
    if (device.device_id == id) return device;
  GPUDevice unknown;
  unknown.device_id = id;
  return unknown;
}

}  // namespace

pages::GPUStateFacts GPUPage::stateFacts() const {
  pages::GPUStateFacts facts;
  facts.device = shownDevice(store_, deviceId_);
  facts.connected = store_.isConnected(deviceId_);
  facts.status = store_.status();
  facts.statusError = store_.statusError();
  if (facts.device.node)
    for (const auto& node : store_.nodeStates())
      if (node.name == *facts.device.node) {
        facts.node = node;
        break;
      }
  facts.configurations = pages::configurationsUsing(facts.device, store_.configs(), store_.gpus());
  if (const auto& status = store_.status(); status && status->loadedConfiguration)
    for (const auto& row : store_.rows())
      if (row.id == status->loadedConfiguration->model) {
        facts.loadedTitle = row.title;
        break;
      }
  facts.commandRunning = store_.command().has_value();
  return facts;
}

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

QWidget* GPUPage::leftForm() {
  std::vector<QWidget*> sections;
  const GPUDevice device = shownDevice(store_, deviceId_);
  const bool connected = store_.isConnected(deviceId_);
  const auto& status = store_.status();
  const bool statusGPU = pages::isStatusGPU(status, deviceId_);

  // Header.
  auto* header = new GroupedSection(QString());
  auto* headerColumn = new QWidget;
  auto* headerLines = new QVBoxLayout(headerColumn);
  headerLines->setContentsMargins(0, 0, 0, 0);
  headerLines->setSpacing(3);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* icon = new QLabel;
  const QString symbol = kit::qs(device.symbol());
  icon->setPixmap(
      kit::symbolPixmap(symbol, kit::colour(kit::ColourRole::primary, this), 20, devicePixelRatioF()));
  kit::setDumpProperties(icon, symbol, QStringLiteral("primary"));
  auto* name = new kit::ElidedLabel(kit::qs(device.displayName()));
  name->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  name->setObjectName(QStringLiteral("gpuName"));
  titleRow->addWidget(icon);
  titleRow->addWidget(name, 1);
  headerLines->addLayout(titleRow);
  if (connected) {
    std::string line = l10n::L("接続中 · ") + l10n::L(device.memory_kind);
    if (device.memory_bytes) line += " " + PlacementPlan::gib(*device.memory_bytes);
    headerLines->addWidget(roleText(kit::qs(line), kit::ColourRole::secondary, kit::FontRole::body));
  } else {
    headerLines->addWidget(
        roleText(kit::L("未接続（覚えている構成があります）"), kit::ColourRole::orange, kit::FontRole::body));
  }
  std::string caption;
  if (auto connection = device.connection()) caption = *connection + " · ";
  caption += device.device_id + " · " + device.backend;
  auto* captionLabel = roleText(kit::qs(caption), kit::ColourRole::secondary, kit::FontRole::caption);
  captionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  headerLines->addWidget(captionLabel);
  header->addRow(headerColumn);
  sections.push_back(header);

  // The node's own section, built again from the store's node list at each rebuild.
  if (device.node)
    for (const auto& node : store_.nodeStates())
      if (node.name == *device.node) {
        sections.push_back(new settings::NodeSection(store_, ports_, node));
        break;
      }

  // What is loaded on this GPU.
  const auto* loaded = status && status->loadedConfiguration ? &*status->loadedConfiguration : nullptr;
  const bool formA = status && !store_.statusError() && loaded &&
                     std::any_of(loaded->gpus.begin(), loaded->gpus.end(),
                                 [&](const ConfigGPU& gpu) { return gpu.device_id == deviceId_; });
  if (formA) {
    // The title reads the same in every language.
    auto* section = new GroupedSection(QStringLiteral("Load した構成"));
    section->addRow(selectableRow(kit::L("構成"), kit::qs(loaded->name), kit::FontRole::headline));
    std::string title = loaded->model;
    for (const auto& row : store_.rows())
      if (row.id == loaded->model) {
        title = row.title;
        break;
      }
    section->addRow(new kit::LeadingLabeledContent(kit::L("モデル"), kit::qs(title)));
    section->addRow(new kit::LeadingLabeledContent(kit::L("状態"), kit::qs(status->title())));
    for (const auto& gpu : loaded->gpus) {
      std::string value = gpu.backend;
      if (loaded->gpu_placement)
        for (const auto& assignment : loaded->gpu_placement->devices)
          if (assignment.device_id == gpu.device_id) {
            value = l10n::L("%@ 層", records::decimal(assignment.layers));
            break;
          }
      section->addRow(new kit::LeadingLabeledContent(kit::qs(gpu.name), kit::qs(value)));
    }
    if (loaded->context_tokens)
      section->addRow(new kit::LeadingLabeledContent(
          QStringLiteral("Context"), kit::qs(digit_grouping::grouped(*loaded->context_tokens))));
    if (status->api) section->addRow(selectableRow(QStringLiteral("API"), kit::qs(*status->api)));
    sections.push_back(section);
  } else if (status && status->model && statusGPU) {
    auto* section = new GroupedSection(QStringLiteral("Load した構成"));
    const QString note = store_.statusError() ? kit::qs(*store_.statusError())
                                              : QStringLiteral("構成名の記録を取得できていません");
    section->addRow(roleText(note, kit::ColourRole::secondary, kit::FontRole::body));
    section->addRow(new kit::LeadingLabeledContent(kit::L("モデル"), kit::qs(*status->model)));
    sections.push_back(section);
  }

  // Saved configurations on this GPU.
  auto* using_ = new GroupedSection(kit::L("この GPU を使う構成"));
  const auto configurations = pages::configurationsUsing(device, store_.configs(), store_.gpus());
  if (configurations.empty())
    using_->addRow(roleText(kit::L("まだありません"), kit::ColourRole::secondary, kit::FontRole::body));
  for (const auto& configuration : configurations) {
    auto* button = new QPushButton;
    button->setFlat(true);
    button->setObjectName(kit::qs("config:" + configuration.name));
    button->setAccessibleName(kit::qs(configuration.name));
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(0, 2, 0, 2);
    // Both names are the user's, of any length: each is cut to its share of the row with "…".
    auto* nameLabel = new kit::ElidedLabel(kit::qs(configuration.name));
    line->addWidget(nameLabel, 2);
    auto* modelLabel = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary);
    modelLabel->setFullText(kit::qs(configuration.model));
    modelLabel->setElideMode(Qt::ElideMiddle);
    modelLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(modelLabel, 1);
    button->setMinimumHeight(nameLabel->sizeHint().height() + 6);
    const std::string selection = "◆config:" + configuration.name;
    connect(button, &QPushButton::clicked, this, [this, selection] { store_.setSelection(selection); });
    using_->addRow(button);
  }
  sections.push_back(using_);

  // The status's details, for the external GPU it describes.
  if (statusGPU) {
    auto* details = new GroupedSection(kit::L("詳細"));
    const std::set<std::string> left_out{l10n::L("モデル"), l10n::L("セッション"),
                                         l10n::L("直近のリクエスト")};
    std::vector<DailyStatus::Section> shown;
    for (const auto& section : status->sections)
      if (!left_out.count(section.title)) shown.push_back(section);
    details->addRow(new StatusSectionsView(shown));
    auto* doctor = new QPushButton(QStringLiteral("Doctor"));
    doctor->setObjectName(QStringLiteral("doctor"));
    kit::setPlainTooltip(doctor, kit::L("この GPU と LLM の状態を診断します"));
    doctor->setEnabled(!store_.command());
    connect(doctor, &QPushButton::clicked, this, [this] { store_.runSequence({{"doctor"}}, std::nullopt); });
    details->addRow(trailingRow(doctor));
    sections.push_back(details);
  }
  return kit::form::formColumn(sections);
}

QWidget* GPUPage::rightForm() {
  auto* section = new GroupedSection(kit::L("この GPU で構成を作る"));
  picker_ = new QComboBox;
  picker_->setObjectName(QStringLiteral("modelPicker"));
  // A model's id can be very long: the closed picker takes the row's width, not the longest id's.
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  picker_->setMinimumContentsLength(12);
  picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(picker_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!text.isEmpty()) target_ = kit::utf8(text);
  });
  section->addRow(new kit::LeadingLabeledContent(kit::L("モデル"), picker_));

  make_ = new QPushButton;
  make_->setObjectName(QStringLiteral("makeConfig"));
  kit::setButtonText(make_, kit::L("構成を作る"));
  connect(make_, &QPushButton::clicked, this, [this] {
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
    int i = 0;
    for (; i < wanted.size(); ++i) {
      if (i < picker_->count() && picker_->itemText(i) == wanted[i]) continue;
      const int found = picker_->findText(wanted[i]);
      if (found > i) picker_->removeItem(found);
      picker_->insertItem(i, wanted[i]);
    }
    while (picker_->count() > i) picker_->removeItem(picker_->count() - 1);
    picker_->setCurrentIndex(target_ ? std::max(0, picker_->findText(kit::qs(*target_))) : 0);
  }
  make_->setEnabled(facts.connected && !facts.models.empty() && !facts.network);
  networkNote_->setPlain(
      facts.network ? kit::qs(facts.support + " · " + l10n::L("ネットワークの GPU はまだ配置に使えません。"))
                    : QString());
  networkNote_->setVisible(facts.network);
  shownCreate_ = std::move(facts);
}

}  // namespace dashboard
