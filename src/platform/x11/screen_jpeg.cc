#include "platform/x11/screen_jpeg.h"

#include "platform/band_jpeg_writer.h"
#include "platform/jpeg.h"

namespace Velarn::Platform::X11 {

void WriteScreenJpeg(ScreenGrabber& grabber, int fd, int longest, int quality) {
  const Rect bounds = grabber.MainDisplayBounds();
  const Size size{static_cast<int>(bounds.Width), static_cast<int>(bounds.Height)};
  const Size target = longest ? FitLongestSide(size, longest) : size;
  BandJpegWriter writer(fd, size, target, quality);
  // The server fills a small segment band by band, which costs far less than a fresh segment of the
  // whole screen; the next band is asked for before this one is scaled and encoded.
  grabber.GrabInBands(bounds, writer.BandRows(), [&](const ScreenGrabber::Image& rows, int, int, int) {
    writer.Write(rows.pixels, rows.stride, rows.height);
  });
  writer.Finish();
}

}  // namespace Velarn::Platform::X11
