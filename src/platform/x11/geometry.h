// Points and rectangles of the desktop, and the choice of the one rectangle that both the screen
// capture and input injection treat as the main display.
#pragma once

#include <optional>
#include <vector>

namespace Velarn::Platform::X11 {

// A position on the X screen in pixels; doubles, so a mapped fraction is not rounded before it must
// be.
struct Point {
  double X = 0;
  double Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Origin x, origin y, width, height, in that order.
struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What RandR tells about the screen: its size and, per output, whether it is the primary one and
// the rectangle of the CRTC that drives it (none when the output is off).
struct ScreenLayout {
  struct Output {
    bool primary = false;
    std::optional<Rect> crtc;
  };
  int width = 0;
  int height = 0;
  std::vector<Output> outputs;
};

// The main display: the primary output's CRTC when there is one that is lit and lies on the screen,
// else the whole screen. Capture and input both use this one rectangle, so a viewer's fractions
// land on the pixels it was shown.
Rect ChooseMainDisplay(const ScreenLayout& layout);

}  // namespace Velarn::Platform::X11
