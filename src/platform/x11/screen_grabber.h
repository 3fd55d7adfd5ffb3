// Reads the main display's pixels into memory over a connection of its own (XCB): through MIT-SHM
// when the server offers it (the server copies straight into memory shared with us), else with a
// plain GetImage.
//
// Threading: one thread at a time; it owns its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/x11/geometry.h"

namespace Velarn::Platform::X11 {

class ScreenGrabber {
 public:
  // Pixels as 32-bit BGRX rows; valid until the next grab or the grabber's end.
  struct Image {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
  };

  // Null when no display can be reached.
  static std::unique_ptr<ScreenGrabber> Open();

  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;
  ~ScreenGrabber();

  // The main display's rectangle (the same one input injection maps onto), read now. Raises IoError
  // when the display is lost.
  Rect MainDisplayBounds();

  // The whole picture of the main display, read now. Raises IoError when the display is lost and
  // InvalidOperationError when the server refuses to hand out its pixels.
  Image Grab();

  // The picture of `bounds` (from MainDisplayBounds) handed over in bands of `rows` rows from the
  // top (the last one perhaps fewer): `band(rows, top, width, height)` with the whole picture's
  // size. The server fills the next band while `band` works on this one, in a small shared segment
  // of two bands, which costs a process that grabs once far less than a segment of the whole
  // picture. A band is valid only during its call. Same errors as Grab.
  using BandSink = std::function<void(const Image& rows, int top, int width, int height)>;
  void GrabInBands(const Rect& bounds, int rows, const BandSink& band);

 private:
  struct State;
  explicit ScreenGrabber(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace Velarn::Platform::X11
