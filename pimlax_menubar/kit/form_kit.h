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

class QLayout;
class QScrollArea;
class QVBoxLayout;

// What grouped forms are built from; the image screens, the models and the settings share it.
namespace kit::form {

// A label drawn in one colour role, kept when the palette changes (light or dark).
class RoleLabel : public kit::WrappingLabel {
  Q_OBJECT
 public:
  explicit RoleLabel(kit::ColourRole role, kit::FontRole font = kit::FontRole::body,
                     QWidget* parent = nullptr);
  void setRole(kit::ColourRole role);
  // Outside text: always plain.
  void setPlain(const QString& text);

 private:
  void tint();
  kit::ColourRole role_;
};

// A symbol in a colour role at the height of a font's line, drawn again when the palette changes;
// the dump shows both.
class RoleSymbol : public QLabel {
  Q_OBJECT
 public:
  RoleSymbol(const QString& symbol, kit::ColourRole role, kit::FontRole font, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();
  QString symbol_;
  kit::ColourRole role_;
  kit::FontRole font_;
};

// Outside text (a name, a URL) on one line in a colour role, cut with "…" to its width; the whole
// text as kit::ElidedLabel keeps it.
class ElidedRoleLabel : public kit::ElidedLabel {
  Q_OBJECT
 public:
  explicit ElidedRoleLabel(kit::ColourRole role, kit::FontRole font = kit::FontRole::body,
                           QWidget* parent = nullptr);
};

// A form section: a header over a rounded box that holds the section's rows. Pages stack sections
// in a column. Each page keeps the box it was drawn with:
//   divided - a painted box whose rows are parted by dividers (rows go through addRow and its
//             kin; hidden rows take no divider);
//   panel   - a styled panel with an edge, its rows laid out freely in rows();
//   framed  - the platform's framed panel in the base colour, rows laid out freely in rows().
class Section : public QWidget {
  Q_OBJECT
 public:
  enum class Look { divided, panel, framed };
  // A divided section with an empty header shows none. A header may be a name (a server's, a
  // node's): it is cut on one line rather than widen the section; a fixed text that a narrow column
  // cannot hold takes up to `headerLines` lines.
  explicit Section(const QString& header = QString(), QWidget* parent = nullptr, Look look = Look::divided,
                   int headerLines = 1);
  QLabel* header() const { return header_; }
  void setHeader(const QString& text);
  // The layout the rows sit in.
  QVBoxLayout* rows() const { return boxRows_; }

  // Rows kept with their dividers (a divided section).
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
  void changeEvent(QEvent* event) override;

 private:
  void placeDividers();
  void restyle();
  // Where the row at `at` would go among the box's widgets (dividers included).
  int layoutIndex(int at) const;
  Look look_;
  QLabel* header_;
  QWidget* box_;
  QVBoxLayout* boxRows_;
  std::vector<std::pair<QWidget*, QWidget*>> rows_;  // divider before (or null), row
};

// Empties a layout: its widgets leave the window at once and are deleted later (one of them may be
// the sender of the signal that asked for the clearing); inner layouts are emptied and deleted.
void clearLayout(QLayout* layout);

// A caption: caption font, secondary colour, wrapping, plain text.
QLabel* makeCaption(QWidget* parent);

// A row, vertically centred, of a title and, at the trailing edge, a value in
// monospaced digits; both plain text, wrapping when the row is narrow.
QWidget* makeValueRow(QWidget* parent, QLabel*& title, QLabel*& value);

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
