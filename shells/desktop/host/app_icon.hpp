#pragma once

// The application icon shared by the window and the tray: 150 x 150 pixels
// of 8-bit RGBA samples.

#include <cstdint>
#include <vector>

namespace velmora::shell {

inline constexpr std::uint32_t kAppIconSize = 150;

// 90,000 bytes, rows from the top.
const std::vector<std::uint8_t>& app_icon_rgba();

}  // namespace velmora::shell
