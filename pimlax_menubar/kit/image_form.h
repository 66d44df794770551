#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "pages/sd_files.h"

class QScrollArea;
class QVBoxLayout;

// What grouped forms are built from; the image screens, the models and the settings share it.
namespace kit::form {

// A label drawn in one colour role, kept when the palette changes (light or dark).
class RoleLabel : public QLabel {
  Q_OBJECT
 public:
  explicit RoleLabel(kit::ColourRole role, kit::FontRole font = kit::FontRole::body,
                     QWidget* parent = nullptr);
  void setRole(kit::ColourRole role);
  // Outside text: always plain.
  void setPlain(const QString& text);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void tint();
  kit::ColourRole role_;
};

// Outside text (a name, a URL) on one line in a colour role, cut with "…" to its width; the whole
// text as kit::ElidedLabel keeps it.
class ElidedRoleLabel : public kit::ElidedLabel {
  Q_OBJECT
 public:
  explicit ElidedRoleLabel(kit::ColourRole role, kit::FontRole font = kit::FontRole::body,
                           QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void tint();
  kit::ColourRole role_;
};

// A form section: a small header over a rounded box whose rows are parted by dividers. Rows that
// are hidden take no divider.
class GroupedSection : public QWidget {
  Q_OBJECT
 public:
  // An empty header shows none.
  explicit GroupedSection(const QString& header, QWidget* parent = nullptr);
  QLabel* header() const { return header_; }
  void addRow(QWidget* row);
  // Puts `row` at position `at` among the rows, so that rows kept by a key stay where they are.
  void insertRow(int at, QWidget* row);
  // Takes `row` out of the section without deleting it: the caller deletes it or inserts it again.
  void takeRow(QWidget* row);
  int rowCount() const;
  // Removes and deletes every row.
  void clearRows();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void placeDividers();
  // Where the row at `at` would go among the box's widgets (dividers included).
  int layoutIndex(int at) const;
  QLabel* header_;
  QWidget* box_;
  QVBoxLayout* boxRows_;
  std::vector<std::pair<QWidget*, QWidget*>> rows_;  // divider before (or null), row
};

// A column that scrolls up and down, its content at the top and as wide as the area.
QScrollArea* topScroll(QWidget* column);

// Texts of a page rule as the pickers take them.
QStringList qstrings(const std::vector<std::string>& texts);

// A column of sections for a scroll area: top-aligned, with the grouped form's margins.
QWidget* formColumn(const std::vector<QWidget*>& sections);

// A web link as a flat button in the link colour.
class LinkButton : public QPushButton {
  Q_OBJECT
 public:
  explicit LinkButton(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void tint();
};

// The orange warning: the triangle symbol and the text.
class WarningLabel : public QWidget {
  Q_OBJECT
 public:
  explicit WarningLabel(kit::FontRole font, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_->text(); }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();
  QLabel* icon_;
  RoleLabel* text_;
};

// An engine's kind on a capsule in the image-engine colour at a fifth of its strength; cut with "…"
// where the row is narrow.
class KindBadge : public kit::ElidedLabel {
  Q_OBJECT
 public:
  explicit KindBadge(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Shows or hides a view that may not be placed yet: one without a parent is never shown as a
// window of its own, it shows with the host it is put into.
void showIf(QWidget* view, bool shown);

// The prominent bordered style: the accent colour filled, white text.
void makeProminent(QPushButton* button);

}  // namespace kit::form
