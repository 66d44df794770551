/*
 * Carries the store's requests to the user over to the kit's ports, converting between std::string
 * and QString on the way. The calls that need a window ask the callback for it afresh, so one made
 * or replaced later is still found. An empty callback or a null window gives a null parent, and
 * the question is asked all the same.
 */
#include "app/store_ui_adapter.h"

#include <QApplication>
#include <QWidget>

#include "kit/text.h"

namespace app {

using kit::DialogButton;
using kit::L;
using kit::qs;
using kit::utf8;

StoreUiAdapter::StoreUiAdapter(kit::Ports& ports, std::function<QWidget*()> mainWindow)
    : ports_(ports), mainWindow_(std::move(mainWindow)) {}

void StoreUiAdapter::requestAttention() {
  // A duration of 0 keeps the alert going until the window becomes active.
  if (QWidget* window = mainWindow_ ? mainWindow_() : nullptr) QApplication::alert(window, 0);
}

bool StoreUiAdapter::confirm(const std::string& message, const std::string& informative) {
  const std::vector<DialogButton> buttons{{L("停止して切替"), DialogButton::Role::Default},
                                          {L("キャンセル"), DialogButton::Role::Cancel}};
  QWidget* parent = mainWindow_ ? mainWindow_() : nullptr;
  // Result 0 is the first button, 停止して切替; any other result counts as a no.
  return ports_.ask(parent, qs(message), qs(informative), buttons) == 0;
}

std::optional<std::string> StoreUiAdapter::chooseFolder(const std::string& acceptLabel) {
  QWidget* parent = mainWindow_ ? mainWindow_() : nullptr;
  auto folder = ports_.chooseFolder(parent, QString(), qs(acceptLabel));
  if (!folder) return std::nullopt;
  return utf8(*folder);
}

void StoreUiAdapter::activate() { ports_.openMainWindow(); }

void StoreUiAdapter::tell(const std::string& title, const std::string& message) {
  // Over the main window when it is shown; from the tray menu alone, a window of its own.
  QWidget* window = mainWindow_ ? mainWindow_() : nullptr;
  ports_.ask(window != nullptr && window->isVisible() ? window : nullptr, qs(title), qs(message),
             {{L("閉じる"), DialogButton::Role::Default}});
}

}  // namespace app
