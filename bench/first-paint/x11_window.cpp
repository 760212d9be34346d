/*
 * Finds a process's window by walking the X window tree, counts the pixels and colours of a
 * drawable, and asks a window to close. The search matches title, owning pid and visibility, and
 * yields 0 when no window fits. The census copies the image from the server and walks it once; its
 * colour table is static and reused, so calls must not overlap.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qelvo::bench {
namespace {

long window_pid(Display* display, Window window) {
  // True asks for an existing atom only: None means that no client has named this property yet, so
  // no window can carry it.
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands back format 32 data as an array of longs, even where a long has 64 bits, hence
    // the read through unsigned long.
    if (type == XA_CARDINAL && format == 32 && items == 1)
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// Depth first, testing a window before its descendants. The recursion matters because window
// managers often put a client's window inside a frame of their own, so it need not be a direct
// child of the root.
Window search(Display* display, Window root, const std::string& name, pid_t pid) {
  Window parent = 0, root_return = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* window_name = nullptr;
    if (XFetchName(display, children[i], &window_name) && window_name != nullptr) {
      if (name == window_name && window_pid(display, children[i]) == pid) {
        XWindowAttributes attributes;
        // IsViewable also requires every ancestor to be mapped, so a window inside a hidden frame
        // is passed over.
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
          found = children[i];
      }
      XFree(window_name);
    }
    if (found == 0) found = search(display, children[i], name, pid);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

Window find_window(Display* display, const std::string& name, pid_t pid) {
  return search(display, DefaultRootWindow(display), name, pid);
}

PixelCensus census(Display* display, Drawable drawable, unsigned long rgb) {
  PixelCensus c;
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth)) return c;
  XImage* image = XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return c;
  // One bit per 24-bit colour: the distinct colours are counted without a hash table, so a census
  // of the whole window stays cheap enough to repeat every few milliseconds.
  static std::vector<std::uint8_t> seen(1u << 21);
  // The table outlives the call, so the bits of the previous census must be cleared or its colours
  // would be missing from this count.
  std::memset(seen.data(), 0, seen.size());
  const bool packed = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  for (int y = 0; y < image->height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      // The mask drops the top byte, which is not part of the colour and would index past the
      // table. For the same reason `rgb` must be a plain 24-bit value to match.
      const unsigned long pixel =
          (packed ? row[x] : static_cast<std::uint32_t>(XGetPixel(image, x, y))) & 0xFFFFFFu;
      // Colour 0x00000A, for example, is bit 2 of byte 1.
      std::uint8_t& byte = seen[pixel >> 3];
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << (pixel & 7));
      if ((byte & bit) == 0) {
        byte |= bit;
        ++c.colours;
      }
      if (((pixel >> 16) & 0xff) >= 0xD8 && ((pixel >> 8) & 0xff) >= 0xD8 && (pixel & 0xff) >= 0xD8)
        ++c.light;
      if (pixel == rgb) ++c.matching;
    }
  }
  c.pixels = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
  XDestroyImage(image);
  return c;
}

void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // XSendEvent only queues the request; without the flush it could stay in the client's buffer.
  XFlush(display);
}

}  // namespace qelvo::bench
