#pragma once

#include <string_view>

namespace app_identity {

// The product's display word, used in every window title.
inline constexpr std::string_view display_name = "zuNOR";
inline constexpr int main_window_width = 1440;
inline constexpr int main_window_height = 920;
// The main window never gets smaller than this.
inline constexpr int main_window_min_width = 900;
inline constexpr int main_window_min_height = 640;

}  // namespace app_identity
