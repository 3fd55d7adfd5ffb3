#include "platform/x11/screen_grabber.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "core/base/errors.h"
#include "platform/x11/main_display.h"

namespace Velarn::Platform::X11 {

namespace {

constexpr const char* kRefusedText = "The X server did not hand out the screen's pixels.";
constexpr const char* kLostText = "The X display connection was lost.";
// A band is asked for while the one before it is being worked on: two bands in flight at most.
constexpr int kSlots = 2;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// How the server lays out a ZPixmap of the root window's depth.
struct PixelFormat {
  int bits_per_pixel = 32;
  int scanline_pad = 32;
  bool msb_first = false;
  std::uint32_t masks[3] = {0xff0000, 0x00ff00, 0x0000ff};  // red, green, blue

  [[nodiscard]] int Stride(int width) const {
    return (width * bits_per_pixel + scanline_pad - 1) / scanline_pad * scanline_pad / 8;
  }
  // Whether the pixels already are BGRX bytes, so they can be used without a copy.
  [[nodiscard]] bool IsBgrx() const {
    return bits_per_pixel == 32 && !msb_first && masks[0] == 0xff0000 && masks[1] == 0x00ff00 &&
           masks[2] == 0x0000ff;
  }
};

int Shift(std::uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A slow path for unusual layouts (16-bit and the like): converts pixel by pixel into BGRX.
void ConvertToBgrx(const PixelFormat& format, const std::uint8_t* rows, int stride, int width,
                   int count, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(width) * count * 4);
  const int bytes = format.bits_per_pixel / 8;
  for (int y = 0; y < count; ++y) {
    const std::uint8_t* from = rows + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* to = out.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, from += bytes, to += 4) {
      std::uint32_t pixel = 0;
      for (int b = 0; b < bytes; ++b) {
        const int shift = format.msb_first ? 8 * (bytes - 1 - b) : 8 * b;
        pixel |= static_cast<std::uint32_t>(from[b]) << shift;
      }
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t top = format.masks[c] >> Shift(format.masks[c]);
        const std::uint32_t value = (pixel & format.masks[c]) >> Shift(format.masks[c]);
        to[2 - c] = static_cast<std::uint8_t>(top ? value * 255 / top : 0);
      }
      to[3] = 0xff;
    }
  }
}

// Memory the server and this process share: a memfd handed over as a file descriptor where the
// server takes one (MIT-SHM 1.2 on a local socket), else a System V segment.
struct Segment {
  xcb_connection_t* connection = nullptr;
  xcb_shm_seg_t id = 0;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int sysv_id = -1;
  bool attached = false;

  ~Segment() {
    if (attached && !xcb_connection_has_error(connection)) xcb_shm_detach(connection, id);
    if (data && sysv_id < 0) munmap(data, size);
    if (data && sysv_id >= 0) shmdt(data);
  }
};

// Whether the connection runs over a local socket, the only kind a file descriptor can travel on.
bool LocalSocket(xcb_connection_t* connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address),
                     &length) == 0 &&
         address.ss_family == AF_UNIX;
}

}  // namespace

struct ScreenGrabber::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  PixelFormat format;
  std::optional<MainDisplayQuery> main;
  enum class Shared { kFd, kSysV, kNone } shared = Shared::kNone;
  std::unique_ptr<Segment> segment;
  // The whole picture when it did not come through the segment in BGRX.
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> converted;

  ~State() {
    segment.reset();
    if (connection) xcb_disconnect(connection);
  }

  [[nodiscard]] bool Lost() const { return xcb_connection_has_error(connection) != 0; }

  [[noreturn]] void Fail() const {
    if (Lost()) throw Core::IoError(kLostText);
    throw Core::InvalidOperationError(kRefusedText);
  }

  // A segment of at least `bytes`, attached; false when the server does not share memory with us.
  bool Attach(std::size_t bytes, xcb_void_cookie_t& attach) {
    if (segment && segment->size >= bytes) return true;
    segment.reset();
    auto made = std::make_unique<Segment>();
    made->connection = connection;
    made->size = bytes;
    made->id = xcb_generate_id(connection);
    if (shared == Shared::kFd) {
      const int fd = memfd_create("velarn-screen", MFD_CLOEXEC);
      if (fd < 0) return false;
      // Mapped with its pages in place: one call instead of a page fault for each page, which
      // costs a process that grabs once more than the copies themselves where faults are
      // expensive (virtual machines).
      void* data = ftruncate(fd, static_cast<off_t>(bytes)) == 0
                       ? mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0)
                       : MAP_FAILED;
      if (data == MAP_FAILED) {
        close(fd);
        return false;
      }
      made->data = static_cast<std::uint8_t*>(data);
      // The descriptor is closed once it is sent.
      attach = xcb_shm_attach_fd_checked(connection, made->id, fd, 0);
    } else {
      made->sysv_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (made->sysv_id < 0) return false;
      void* data = shmat(made->sysv_id, nullptr, SHM_RDONLY);
      if (data == reinterpret_cast<void*>(-1)) {
        shmctl(made->sysv_id, IPC_RMID, nullptr);
        made->sysv_id = -1;
        return false;
      }
      made->data = static_cast<std::uint8_t*>(data);
      attach = xcb_shm_attach_checked(connection, made->id, static_cast<std::uint32_t>(made->sysv_id), 0);
    }
    made->attached = true;
    segment = std::move(made);
    return true;
  }

  // The server said no to the shared memory: detach and read through the protocol from now on.
  void StopSharing() {
    segment.reset();
    shared = Shared::kNone;
  }
};

namespace {

// One band asked of the server, through the segment or in the reply.
struct Band {
  int top = 0;
  int count = 0;
  int slot = 0;
  std::optional<xcb_shm_get_image_cookie_t> shared;
  std::optional<xcb_get_image_cookie_t> plain;
};

}  // namespace

std::unique_ptr<ScreenGrabber> ScreenGrabber::Open() {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  state->connection = xcb_connect(nullptr, &screen_number);
  if (state->Lost()) return nullptr;
  // Both extension queries travel at once, while the setup is read below.
  xcb_prefetch_extension_data(state->connection, &xcb_shm_id);
  MainDisplayQuery::Prefetch(state->connection);
  const xcb_setup_t* setup = xcb_get_setup(state->connection);
  auto roots = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return nullptr;
  const xcb_screen_t* screen = roots.data;
  state->root = screen->root;
  state->main.emplace(state->connection, screen->root, screen->width_in_pixels,
                      screen->height_in_pixels);

  PixelFormat& format = state->format;
  format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      format.bits_per_pixel = it.data->bits_per_pixel;
      format.scanline_pad = it.data->scanline_pad;
    }
  }
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != screen->root_visual) continue;
      format.masks[0] = visuals.data->red_mask;
      format.masks[1] = visuals.data->green_mask;
      format.masks[2] = visuals.data->blue_mask;
    }
  }

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(state->connection, &xcb_shm_id);
  if (shm && shm->present) {
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
        state->connection, xcb_shm_query_version(state->connection), &error));
    std::free(error);
    if (version) {
      const bool fds = version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 2);
      state->shared = fds && LocalSocket(state->connection) ? State::Shared::kFd : State::Shared::kSysV;
    }
  }
  if (state->Lost()) return nullptr;
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(state)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenGrabber::~ScreenGrabber() = default;

Rect ScreenGrabber::MainDisplayBounds() { return state_->main->Read(); }

ScreenGrabber::Image ScreenGrabber::Grab() {
  const Rect bounds = MainDisplayBounds();
  Image whole;
  GrabInBands(bounds, static_cast<int>(bounds.Height), [&](const Image& rows, int, int, int) {
    whole = rows;
    // Kept beyond the call: a picture that did not come through the segment is copied.
    if (!state_->segment || rows.pixels < state_->segment->data ||
        rows.pixels >= state_->segment->data + state_->segment->size) {
      state_->whole.assign(rows.pixels, rows.pixels + static_cast<std::size_t>(rows.stride) * rows.height);
      whole.pixels = state_->whole.data();
    }
  });
  return whole;
}

void ScreenGrabber::GrabInBands(const Rect& bounds, int band_rows, const BandSink& band) {
  State& s = *state_;
  if (s.Lost()) throw Core::IoError(kLostText);
  const int width = static_cast<int>(bounds.Width);
  const int height = static_cast<int>(bounds.Height);
  if (width <= 0 || height <= 0) throw Core::InvalidOperationError(kRefusedText);
  const int rows = std::clamp(band_rows, 1, height);
  const int slots = rows < height ? kSlots : 1;
  const int stride = s.format.Stride(width);
  const std::size_t slot_bytes = static_cast<std::size_t>(stride) * rows;

  bool handed = false;
  for (;;) {
    std::optional<xcb_void_cookie_t> attach;
    if (s.shared != State::Shared::kNone) {
      xcb_void_cookie_t cookie{};
      if (s.Attach(slot_bytes * slots, cookie)) {
        if (cookie.sequence != 0) attach = cookie;
      } else {
        s.StopSharing();
      }
    }
    std::deque<Band> asked;
    int next_top = 0;
    const auto ask = [&](int slot) {
      Band b;
      b.top = next_top;
      b.count = std::min(rows, height - next_top);
      b.slot = slot;
      const auto x = static_cast<std::int16_t>(bounds.X);
      const auto y = static_cast<std::int16_t>(bounds.Y + next_top);
      if (s.shared != State::Shared::kNone) {
        b.shared = xcb_shm_get_image(s.connection, s.root, x, y, static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(b.count), ~0u,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment->id,
                                     static_cast<std::uint32_t>(slot_bytes * slot));
      } else {
        b.plain = xcb_get_image(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, x, y,
                                static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(b.count),
                                ~0u);
      }
      next_top += b.count;
      asked.push_back(b);
    };
    const auto discard = [&] {
      for (const Band& b : asked) {
        xcb_discard_reply(s.connection, b.shared ? b.shared->sequence : b.plain->sequence);
      }
      asked.clear();
    };
    for (int slot = 0; slot < slots && next_top < height; ++slot) ask(slot);
    xcb_flush(s.connection);

    bool refused = false;
    if (attach) {
      // No round trip of its own: the bands asked after it answer first.
      xcb_generic_error_t* error = xcb_request_check(s.connection, *attach);
      refused = error != nullptr;
      std::free(error);
      if (!refused && s.segment->sysv_id >= 0) {
        // The server holds it now: the segment goes away with its last user, even if this
        // process dies.
        shmctl(s.segment->sysv_id, IPC_RMID, nullptr);
      }
    }
    while (!refused && !asked.empty()) {
      const Band b = asked.front();
      asked.pop_front();
      xcb_generic_error_t* error = nullptr;
      const std::uint8_t* pixels = nullptr;
      Reply<xcb_get_image_reply_t> plain;
      if (b.shared) {
        const Reply<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(s.connection, *b.shared, &error));
        if (reply && reply->size >= static_cast<std::size_t>(stride) * b.count) {
          pixels = s.segment->data + slot_bytes * b.slot;
        }
      } else {
        plain.reset(xcb_get_image_reply(s.connection, *b.plain, &error));
        if (plain && static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) >=
                         static_cast<std::size_t>(stride) * b.count) {
          pixels = xcb_get_image_data(plain.get());
        }
      }
      std::free(error);
      if (!pixels) {
        // Starting again without the segment is only possible while nothing has been handed over.
        if (b.shared && !handed && !s.Lost()) {
          refused = true;
          break;
        }
        discard();
        s.Fail();
      }
      Image image{pixels, width, b.count, stride};
      if (!s.format.IsBgrx()) {
        ConvertToBgrx(s.format, pixels, stride, width, b.count, s.converted);
        image = {s.converted.data(), width, b.count, width * 4};
      }
      handed = true;
      try {
        band(image, b.top, width, height);
      } catch (...) {
        discard();
        throw;
      }
      if (next_top < height) {
        ask(b.slot);
        xcb_flush(s.connection);
      }
    }
    if (!refused) return;
    // A server that offers MIT-SHM but cannot share memory with us (another host, another IPC
    // namespace): read through the protocol instead from now on.
    discard();
    s.StopSharing();
  }
}

}  // namespace Velarn::Platform::X11
