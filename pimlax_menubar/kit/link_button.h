#pragma once

#include <QPushButton>

namespace kit {

// A flat button drawn as a link: the palette's link colour, no frame, a
// pointing-hand cursor. Its text is shown as given, never as a mnemonic.
class LinkButton : public QPushButton {
  Q_OBJECT
 public:
  explicit LinkButton(QWidget* parent = nullptr);
  void setLinkText(const QString& text);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
};

}  // namespace kit
