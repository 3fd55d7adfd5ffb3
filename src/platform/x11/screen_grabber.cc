#include "platform/x11/screen_grabber.h"

#include <algorithm>
#include <cstring>

#include "core/base/errors.h"

// X11 headers last: their macros (Status, None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace Velarn::Platform::X11 {

namespace {

constexpr const char* kRefusedText = "The X server did not hand out the screen's pixels.";
constexpr const char* kLostText = "The X display connection was lost.";

// Whether the image's pixels already are BGRX bytes, so they can be used without a copy.
bool IsBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xff0000 && image->green_mask == 0x00ff00 &&
         image->blue_mask == 0x0000ff;
}

int Shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A slow path for unusual visuals (16-bit and the like): converts pixel by pixel into BGRX.
void ConvertToBgrx(XImage* image, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(image->width) * image->height * 4);
  const int shifts[3] = {Shift(image->red_mask), Shift(image->green_mask), Shift(image->blue_mask)};
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      std::uint8_t* to = out.data() + (static_cast<std::size_t>(y) * image->width + x) * 4;
      for (int c = 0; c < 3; ++c) {
        const unsigned long top = masks[c] >> shifts[c];
        const unsigned long value = (pixel & masks[c]) >> shifts[c];
        to[2 - c] = static_cast<std::uint8_t>(top ? value * 255 / top : 0);
      }
      to[3] = 0xff;
    }
  }
}

}  // namespace

struct ScreenGrabber::Shm {
  Display* display = nullptr;
  int rows = 0;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;

  ~Shm() {
    if (attached) XShmDetach(display, &info);
    if (image) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

std::unique_ptr<ScreenGrabber> ScreenGrabber::Open() {
  auto connection = Connection::Open();
  if (!connection) return nullptr;
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(connection)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {
  use_shm_ = XShmQueryExtension(connection_->Get()) == True;
}

ScreenGrabber::~ScreenGrabber() {
  shm_.reset();
  if (!connection_->Lost()) connection_->Sync();
}

ScreenGrabber::Image ScreenGrabber::Grab() { return GrabWhole(connection_->MainDisplayBounds()); }

ScreenGrabber::Image ScreenGrabber::GrabWhole(const Rect& bounds) {
  if (use_shm_) {
    try {
      return GrabShm(bounds);
    } catch (const Core::InvalidOperationError&) {
      // A server that offers MIT-SHM but cannot share memory with us (another host, another IPC
      // namespace): read through the protocol instead from now on.
      shm_.reset();
      use_shm_ = false;
    }
  }
  return GrabPlain(bounds);
}

Rect ScreenGrabber::MainDisplayBounds() { return connection_->MainDisplayBounds(); }

void ScreenGrabber::GrabInBands(const Rect& bounds, int rows, const BandSink& band) {
  if (use_shm_) {
    bool handed = false;
    try {
      if (GrabShmBands(bounds, rows, [&](const Image& part, int top, int width, int height) {
            handed = true;
            band(part, top, width, height);
          })) {
        return;
      }
    } catch (const Core::InvalidOperationError&) {
      // Starting again from the top is only possible while nothing has been handed over.
      if (handed) throw;
      shm_.reset();
      use_shm_ = false;
    }
  }
  // Without a shared segment (or with an unusual pixel layout) the picture comes whole and is
  // handed on in bands of the height asked for.
  const Image whole = GrabWhole(bounds);
  const int step = rows > 0 ? rows : whole.height;
  for (int top = 0; top < whole.height; top += step) {
    const int count = std::min(step, whole.height - top);
    band({whole.pixels + static_cast<std::ptrdiff_t>(top) * whole.stride, whole.width, count,
          whole.stride},
         top, whole.width, whole.height);
  }
}

void ScreenGrabber::MakeSegment(int width, int rows) {
  Display* display = connection_->Get();
  shm_.reset();
  auto shm = std::make_unique<Shm>();
  shm->display = display;
  shm->rows = rows;
  const int screen = connection_->Screen();
  shm->image = XShmCreateImage(
      display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
      ZPixmap, nullptr, &shm->info, static_cast<unsigned>(width), static_cast<unsigned>(rows));
  if (!shm->image) throw Core::InvalidOperationError(kRefusedText);
  const auto bytes = static_cast<std::size_t>(shm->image->bytes_per_line) * rows;
  shm->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) throw Core::InvalidOperationError(kRefusedText);
  shm->info.shmaddr = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
  shm->image->data = shm->info.shmaddr;
  shm->info.readOnly = False;
  if (shm->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm->info.shmid, IPC_RMID, nullptr);
    throw Core::InvalidOperationError(kRefusedText);
  }
  XShmAttach(display, &shm->info);
  shm->attached = true;
  const bool attached = connection_->Sync();
  // Marked for removal at once: the segment goes away with its last user, even if this process
  // dies.
  shmctl(shm->info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shm->attached = false;
    if (connection_->Lost()) throw Core::IoError(kLostText);
    throw Core::InvalidOperationError(kRefusedText);
  }
  shm_ = std::move(shm);
}

void ScreenGrabber::FetchRows(const Rect& bounds, int top, int count) {
  XImage* image = shm_->image;
  image->height = count;
  // One round trip: the reply says the rows are in the segment, and an error comes back in its
  // place.
  const bool fetched =
      XShmGetImage(connection_->Get(), connection_->Root(), image, static_cast<int>(bounds.X),
                   static_cast<int>(bounds.Y) + top, AllPlanes) != 0;
  image->height = shm_->rows;
  if (!fetched || connection_->Lost()) {
    connection_->Sync();  // clears the error recorded for the request
    if (connection_->Lost()) throw Core::IoError(kLostText);
    throw Core::InvalidOperationError(kRefusedText);
  }
}

bool ScreenGrabber::GrabShmBands(const Rect& bounds, int band_rows, const BandSink& band) {
  const int width = static_cast<int>(bounds.Width);
  const int height = static_cast<int>(bounds.Height);
  const int rows = std::min(band_rows, height);
  if (rows <= 0 || rows >= height) return false;
  if (!shm_ || shm_->image->width != width || shm_->rows != rows) MakeSegment(width, rows);
  if (!IsBgrx(shm_->image)) return false;
  // The server fills the same small segment again and again instead of a fresh segment of the
  // whole picture's size, whose page faults (here and in the server) cost more than the copies
  // where faults are expensive (virtual machines).
  for (int top = 0; top < height; top += rows) {
    const int count = std::min(rows, height - top);
    FetchRows(bounds, top, count);
    band({reinterpret_cast<const std::uint8_t*>(shm_->image->data), width, count,
          shm_->image->bytes_per_line},
         top, width, height);
  }
  return true;
}

ScreenGrabber::Image ScreenGrabber::GrabShm(const Rect& bounds) {
  const int width = static_cast<int>(bounds.Width);
  const int height = static_cast<int>(bounds.Height);
  if (!shm_ || shm_->image->width != width || shm_->rows != height) MakeSegment(width, height);
  FetchRows(bounds, 0, height);
  XImage* image = shm_->image;
  if (IsBgrx(image)) {
    return {reinterpret_cast<const std::uint8_t*>(image->data), width, height,
            image->bytes_per_line};
  }
  ConvertToBgrx(image, converted_);
  return {converted_.data(), width, height, width * 4};
}

ScreenGrabber::Image ScreenGrabber::GrabPlain(const Rect& bounds) {
  Display* display = connection_->Get();
  const int width = static_cast<int>(bounds.Width);
  const int height = static_cast<int>(bounds.Height);
  XImage* image = XGetImage(display, connection_->Root(), static_cast<int>(bounds.X),
                            static_cast<int>(bounds.Y), static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  const bool ok = connection_->Sync() && image;
  if (!ok) {
    if (image) XDestroyImage(image);
    if (connection_->Lost()) throw Core::IoError(kLostText);
    throw Core::InvalidOperationError(kRefusedText);
  }
  if (IsBgrx(image)) {
    converted_.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      std::memcpy(converted_.data() + static_cast<std::size_t>(y) * width * 4,
                  image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(width) * 4);
    }
  } else {
    ConvertToBgrx(image, converted_);
  }
  XDestroyImage(image);
  return {converted_.data(), width, height, width * 4};
}

}  // namespace Velarn::Platform::X11
