#pragma once

#include <optional>
#include <string>

namespace store {

// The menus' state: the action a menu item runs now and the refusal its direct part wrote, told once
// the action ends. Only the shell's object (store/shell_model.h) writes it.
class ShellState {
 private:
  friend class ShellModel;

  // The title of the menu item whose action's direct part runs now.
  std::optional<std::string> menuAction_{};
  // What that part wrote to refuse (the output, or the image's or Eject's message).
  std::optional<std::string> menuRefusal_{};
};

}  // namespace store
