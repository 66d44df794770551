#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

// One section of a settings form: a text header above a rounded panel that
// holds the section's rows. Embedding pages stack sections in a column.
class FormSection : public QWidget {
  Q_OBJECT
 public:
  explicit FormSection(QWidget* parent = nullptr);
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

// A row, vertically centred, of a title, a flexible space and a value in
// monospaced digits; both plain text.
QWidget* makeValueRow(QWidget* parent, QLabel*& title, QLabel*& value);
