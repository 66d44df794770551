#pragma once

#include <QWidget>
#include <optional>

#include "images/sd_files_section.h"
#include "pages/sd_files.h"

class QComboBox;
class QPushButton;

namespace kit::form {
class Section;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
}

namespace images {

// The choice of the SD1.5 engine's checkpoint, VAE and speed. A pick is kept here until the send
// button saves it (and restarts SD1.5 while it runs); refreshes of the status keep it, an open
// pop-up included. Shows nothing while the status has no SD1.5 part.
class SDFilePickers : public QWidget {
  Q_OBJECT
 public:
  SDFilePickers(store::ImageStore& store, StatusSource status, QWidget* parent = nullptr);

  const pages::SDChoice& choice() const { return choice_; }
  // Whether the status has an SD1.5 part to choose from.
  bool showsFiles() const { return view_.has_value(); }
  // Redraws from the store and the status; the store's changes call it.
  void refresh();

 private:
  void send();
  void pickSpeed(int index);

  store::ImageStore& store_;
  StatusSource status_;
  pages::SDChoice choice_;
  std::optional<pages::SDPickersView> view_;
  kit::LeadingLabeledContent* loaded_;
  QComboBox* checkpoint_;
  QComboBox* vae_;
  QWidget* sendRow_;
  QPushButton* send_;
  QWidget* speedRow_;
  QComboBox* speed_;
};

// Keeps the pickers of a host's section: made anew when `wanted` turns true (so they start with no
// local choice), dropped when it turns false, refreshed, and the section shown only while they have
// files to show: a header over nothing says nothing.
void placePickers(SDFilePickers*& pickers, kit::form::Section* section, bool wanted, store::ImageStore& store,
                  const StatusSource& status);

}  // namespace images
