#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace clients {

// "export KEY=VALUE" for the user to paste into a shell. The value is put in
// single quotes (each "'" as "'\''") when it holds any character outside
// A-Za-z0-9_./:@%+=,- so that pasting never splits it or runs a command;
// other values stay as they are. None when the key is no shell name.
std::optional<std::string> exportLine(std::string_view key, std::string_view value);

}  // namespace clients
