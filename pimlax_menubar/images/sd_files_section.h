#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "pages/sd_files.h"
#include "store/image_state.h"

class QPushButton;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace images {

// The image status a view shows: the host's choice, read at each update; none shows nothing.
using StatusSource = std::function<const ImageStatus*()>;
// The store's own image status.
StatusSource storeImageStatus(const store::ImageStore& store);

// The SD1.5 files known to the image tool, usable apart from unusable, the files on disk not yet
// registered with their "検査して登録" buttons, and the result line of the last image action.
// Shows nothing, not even its header, while the status has no SD1.5 part.
class SDFilesSection : public QWidget {
  Q_OBJECT
 public:
  SDFilesSection(store::ImageStore& store, StatusSource status, QWidget* parent = nullptr);

  // Redraws from the store and the status; the store's changes call it.
  void refresh();

 private:
  void build(const pages::SDFilesSectionView& view);
  // Sets what changes in place: the buttons' state and the result line.
  void place(const pages::SDFilesSectionView& view);

  store::ImageStore& store_;
  StatusSource status_;
  kit::form::Section* section_;
  std::optional<pages::SDFilesSectionView> shown_;
  std::vector<QPushButton*> registers_;
  kit::form::RoleLabel* result_ = nullptr;
  bool built_ = false;
  bool showUnusable_ = false;
  bool showUnregistered_ = false;
};

}  // namespace images
