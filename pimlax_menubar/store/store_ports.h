#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace store {

// What the store asks of the platform it runs on. The application implements
// it with its windows; tests and the bench record the calls.
class StoreUi {
 public:
  virtual ~StoreUi() = default;
  // An informational request for the user's attention (not a critical one).
  virtual void requestAttention() = 0;
  // A modal question with two buttons, "stop and switch" (the default) and
  // "cancel" (also Escape); true only for the first.
  virtual bool confirm(const std::string& message, const std::string& informative) {
    (void)message;
    (void)informative;
    return false;
  }
  // A modal chooser of one folder whose accept button reads `acceptLabel`;
  // the chosen folder's local path, nothing when cancelled.
  virtual std::optional<std::string> chooseFolder(const std::string& acceptLabel) {
    (void)acceptLabel;
    return std::nullopt;
  }
  // Shows, raises and activates the main window.
  virtual void activate() {}
  // Tells of a failure in an alert with one button that closes it.
  virtual void tell(const std::string& title, const std::string& message) {
    (void)title;
    (void)message;
  }
};

// Notices of GPUs attached and detached. The store only keeps it alive.
class GPUConnectionObserver {
 public:
  virtual ~GPUConnectionObserver() = default;
};

// Makes the GPU observer: `changed` may be called on any thread. Gives the
// observer, or the text of why none could be made.
using GPUObserverFactory = std::function<std::variant<std::unique_ptr<GPUConnectionObserver>, std::string>(
    std::function<void()> changed)>;

// The recommended working-set size of the default Metal device in bytes; 0
// when there is none.
using MetalWorkingSetSource = std::function<std::uint64_t()>;

}  // namespace store
