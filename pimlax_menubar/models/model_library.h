#pragma once

#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "pages/model_library.h"

class DailyModel;
class FormSection;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace models {

// The unregistered GGUF files of the model folders, one column per folder,
// with a search over the titles and a link to the settings window. Picking a
// file selects it, which opens its detail page. Rows are kept by file: the
// search only shows and hides them, and a change of the list makes or drops
// only the rows of files that came, changed or went.
class ModelLibrary : public QWidget {
  Q_OBJECT
 public:
  ModelLibrary(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);

  QString search() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // One folder's column and its rows by file id.
  struct Column {
    QWidget* widget = nullptr;
    QLabel* count = nullptr;
    FormSection* section = nullptr;
    QLabel* empty = nullptr;
    std::vector<pages::LibraryFile> files;
    std::map<std::string, QPushButton*> rows;
  };

  void update(bool fresh = false);
  void retranslate();
  Column makeColumn(const std::string& source);
  QPushButton* fileRow(const pages::LibraryFile& file, QWidget* parent);
  void syncColumn(Column& column, const pages::LibraryFolder& all, const pages::LibraryFolder& found);

  DailyModel& store_;
  kit::Ports& ports_;
  QLineEdit* search_;
  QWidget* settingsLink_;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* column_;
  // What is on screen: every file of each folder, and the search's result.
  std::vector<pages::LibraryFolder> all_;
  std::vector<pages::LibraryFolder> found_;
  std::vector<Column> columns_;
  bool drawn_ = false;
};

}  // namespace models
