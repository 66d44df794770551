// The desktop's form of a question that needs a typed answer: a small dialog
// with the message, one labelled field and the buttons.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/ports.h"
#include "kit/text.h"

namespace kit {

// Blocks until the dialog closes and returns the index in `buttons` of the one clicked. `text` is
// both the field's first content and its result, and it is overwritten however the dialog ends, so
// a caller that must drop a cancelled edit has to look at the index.
int Ports::askText(QWidget* parent, const QString& title, const QString& message, const QString& fieldLabel,
                   const QString& fieldName, QString& text, const std::vector<DialogButton>& buttons) {
  QDialog dialog(parent);
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(&dialog);
  setPlainText(heading, title);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  heading->setWordWrap(true);
  layout->addWidget(heading);
  auto* body = new QLabel(&dialog);
  setPlainText(body, message);
  body->setWordWrap(true);
  layout->addWidget(body);
  auto* form = new QFormLayout;
  auto* field = new QLineEdit(text, &dialog);
  field->setObjectName(fieldName);
  form->addRow(fieldLabel, field);
  layout->addLayout(form);
  auto* box = new QDialogButtonBox(&dialog);
  int chosen = -1;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const auto role = buttons[i].role == DialogButton::Role::Cancel        ? QDialogButtonBox::RejectRole
                      : buttons[i].role == DialogButton::Role::Destructive ? QDialogButtonBox::DestructiveRole
                                                                           : QDialogButtonBox::AcceptRole;
    QPushButton* button = box->addButton(forMnemonic(buttons[i].text), role);
    // Each button, Cancel included, ends the dialog as Accepted, which leaves Rejected for Escape
    // or closing the window. `chosen` can be captured by reference because exec() returns before
    // it goes out of scope.
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &chosen, i] {
      chosen = static_cast<int>(i);
      dialog.done(QDialog::Accepted);
    });
    // Keeps the first Cancel button as the answer for a dismissed dialog: with {Save, Cancel} it
    // is 1, and without a Cancel button it stays -1.
    if (buttons[i].role == DialogButton::Role::Cancel) chosen = chosen < 0 ? static_cast<int>(i) : chosen;
  }
  const int cancel = chosen;
  layout->addWidget(box);
  if (dialog.exec() != QDialog::Accepted) chosen = cancel;
  text = field->text();
  return chosen;
}

}  // namespace kit
