#include "kit/port_field.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include <charconv>
#include <string>

#include "kit/text.h"
#include "records/texts.h"

namespace kit {

PortField::PortField(QWidget* parent) : QLineEdit(parent) {
  setObjectName(QStringLiteral("port"));
  setFixedWidth(80);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // ASCII digits only: a locale's own digits or group marks would not read back as the same port.
  setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,9}")), this));
  connect(this, &QLineEdit::editingFinished, this, [this] {
    if (const auto typed = port()) emit committed(*typed);
  });
}

void PortField::setPort(std::int64_t port) {
  shown_ = port;
  if (hasFocus() && isModified()) return;
  const QString text = qs(records::decimal(port));
  if (this->text() != text) setText(text);
}

void PortField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // An emptied field commits nothing and shows the port again.
  if (!port()) setText(qs(records::decimal(shown_)));
}

std::optional<std::int64_t> PortField::port() const {
  const std::string digits = utf8(text());
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace kit
