#include "shells/desktop/host/app_icon.hpp"

#include <cstdlib>

namespace velmora::shell {

const std::vector<std::uint8_t>& app_icon_rgba() {
  // A rounded blue square with a white "V", drawn once.
  static const std::vector<std::uint8_t> icon = [] {
    constexpr int n = static_cast<int>(kAppIconSize);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4, 0);
    constexpr int radius = 28;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const int dx = x < radius ? radius - x : (x >= n - radius ? x - (n - radius - 1) : 0);
        const int dy = y < radius ? radius - y : (y >= n - radius ? y - (n - radius - 1) : 0);
        if (dx * dx + dy * dy > radius * radius) continue;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
        // The two strokes of the V meet at the bottom centre.
        const int left = 30 + (y - 30) * 45 / 90;
        const int right = n - 1 - left;
        const bool stroke = y >= 30 && y <= 120 && (std::abs(x - left) < 9 || std::abs(x - right) < 9);
        p[0] = stroke ? 255 : 32;
        p[1] = stroke ? 255 : 96;
        p[2] = stroke ? 255 : 200;
        p[3] = 255;
      }
    }
    return px;
  }();
  return icon;
}

}  // namespace velmora::shell
