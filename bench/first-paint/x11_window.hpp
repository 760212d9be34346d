// What the benchmark reads from the display: the window of a process by title, a census of its
// pixels, and the close request a window manager sends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>

namespace qelvo::bench {

// The viewable top-level window titled `name` that process `pid` owns (_NET_WM_PID), or 0.
Window find_window(Display* display, const std::string& name, pid_t pid);

struct PixelCensus {
  std::size_t pixels = 0;
  std::size_t colours = 0;   // distinct colours
  std::size_t light = 0;     // pixels with every channel at 0xD8 or above
  std::size_t matching = 0;  // pixels equal to the colour asked for
};

// Reads the pixels of a window (as shown on the screen) or of a pixmap; all zero when they cannot
// be read.
PixelCensus census(Display* display, Drawable drawable, unsigned long rgb);

void request_close(Display* display, Window window);

}  // namespace qelvo::bench
