// Windows of a test's X display by their titles, and pictures of them.
//
//   auto win = testbed::FindXWindow(x.Display(), "Sign In");
//   auto shot = testbed::Screenshot(x.Display(), win->id, dir + "/sign-in.png");
//   EXPECT_EQ(shot->width, win->width);
//   EXPECT_FALSE(shot->Blank());
//
// Screenshot writes PNG with xwd and ImageMagick's convert: what the window
// shows on the screen, at its size in the display's pixels.
//
// Thread-safe: yes (each call runs programs of its own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zumro::testbed {

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the screen
  int width = 0, height = 0;
  bool viewable = false;  // mapped and all its ancestors too
};

// The windows whose name is title, depth first from the root and siblings
// front to back (top-level windows: the one in front first).
base::Result<std::vector<XWindow>> FindXWindows(const std::string& display, std::string_view title);
// The window named title that the user sees: of several, the first viewable
// one of FindXWindows (top-level: the one in front), else the first; an
// error when none has the name.
base::Result<XWindow> FindXWindow(const std::string& display, std::string_view title);
base::Result<XWindow> XWindowById(const std::string& display, unsigned long id);
// The screen's top-level windows that have a name, front to back, a line
// each ("0x… "name" 480x320+400+352 viewable"): what a failed case saw.
base::Result<std::string> DescribeTopLevelWindows(const std::string& display);

struct Picture {
  int width = 0;
  int height = 0;
  long colors = 0;  // distinct colours in it
  // One colour all over: nothing was drawn.
  bool Blank() const { return colors <= 1; }
};

// Writes the window's picture to png_path (PNG).
base::Result<Picture> Screenshot(const std::string& display, unsigned long window,
                                 const std::string& png_path);
// The size and colours of an image file.
base::Result<Picture> ReadPicture(const std::string& path);

}  // namespace zumro::testbed
