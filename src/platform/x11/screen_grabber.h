// Reads the main display's pixels into memory: through MIT-SHM when the server offers it (the
// server copies straight into a shared segment), else with a plain GetImage.
//
// Threading: one thread at a time; it owns its own connection.
#pragma once

#include <cstdint>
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

 private:
  struct Shm;
  ScreenGrabber(std::unique_ptr<Connection> connection, int band_rows);
  Image GrabShm(const Rect& bounds);
  Image GrabPlain(const Rect& bounds);

  std::unique_ptr<Connection> connection_;
  int band_rows_ = 0;
  bool use_shm_ = false;
  std::unique_ptr<Shm> shm_;
  std::vector<std::uint8_t> converted_;
};

}  // namespace Velarn::Platform::X11
