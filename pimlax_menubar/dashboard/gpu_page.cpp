#include "dashboard/gpu_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "dashboard/queued_rebuild.h"
#include "dashboard/status_sections_view.h"
#include "images/image_form.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "l10n/localized.h"
#include "pages/gpu_page.h"
#include "placement/placement_plan.h"
#include "records/texts.h"
#include "settings/node_section.h"
#include "status/digit_grouping.h"
#include "store/daily_model.h"

namespace dashboard {

namespace {

using images::GroupedSection;
using images::RoleLabel;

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
  auto* text = new QLabel;
  kit::setPlainText(text, value);
  text->setFont(kit::font(font));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setWordWrap(true);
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
  connect(&store_, &DailyModel::changed, this, [this] { rebuildLater(); });
  rebuild();
}

void GPUPage::rebuildLater() {
  runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

void GPUPage::rebuild() {
  for (QScrollArea* scroll : {left_, right_}) {
    const int scrolled = scroll->verticalScrollBar()->value();
    delete scroll->takeWidget();
    scroll->setWidget(scroll == left_ ? leftForm() : rightForm());
    scroll->verticalScrollBar()->setValue(scrolled);
  }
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
  auto* name = new QLabel;
  kit::setPlainText(name, kit::qs(device.displayName()));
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
    auto* nameLabel = new QLabel;
    kit::setPlainText(nameLabel, kit::qs(configuration.name));
    line->addWidget(nameLabel, 1);
    line->addWidget(roleText(kit::qs(configuration.model), kit::ColourRole::secondary, kit::FontRole::body));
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
  return images::formColumn(sections);
}

QWidget* GPUPage::rightForm() {
  const GPUDevice device = shownDevice(store_, deviceId_);
  const bool connected = store_.isConnected(deviceId_);
  const bool network = pages::isNetworkGPU(device);
  std::vector<std::string> models;
  for (const auto& row : store_.registered())
    if (!row.metal) models.push_back(row.id);

  auto* section = new GroupedSection(kit::L("この GPU で構成を作る"));
  auto* picker = new QComboBox;
  picker->setObjectName(QStringLiteral("modelPicker"));
  for (const auto& id : models) picker->addItem(kit::qs(id));
  if (target_) picker->setCurrentIndex(std::max(0, picker->findText(kit::qs(*target_))));
  connect(picker, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!text.isEmpty()) target_ = kit::utf8(text);
  });
  section->addRow(new kit::LeadingLabeledContent(kit::L("モデル"), picker));

  auto* make = new QPushButton;
  make->setObjectName(QStringLiteral("makeConfig"));
  kit::setButtonText(make, kit::L("構成を作る"));
  make->setEnabled(connected && !models.empty() && !network);
  connect(make, &QPushButton::clicked, this, [this, device, models] {
    const std::optional<std::string> model = target_          ? target_
                                             : models.empty() ? std::nullopt
                                                              : std::optional(models.front());
    if (model) store_.newConfig(*model, device);
  });
  section->addRow(trailingRow(make));
  if (network)
    section->addRow(
        roleText(kit::qs(device.support + " · " + l10n::L("ネットワークの GPU はまだ配置に使えません。")),
                 kit::ColourRole::secondary, kit::FontRole::caption));
  section->addRow(roleText(
      kit::L("この GPU に全層を割り当てて始めます。名前の初期値はモデル名で、保存したときに残ります。"),
      kit::ColourRole::secondary, kit::FontRole::caption));
  return images::formColumn({section});
}

}  // namespace dashboard
