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

  // Null when no display can be reached. With `band_rows` the picture is fetched that many rows at
  // a time through a small shared segment (cheaper for a process that grabs once); 0 fetches it
  // whole (cheaper for one that grabs again and again).
  static std::unique_ptr<ScreenGrabber> Open(int band_rows = 0);

  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;
  ~ScreenGrabber();

  // The main display's rectangle (the same one input injection maps onto), read now. Raises IoError
  // when the display is lost and InvalidOperationError when the server refuses to hand out its
  // pixels.
  Image Grab();

  // The same picture handed over in bands of rows from the top, every band but perhaps the last an
  // even number of rows: `band(rows, top, width, height)` with the whole picture's size. A band is
  // valid only during its call. Same errors as Grab.
  using BandSink = std::function<void(const Image& rows, int top, int width, int height)>;
  void GrabInBands(const BandSink& band);

 private:
  struct Shm;
  ScreenGrabber(std::unique_ptr<Connection> connection, int band_rows);
  // Hands the picture to `band` in bands through the shared segment; false when it has to be taken
  // whole instead (no banding asked, or a pixel layout other than BGRX).
  bool GrabShmBands(const Rect& bounds, const BandSink& band);
  Image GrabShm(const Rect& bounds);
  void MakeSegment(int width, int rows);
  void FetchRows(const Rect& bounds, int top, int count);
  Image GrabPlain(const Rect& bounds);

  std::unique_ptr<Connection> connection_;
  int band_rows_ = 0;
  bool use_shm_ = false;
  std::unique_ptr<Shm> shm_;
  std::vector<std::uint8_t> converted_;
};

}  // namespace Velarn::Platform::X11
