// A busy picture on the screen of the X display that DISPLAY names: a window covering the screen, in tiles of
// noise, gradients, stripes and flat colour, like a desktop with photos, text and widgets. Captures of it cost
// what captures of a real desktop cost. The window lasts as long as the object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
// Xlib's Status macro would hide the Status members of the core's sessions in the benchmarks.
#undef Status

namespace Velarn::Bench {

class BusyScreen {
 public:
  // `events`: the X events the window selects (for a benchmark that watches input reach it).
  explicit BusyScreen(long events = 0) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = events;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width_) * height_);
    std::mt19937 random(42);
    constexpr int kTile = 32;
    for (int ty = 0; ty < height_; ty += kTile) {
      for (int tx = 0; tx < width_; tx += kTile) {
        const int kind = static_cast<int>(random() % 4);
        const std::uint32_t base = random() & 0xffffff;
        for (int y = ty; y < std::min(ty + kTile, height_); ++y) {
          for (int x = tx; x < std::min(tx + kTile, width_); ++x) {
            std::uint32_t p = base;
            if (kind == 0) p = random() & 0xffffff;
            if (kind == 1) p = ((x * 255 / width_) << 16) | ((y * 255 / height_) << 8) | (base & 0xff);
            if (kind == 2) p = ((x + y) % 6 < 3) ? 0x202020 : 0xf0f0f0;
            pixels[static_cast<std::size_t>(y) * width_ + x] = p;
          }
        }
      }
    }
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width_),
                                 static_cast<unsigned>(height_), 32, width_ * 4);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_));
    XFreeGC(display_, gc);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display_, False);
  }
  ~BusyScreen() {
    if (display_) XCloseDisplay(display_);
  }
  BusyScreen(const BusyScreen&) = delete;
  BusyScreen& operator=(const BusyScreen&) = delete;

  [[nodiscard]] bool Shown() const { return display_ != nullptr; }
  [[nodiscard]] Display* Get() const { return display_; }
  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace Velarn::Bench
