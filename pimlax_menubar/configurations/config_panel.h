#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pages/config_panel.h"

class DailyModel;
class QButtonGroup;
class QLabel;
class QScrollArea;
class QToolButton;

namespace kit {
class Ports;
}

namespace configurations {

class ConfigLoadButton;

// One configuration on the panel, as a card of the grid or a row of the list. The whole of it
// selects the configuration; its Load button takes its own clicks.
class ConfigEntryView : public QFrame {
  Q_OBJECT
 public:
  ConfigEntryView(DailyModel& store, const pages::ConfigPanelEntry& entry, bool card,
                  QWidget* parent = nullptr);
  void update(const pages::ConfigPanelEntry& entry);
  // The menu of the last right-click, while it is open.
  QPointer<QWidget> menu;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void askPlan();

  DailyModel& store_;
  pages::ConfigPanelEntry entry_;
  bool card_;
  bool shown_ = false;
  std::optional<std::string> seenTask_;
  QLabel* name_ = nullptr;
  QLabel* model_ = nullptr;
  QLabel* gpu_ = nullptr;
  QLabel* star_ = nullptr;
  QLabel* badge_ = nullptr;
  ConfigLoadButton* load_ = nullptr;
};

// Fixed-size cards in as many columns as the width holds, never stretched.
class ConfigCardGrid : public QWidget {
  Q_OBJECT
 public:
  explicit ConfigCardGrid(QWidget* parent = nullptr);
  void setCards(std::vector<QWidget*> cards);
  int columns() const { return columns_; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  std::vector<QWidget*> cards_;
  int columns_ = 1;
};

// The named configurations as cards or rows, in the store's order.
class ConfigPanel : public QWidget {
  Q_OBJECT
 public:
  ConfigPanel(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);

 private:
  void rebuildLater();
  void rebuild();
  void setLayoutChoice(const QString& value);
  bool listLayout() const;

  DailyModel& store_;
  QLabel* empty_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QToolButton* cardsButton_ = nullptr;
  QToolButton* listButton_ = nullptr;
  QString layout_;
  QString builtLayout_;
  std::vector<std::string> builtNames_;
  std::vector<pages::ConfigPanelEntry> builtEntries_;
  std::map<std::string, ConfigEntryView*> views_;
  bool rebuildQueued_ = false;
};

}  // namespace configurations
