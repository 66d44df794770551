#pragma once

#include <QLineEdit>
#include <cstdint>
#include <optional>

namespace kit {

// A port number field (object name "port"): 80 wide, right-aligned, 1 to 9 ASCII digits, numbers
// written without digit grouping in any locale. It only commits what was typed (Return or focus
// loss); the range is the service's to check.
class PortField : public QLineEdit {
  Q_OBJECT
 public:
  explicit PortField(QWidget* parent = nullptr);
  // Shows `port`, unless the user is editing the field: what they type survives store changes.
  void setPort(std::int64_t port);
  // The number in the field now; none while it holds no digits.
  std::optional<std::int64_t> port() const;

 signals:
  void committed(std::int64_t port);

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::int64_t shown_ = 0;
};

}  // namespace kit
