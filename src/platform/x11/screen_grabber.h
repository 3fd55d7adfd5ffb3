// Reads the main display's pixels into memory: through MIT-SHM when the server offers it (the
// server copies straight into a shared segment), else with a plain GetImage.
//
// Threading: one thread at a time; it owns its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/x11/connection.h"

namespace Velarn::Platform::X11 {

class ScreenGrabber {
 public:
  // Pixels as 32-bit BGRX rows; valid until the next Grab or the grabber's end.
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
  // when the display is lost and InvalidOperationError when the server refuses to hand out its
  // pixels.
  Image Grab();

  // The main display's rectangle, read now; raises IoError when the display is lost.
  Rect MainDisplayBounds();

  // The picture of `bounds` (from MainDisplayBounds) handed over in bands of `rows` rows from the
  // top (the last one perhaps fewer): `band(rows, top, width, height)` with the whole picture's
  // size. Through MIT-SHM the bands come one by one through a small shared segment, which costs a
  // process that grabs once far less than a segment of the whole picture. A band is valid only
  // during its call. Same errors as Grab.
  using BandSink = std::function<void(const Image& rows, int top, int width, int height)>;
  void GrabInBands(const Rect& bounds, int rows, const BandSink& band);

 private:
  struct Shm;
  explicit ScreenGrabber(std::unique_ptr<Connection> connection);
  Image GrabWhole(const Rect& bounds);
  // Hands the picture to `band` in bands through the shared segment; false when it has to be taken
  // whole instead (bands as tall as the picture, or a pixel layout other than BGRX).
  bool GrabShmBands(const Rect& bounds, int rows, const BandSink& band);
  Image GrabShm(const Rect& bounds);
  void MakeSegment(int width, int rows);
  void FetchRows(const Rect& bounds, int top, int count);
  Image GrabPlain(const Rect& bounds);

  std::unique_ptr<Connection> connection_;
  bool use_shm_ = false;
  std::unique_ptr<Shm> shm_;
  std::vector<std::uint8_t> converted_;
};

}  // namespace Velarn::Platform::X11
