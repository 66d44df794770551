#include "settings/external_apis_pane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/own_face.h"
#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {

namespace {

// The registered endpoints as rows, each made when the view first needs it: per endpoint a header,
// a row per model ID and the row of its actions. An endpoint may offer hundreds of models, and a
// list file may name thousands of endpoints.
class EndpointRows : public kit::LazyRows {
 public:
  EndpointRows(std::shared_ptr<const std::vector<ExternalAPI>> apis, bool busy)
      : apis_(std::move(apis)),
        busy_(busy),
        headline_(kit::font(kit::FontRole::headline)),
        body_(kit::font(kit::FontRole::body)) {
    starts_.reserve(apis_->size());
    // Keys are unique where names are, none with the "/" that joins a name to its model's ID, and
    // each endpoint's IDs are.
    // The names sorted side by side, not hashed into a set: a node per name was most of the cost.
    std::vector<std::string_view> names;
    names.reserve(apis_->size());
    for (const auto& api : *apis_) {
      starts_.push_back(count_);
      count_ += int(api.models.size()) + 2;
      names.push_back(api.name);
      unique_ = unique_ && api.name.find('/') == std::string::npos;
      if (unique_ && api.models.size() > 1)
        unique_ = std::unordered_set<std::string_view>(api.models.begin(), api.models.end()).size() ==
                  api.models.size();
    }
    // A list in the order of its names (as the service gives it) is told unique without a sort.
    if (unique_ && std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) != names.end()) {
      std::sort(names.begin(), names.end());
      unique_ = std::adjacent_find(names.begin(), names.end()) == names.end();
    }
  }
  bool keysUnique() const override { return unique_; }
  int count() const override { return count_; }
  QString key(int at) const override {
    const auto [api, part] = place(at);
    const ExternalAPI& entry = (*apis_)[api];
    if (part == 0) return QStringLiteral("api:") + kit::qs(entry.name);
    if (size_t(part) > entry.models.size()) return QStringLiteral("actions:") + kit::qs(entry.name);
    return QStringLiteral("model:") + kit::qs(entry.name + "/" + entry.models[size_t(part) - 1]);
  }
  kit::ListRow row(int at) const override {
    const auto [api, part] = place(at);
    const auto section = pages::externalAPISections({(*apis_)[api]}, busy_).front();
    kit::ListRow row;
    row.key = key(at);
    if (part == 0) {
      row.kind = kit::ListRow::Kind::header;
      row.title = kit::qs(section.header);
    } else if (size_t(part) <= section.modelIDs.size()) {
      const QString id = kit::qs(section.modelIDs[size_t(part) - 1]);
      row.title = id;
      row.titleSelectable = true;
      row.buttons.push_back(kit::pushButton(QStringLiteral("copy:") + id, kit::L("ID をコピー")));
    } else {
      row.buttons.push_back(
          kit::pushButton(QStringLiteral("check"), kit::L("接続を確認"), section.actionsEnabled));
      row.buttons.push_back(
          kit::pushButton(QStringLiteral("remove"), kit::L("削除"), section.actionsEnabled));
    }
    return row;
  }
  bool same(int at, const kit::LazyRows& other, int otherAt) const override {
    const auto* kin = dynamic_cast<const EndpointRows*>(&other);
    if (kin == nullptr) return false;
    const auto [api, part] = place(at);
    const auto [otherAPI, otherPart] = kin->place(otherAt);
    const ExternalAPI& a = (*apis_)[api];
    const ExternalAPI& b = (*kin->apis_)[otherAPI];
    if (part != otherPart || a.name != b.name) return false;
    if (part == 0) return a.address == b.address;
    const bool actions = size_t(part) > a.models.size();
    if (actions != (size_t(otherPart) > b.models.size())) return false;
    return actions ? busy_ == kin->busy_ : a.models[size_t(part) - 1] == b.models[size_t(otherPart) - 1];
  }
  // Rows of one part whose names the fonts draw themselves are as high as each other: a header's
  // other characters are the same for all.
  int sizeClass(int at) const override {
    const auto [api, part] = place(at);
    const ExternalAPI& entry = (*apis_)[api];
    if (part == 0) return headline_.line(entry.name) && headline_.line(entry.address) ? 0 : -1;
    if (size_t(part) > entry.models.size()) return 1;
    return body_.line(entry.name) && body_.line(entry.models[size_t(part) - 1]) ? 2 : -1;
  }

 private:
  // The endpoint of the row at `at` and the row's place among its rows. A layout asks for the rows
  // in order: the endpoint of the row asked before, or the next, is tried before a search.
  std::pair<size_t, int> place(int at) const {
    size_t api = last_;
    const auto holds = [this, at](size_t i) {
      return i < starts_.size() && starts_[i] <= at && (i + 1 == starts_.size() || at < starts_[i + 1]);
    };
    if (!holds(api) && !holds(++api))
      api = size_t(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
    last_ = api;
    return {api, at - starts_[api]};
  }
  std::shared_ptr<const std::vector<ExternalAPI>> apis_;
  bool busy_ = false;
  // Asked of every row at each layout of the list: the fonts' own characters looked up once.
  kit::OwnFace headline_;
  kit::OwnFace body_;
  std::vector<int> starts_;
  mutable size_t last_ = 0;
  int count_ = 0;
  bool unique_ = true;
};

}  // namespace

ExternalAPIsPane::ExternalAPIsPane(store::SettingsStore& model, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), model_(model), ports_(ports) {
  setObjectName(QStringLiteral("ExternalAPIsPane"));
  auto* column = paneColumn(this);
  // A list file that cannot be read is said as such, above the entries last read.
  readError_ = tintedCaption({}, pages::ColourRole::error, this, true);
  readError_->setObjectName(QStringLiteral("apisError"));
  column->addWidget(readError_);
  // The registered entries sit in a panel as the form to add one does: one look for the pane.
  listSection_ = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  list_ = new kit::RowListView(listSection_);
  list_->setObjectName(QStringLiteral("externalAPIs"));
  // A few endpoints show whole; hundreds of models scroll within the list.
  list_->setFitToRows(420);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  listSection_->rows()->addWidget(list_);
  column->addWidget(listSection_);
  connect(list_, &kit::RowListView::buttonClicked, this, [this](const QString& key, const QString& button) {
    if (button.startsWith(QLatin1String("copy:"))) {
      ports_.copyToClipboard(button.mid(5));
      return;
    }
    const QString name = key.mid(key.indexOf(QLatin1Char(':')) + 1);
    for (const auto& api : *shown_) {
      if (kit::qs(api.name) != name) continue;
      const auto section = pages::externalAPISections({api}, busy_).front();
      model_.externalAPI(button == QLatin1String("check") ? section.check : section.remove);
      return;
    }
  });

  auto* adding = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  adding->setHeader(kit::L("外部 API を追加"));
  auto* fields = new QFormLayout;
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("name"));
  name_->setPlaceholderText(QStringLiteral("ai-gpu"));
  address_ = new QLineEdit;
  address_->setObjectName(QStringLiteral("address"));
  address_->setPlaceholderText(QStringLiteral("192.168.1.20:8080"));
  fields->addRow(kit::L("名前"), name_);
  fields->addRow(kit::L("アドレス"), address_);
  adding->rows()->addLayout(fields);
  // A name the service would refuse is refused here, with why, before anything is sent.
  nameRefusal_ = tintedCaption({}, pages::ColourRole::error, this, true);
  nameRefusal_->setObjectName(QStringLiteral("nameRefusal"));
  adding->rows()->addWidget(nameRefusal_);
  auto* addRow = new QHBoxLayout;
  error_ = tintedCaption({}, pages::ColourRole::error, this, true);
  error_->setObjectName(QStringLiteral("apiError"));
  addRow->addWidget(error_, 1);
  // The flexible space keeps the button at its own size while no error line stands beside it.
  addRow->addStretch();
  add_ = new QPushButton(kit::L("接続を確認して追加"));
  addRow->addWidget(add_);
  adding->rows()->addLayout(addRow);
  column->addWidget(adding);
  column->addWidget(
      tintedCaption(kit::L("ノードで既に動いている OpenAI 互換のサーバー (llama-server など)。zuNOR "
                           "は呼び出すだけで、起動・停止・設定の変更はしません。モデルは「名前/モデル」の ID "
                           "で、「接続」の API から使えます。"),
                    pages::ColourRole::secondary, this));

  connect(name_, &QLineEdit::textChanged, this, [this] { refreshAdding(); });
  connect(address_, &QLineEdit::textChanged, this, [this] { refreshAdding(); });
  connect(add_, &QPushButton::clicked, this, [this] {
    const std::string name = kit::utf8(name_->text());
    const std::string address = kit::utf8(address_->text());
    if (!pages::canAddExternalAPI(model_.externalAPIs(), name, address, model_.command().has_value())) return;
    model_.externalAPI(pages::addExternalAPICommand(name, address));
  });
  refreshList();
  refreshAdding();
  refreshReadError();
  model_.onChanged(this, [this](store::Changes changes) {
    if (changes.contains(store::Property::externalAPIs) || changes.contains(store::Property::command))
      refreshList();
    if (changes.contains(store::Property::apisError)) refreshReadError();
    refreshAdding();
  });
}

void ExternalAPIsPane::refreshList() {
  const bool busy = model_.command().has_value();
  // The store's own list, shared: a later one replaces it there, and this stays as shown.
  auto apis = model_.sharedExternalAPIs();
  if (list_->rowModel()->rowCount() > 0 && apis == shown_ && busy_ == busy) return;
  shown_ = std::move(apis);
  busy_ = busy;
  list_->setLazyRows(std::make_shared<const EndpointRows>(shown_, busy));
  listSection_->setVisible(!shown_->empty());
}

void ExternalAPIsPane::refreshReadError() {
  const auto& error = model_.apisError();
  kit::setPlainText(readError_, error ? kit::qs(*error) : QString());
  readError_->setVisible(error.has_value());
}

void ExternalAPIsPane::refreshAdding() {
  const auto refused = pages::externalAPINameRefusal(kit::utf8(name_->text()));
  kit::setPlainText(nameRefusal_, refused ? kit::qs(*refused) : QString());
  nameRefusal_->setVisible(refused.has_value());
  const auto& error = model_.apiError();
  kit::setPlainText(error_, error ? kit::qs(*error) : QString());
  error_->setVisible(error.has_value());
  add_->setEnabled(pages::canAddExternalAPI(model_.externalAPIs(), kit::utf8(name_->text()),
                                            kit::utf8(address_->text()), model_.command().has_value()));
}

}  // namespace settings
