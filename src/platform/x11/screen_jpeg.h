// The capture tool's work: one JPEG of the main display, written to a file descriptor while the
// screen's pixels arrive. In a library of its own so that a benchmark can time it in-process.
#pragma once

#include "platform/x11/screen_grabber.h"

namespace Velarn::Platform::X11 {

// Writes the main display of `grabber`'s server to `fd` (not closed here) as a JPEG at `quality`,
// made to fit `longest` pixels on its longer side (0: at full size). Raises the grabber's errors,
// InvalidDataError when it cannot be encoded and IoError when `fd` cannot be written.
void WriteScreenJpeg(ScreenGrabber& grabber, int fd, int longest, int quality);

}  // namespace Velarn::Platform::X11
