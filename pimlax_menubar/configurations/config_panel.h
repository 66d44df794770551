#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/row_list.h"
#include "pages/config_panel.h"
#include "store/store_changes.h"

class QLabel;
class QToolButton;

namespace store {
class ConfigsStore;
}  // namespace store

namespace kit {
class Ports;
}  // namespace kit

namespace configurations {

// The named configurations as cards or rows, in the store's order, in one item view: only the
// entries in sight are drawn, carry their Load button and ask for their model's plan; a change
// moves, adds, removes or redraws single entries by name, so the scroll position stays.
class ConfigPanel : public QWidget {
  Q_OBJECT
 public:
  ConfigPanel(store::ConfigsStore& store, kit::Ports& ports, QWidget* parent = nullptr);
  kit::RowListView* list() const { return list_; }
  // The names whose entries and Load buttons the last rebuild decided again (every name when it
  // read them all): what a change cost.
  const std::vector<std::string>& lastDecided() const { return lastDecided_; }

 protected:
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void rebuildLater();
  void rebuild();
  void setLayoutChoice(const QString& value);
  bool listLayout() const;
  // Reads the entries, their order and their rows but for the Load buttons. With the names of the
  // configurations changed since the last read, the others keep what they read of their own.
  struct Read {
    std::vector<bool> remade;  // per place, whether its row was made anew
    // Per place, where its entry stood in the last read, when the same names were read: the rows
    // not made anew are as the list last had them there but for their Load buttons.
    std::optional<std::vector<int>> from;
  };
  Read readEntries(const std::optional<std::vector<std::string>>& moved);
  // Decides again the entries of `names` alone, which kept their places; false (nothing done)
  // when the order may have moved.
  bool updateInPlace(const std::vector<std::string>& names);
  kit::ListRow entryBase(const pages::ConfigPanelEntry& entry) const;
  kit::RowButton loadButton(const std::string& name) const;
  void askPlansInSight();
  void showMenu(const QPoint& at);
  void showReadError();

  store::ConfigsStore& store_;
  QLabel* empty_ = nullptr;
  QLabel* readError_ = nullptr;
  kit::RowListView* list_ = nullptr;
  QToolButton* cardsButton_ = nullptr;
  QToolButton* listButton_ = nullptr;
  QString layout_;
  std::vector<pages::ConfigPanelEntry> entries_;
  // Each entry's row without its Load button, in the order of `entries_`.
  std::vector<kit::ListRow> entryRows_;
  std::shared_ptr<const kit::SiblingNames> siblings_;  // the names listed, for their cuts
  // The store's order of the names, read again when what it is made from changed (the model rows
  // are not among that).
  std::vector<std::string> order_;
  bool orderStale_ = true;
  // Set by a change to what the entries are read from; the Load buttons are made at every rebuild.
  bool entriesStale_ = true;
  // Set by a change to what an entry's row is made from besides the entry itself (the load
  // failures, the layout, the language): until then an entry that reads as before keeps its row.
  bool rowsStale_ = true;
  std::vector<std::string> shownRecent_;
  // What a Load button read of its model's state and of the status, besides its own configuration.
  // A button whose model has a plan reads much more (the owner, the reservations): it is decided
  // again at every change.
  struct ButtonReading {
    bool planned = false;
    bool loading = false;
    bool running = false;
    bool configRunning = false;
    std::optional<bool> rowMetal;
    friend bool operator==(const ButtonReading&, const ButtonReading&) = default;
  };
  ButtonReading buttonReading(const std::string& name) const;
  struct Decided {
    kit::RowButton button;
    ButtonReading reading;
  };
  // Each entry's Load button by name with what it read, and what every button was decided with
  // besides its own configuration and model: while these stand, a change of some configurations
  // decides only theirs again, and a read of the rows, the GPUs or the status only those whose
  // reading moved.
  std::unordered_map<std::string, Decided> buttons_;
  struct ButtonGrounds {
    bool metalOnly = false;
    // What the status says of the configuration it loaded: a button reads it only while its model
    // runs (whether that configuration is known), so a Load starting or ending decides again the
    // buttons of the model that runs, not every one.
    bool loadedSaved = false;
    bool statusShown = false;
    bool configLoaded = false;  // the status names a loaded configuration
    // Whether the owner can start or stop matters to a button with a plan alone, which a read of
    // the status decides again anyway.
    bool canStart = false;
    bool canStop = false;
    friend bool operator==(const ButtonGrounds&, const ButtonGrounds&) = default;
    bool sameWhileRunning(const ButtonGrounds& other) const {
      return loadedSaved == other.loadedSaved && statusShown == other.statusShown &&
             configLoaded == other.configLoaded;
    }
  };
  ButtonGrounds buttonGrounds() const;
  ButtonGrounds grounds_;
  bool buttonsStale_ = true;
  // The changes not yet followed, and the configurations' revision last read.
  store::Changes pending_;
  std::int64_t configsSeen_ = 0;
  std::vector<std::string> lastDecided_;
  // The plan task each name in sight last asked for, by name.
  std::map<std::string, std::optional<std::string>> asked_;
  bool rebuildQueued_ = false;
  // While the pointer is over the panel a new order waits; the entries keep the order shown.
  bool pointerOver_ = false;
  bool orderWaits_ = false;
};

}  // namespace configurations
