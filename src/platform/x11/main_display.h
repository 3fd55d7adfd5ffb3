// Reads which rectangle of the X screen is the main display (see ChooseMainDisplay) over an XCB
// connection: RandR's primary output and the CRTCs, in two round trips however many outputs there
// are. The capture tool asks on its own XCB connection; input asks on its Xlib connection's.
//
// Threading: one thread at a time, as its connection is used.
#pragma once

#include <cstdint>

#include "platform/x11/geometry.h"

struct xcb_connection_t;

namespace Velarn::Platform::X11 {

class MainDisplayQuery {
 public:
  // The screen whose root window is `root`, `width` x `height` pixels when the connection was made
  // (its size is read again with RandR's).
  MainDisplayQuery(xcb_connection_t* connection, std::uint32_t root, int width, int height);

  // Asks the server now, so that a change of layout applies at once. The whole screen when RandR
  // is missing, older than 1.3 or fails. Raises IoError when the connection is lost.
  Rect Read();

  // Starts the extension query without waiting, so its round trip overlaps other work.
  static void Prefetch(xcb_connection_t* connection);

 private:
  xcb_connection_t* connection_;
  std::uint32_t root_;
  int width_;
  int height_;
  // RandR 1.3 or later; known after the first Read.
  enum class Support { kUnknown, kUsable, kUnusable } support_ = Support::kUnknown;
};

}  // namespace Velarn::Platform::X11
