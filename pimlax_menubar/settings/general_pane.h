#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace settings {

// The interface language, where the settings files live, and what quitting keeps.
class GeneralPane : public QWidget {
  Q_OBJECT
 public:
  // `setLanguage` is the application's one language setter.
  GeneralPane(store::SettingsStore& model, kit::Ports& ports, std::function<void(const QString&)> setLanguage,
              QWidget* parent = nullptr);
  QComboBox* picker() const { return picker_; }
  // Says under the picker why the language chosen could not be saved; empty hides it.
  void setLanguageNotSaved(const QString& text);

 private:
  store::SettingsStore& model_;
  QComboBox* picker_ = nullptr;
  QLabel* notSaved_ = nullptr;
  QString shownHome_;
};

}  // namespace settings
