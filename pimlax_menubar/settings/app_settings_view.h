#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

#include "store/store_parts.h"

class QTabWidget;

namespace kit {
class Ports;
}

namespace settings {

// Keeps the window that holds a view resizable with a fixed minimum content size and no maximum.
// It follows the view from window to window and watches only the window it is in now.
class ResizableWindow : public QObject {
  Q_OBJECT
 public:
  ResizableWindow(QWidget* view, QSize minSize);
  QSize minSize() const { return minSize_; }
  // The window being watched; none while the view is in none.
  QWidget* window() const { return window_; }
  // Brings one window into line; each limit is written only when it differs.
  static void apply(QWidget* window, QSize minSize);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  QWidget* view_;
  const QSize minSize_;
  QPointer<QWidget> window_;
};

// The settings window's content: six panes in tabs, the tab last chosen kept under "settingsTab".
class AppSettingsView : public QWidget {
  Q_OBJECT
 public:
  // `setLanguage` is the application's one language setter, which the general pane writes through.
  AppSettingsView(store::Parts model, kit::Ports& ports, std::function<void(const QString&)> setLanguage,
                  QWidget* parent = nullptr);
  QTabWidget* tabs() const { return tabs_; }
  // Runs the migration of retired tab names and selects the stored tab; run whenever the window is
  // asked to show, so a tab written just before comes up in an open window too.
  void selectStoredTab();
  QString tabTitle() const;
  // The window's ideal size is its minimum.
  QSize sizeHint() const override { return {680, 560}; }

 signals:
  void titleChanged(const QString& title);

 private:
  void chosen(int index);
  void showTitle();
  store::SettingsStore& model_;
  QTabWidget* tabs_;
  bool selecting_ = false;
};

// A pane as the window holds it: in a scroll area, so no pane raises the window's minimum.
QWidget* settingsPane(QWidget* pane);

}  // namespace settings
