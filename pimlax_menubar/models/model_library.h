#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pages/model_library.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace store {
class ModelsStore;
}  // namespace store

namespace kit {
class Ports;
class RowListView;
class SiblingNames;
}  // namespace kit

namespace models {

// The unregistered GGUF files of the model folders, one column per folder,
// with a search over the titles and a link to the settings window. Picking a
// file selects it, which opens its detail page. Each column is an item view
// of its files kept by path: the search and a change of the list insert,
// remove or redraw only the rows of files that came, went or changed.
class ModelLibrary : public QWidget {
  Q_OBJECT
 public:
  ModelLibrary(store::ModelsStore& store, kit::Ports& ports, QWidget* parent = nullptr);

  QString search() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // One folder's column: its header and the item view of its files.
  struct Column {
    QWidget* widget = nullptr;
    QLabel* count = nullptr;
    kit::RowListView* list = nullptr;
    QLabel* empty = nullptr;
    std::shared_ptr<const kit::SiblingNames> siblings;  // its files' names, for their cuts
  };

  // `searchOnly`: the search changed, the rows did not.
  void redraw(bool fresh = false, bool searchOnly = false);
  void retranslate();
  Column makeColumn(const std::string& source);
  void syncColumn(Column& column, const pages::LibraryFolder& found);

  store::ModelsStore& store_;
  kit::Ports& ports_;
  QLineEdit* search_;
  QWidget* settingsLink_;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_;
  // What is on screen: every file of each folder, and the search's result.
  std::vector<pages::LibraryFolder> all_;
  std::vector<pages::LibraryFolder> found_;
  std::vector<Column> columns_;
  bool drawn_ = false;
};

}  // namespace models
