#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pages/engine_list.h"
#include "store/image_state.h"
#include "store/status_state.h"

class QComboBox;
class QLabel;
class QToolButton;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class KindBadge;
class ElidedRoleLabel;
class RoleLabel;
}  // namespace kit::form

namespace images {

// One engine of the list as a plain button over the whole row: its state, title and kind, whether
// it is loaded, and a chevron; the row the screen shows is tinted.
class EngineRowButton : public QPushButton {
  Q_OBJECT
 public:
  explicit EngineRowButton(QWidget* parent = nullptr);
  void setRow(const pages::EngineList::Row& row);
  const pages::EngineList::Row& row() const { return row_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void drawIcons();
  // The engine's name takes its room first; the kind badge is cut to what is left.
  void shareLine();
  pages::EngineList::Row row_;
  QLabel* state_;
  kit::form::ElidedRoleLabel* title_;
  kit::form::KindBadge* kind_;
  kit::form::RoleLabel* loaded_;
  QLabel* chevron_;
};

// The image screen's two sections of the engines per GPU: the GPU picker with the eject button of
// the engine loaded on the chosen GPU, and the engines that GPU runs. Everything comes from its
// inputs at each update; it keeps no choice of its own.
class EngineList : public QWidget {
  Q_OBJECT
 public:
  explicit EngineList(store::ImageStore& store, QWidget* parent = nullptr);

  // Redraws in place; the combo is filled again only when the GPUs or the hosts changed.
  void refresh(const ImageStatus& status, const std::optional<GPUDevice>& device,
               const std::vector<GPUDevice>& hosts, const std::string& shown);

 signals:
  // The engine id of the row the user selects (also the row already shown).
  void picked(const std::string& engine);
  // The device id of the GPU the user chooses.
  void gpuChosen(const std::string& deviceId);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void fillCombo();
  void placeRows(const std::vector<pages::EngineList::Row>& rows);

  store::ImageStore& store_;
  std::optional<pages::EngineList> shown_;
  std::vector<GPUDevice> comboGPUs_;
  std::vector<GPUDevice> comboHosts_;
  bool filled_ = false;

  kit::form::Section* gpuSection_;
  QComboBox* combo_;
  QToolButton* eject_;
  kit::form::RoleLabel* noHost_;
  QWidget* engines_;
  kit::form::Section* enginesSection_;
  kit::form::RoleLabel* footer_;
  std::vector<EngineRowButton*> rows_;
};

}  // namespace images
