#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

// One section of a settings form: a text header above a rounded panel that
// holds the section's rows. Embedding pages stack sections in a column.
class FormSection : public QWidget {
  Q_OBJECT
 public:
  // A header that may be a name is cut on one line; a fixed text that a narrow column cannot hold
  // on one line takes up to `headerLines` lines.
  explicit FormSection(QWidget* parent = nullptr, int headerLines = 1);
  void setHeader(const QString& text);
  QLabel* header() const { return header_; }
  QVBoxLayout* rows() const { return rows_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QLabel* header_;
  QWidget* panel_;
  QVBoxLayout* rows_;
};

// A caption: caption font, secondary colour, wrapping, plain text.
QLabel* makeCaption(QWidget* parent);

// A row, vertically centred, of a title and, at the trailing edge, a value in
// monospaced digits; both plain text, wrapping when the row is narrow.
QWidget* makeValueRow(QWidget* parent, QLabel*& title, QLabel*& value);
