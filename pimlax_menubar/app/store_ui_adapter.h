#pragma once

#include <functional>

#include "kit/ports.h"
#include "store/store_ports.h"

class QWidget;

namespace app {

// The store's platform port over the kit's ports: the app and the page harness give their store the
// same one, so both ask the same questions.
class StoreUiAdapter : public store::StoreUi {
 public:
  StoreUiAdapter(kit::Ports& ports, std::function<QWidget*()> mainWindow);
  void requestAttention() override;
  bool confirm(const std::string& message, const std::string& informative) override;
  std::optional<std::string> chooseFolder(const std::string& acceptLabel) override;
  void activate() override;
  void tell(const std::string& title, const std::string& message) override;

 private:
  kit::Ports& ports_;
  std::function<QWidget*()> mainWindow_;
};

}  // namespace app
