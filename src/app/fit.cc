/*
 * Turns monitor and work-area edges into the height a centred window may take, then splits such a
 * height between a page's scroll area and the padding around it.
 */
#include "app/fit.h"

#include <algorithm>
#include <cmath>

namespace zumro::app {

float RoomUnits(int monitor_top, int monitor_bottom, int area_top, int area_bottom, int reserve_top,
                int reserve_bottom, float scale) {
  if (monitor_top >= monitor_bottom || area_top >= area_bottom || reserve_top < 0 ||
      reserve_bottom < 0) {
    return 0;
  }
  const int mid = (monitor_top + monitor_bottom) / 2;
  // A centred window grows equally both ways, so the tighter side counts twice. For 0–1080, area
  // 27–1080 and reserve 48, up is 465 and down 540, giving 930, less one unit: 929.
  const int up = mid - reserve_top - area_top;
  const int down = area_bottom - reserve_bottom - mid;
  const int m = std::min(up, down);
  if (2 * m <= 0) return 0;
  if (scale <= 0) scale = 1;
  const float q = static_cast<float>(2 * m) / scale;
  const float r = std::floor(q);
  return std::max(r - 1, 0.0f);
}

PageHeights PageHeight(int min_height, float room, int p) {
  int h = min_height;
  if (room > 0 && static_cast<float>(h + 2 * p) > room) {
    h = std::max(static_cast<int>(room) - 2 * p, 0);
  }
  return {.scroll = h, .content = 2 * p + h};
}

}  // namespace zumro::app
