// The arithmetic of fitting a page into the app's window: how much height a
// centred window may take on the screen, and how tall a page's scroll area
// and window content then are. Sizes are in device-independent units.
//
//   float room = RoomUnits(0, 1080, 27, 1080, 48, 0, 1.0f);   // 929
//   PageHeights h = PageHeight(content_min_height, room - 2 * p, p);
//
// Thread-safe: pure functions.
#pragma once

namespace zumro::app {

// The room for a window centred on a monitor from monitor_top to
// monitor_bottom whose work area runs from area_top to area_bottom, keeping
// the reserves clear, in units at scale (device pixels per unit; 0 or below
// counts as 1). 0 for an invalid geometry or no room.
float RoomUnits(int monitor_top, int monitor_bottom, int area_top, int area_bottom, int reserve_top,
                int reserve_bottom, float scale);

struct PageHeights {
  // The scroll area's minimum height.
  int scroll = 0;
  // The window content's height: the scroll area with padding p around it.
  int content = 0;
};
// A page whose content needs min_height in a room (0 or below: unknown):
// the whole page when it fits, else a scroll area as tall as the room
// allows (never negative).
PageHeights PageHeight(int min_height, float room, int p);

}  // namespace zumro::app
