// A small X client for the desktop tests: a window that covers the screen, shows a known picture
// and records the input that reaches it.
#pragma once

#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <vector>

// X11 headers last: their macros would break headers included after them.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace Velarn::Testing {

class TestWindow {
 public:
  // Colours of the four quadrants as 0xRRGGBB: red, green, blue, white.
  static constexpr unsigned long kQuadrantPixels[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};

  TestWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no display for the test client");
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    attributes.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask |
                            ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    WaitFor([](const XEvent& event) { return event.type == Expose; });
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() { XCloseDisplay(display_); }

  [[nodiscard]] Display* Get() const { return display_; }
  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }

  void PaintQuadrants() {
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    const Colormap colours = DefaultColormap(display_, DefaultScreen(display_));
    for (int q = 0; q < 4; ++q) {
      // The screen's own pixel value for the colour, whatever its depth.
      XColor colour{};
      colour.red = static_cast<unsigned short>(((kQuadrantPixels[q] >> 16) & 0xff) * 257);
      colour.green = static_cast<unsigned short>(((kQuadrantPixels[q] >> 8) & 0xff) * 257);
      colour.blue = static_cast<unsigned short>((kQuadrantPixels[q] & 0xff) * 257);
      XAllocColor(display_, colours, &colour);
      XSetForeground(display_, gc, colour.pixel);
      XFillRectangle(display_, window_, gc, (q % 2) * width_ / 2, (q / 2) * height_ / 2,
                     static_cast<unsigned>(width_ - width_ / 2),
                     static_cast<unsigned>(height_ - height_ / 2));
    }
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // Every event that has reached the window by now. Input posted and synced by another connection
  // before this call has been turned into events already, so one round trip brings them all in.
  std::vector<XEvent> TakeEvents() {
    XSync(display_, False);
    std::vector<XEvent> events;
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      events.push_back(event);
    }
    return events;
  }

  // The keysym that a key event types with the modifiers it carried.
  static KeySym TypedKeysym(XEvent event) {
    KeySym keysym = NoSymbol;
    char text[16];
    XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
    return keysym;
  }

  template <typename Predicate>
  void WaitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (predicate(event)) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw std::runtime_error("the test window saw no expected event in time");
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace Velarn::Testing
