#include "platform/x11/geometry.h"

namespace Velarn::Platform::X11 {

Rect ChooseMainDisplay(const ScreenLayout& layout) {
  const Rect screen{0, 0, static_cast<double>(layout.width), static_cast<double>(layout.height)};
  for (const auto& output : layout.outputs) {
    if (!output.primary || !output.crtc) continue;
    const Rect& crtc = *output.crtc;
    // A CRTC partly outside the screen (a panning or a layout being changed) cannot be captured
    // whole.
    const bool inside = crtc.Width > 0 && crtc.Height > 0 && crtc.X >= 0 && crtc.Y >= 0 &&
                        crtc.X + crtc.Width <= screen.Width &&
                        crtc.Y + crtc.Height <= screen.Height;
    return inside ? crtc : screen;
  }
  return screen;
}

}  // namespace Velarn::Platform::X11
