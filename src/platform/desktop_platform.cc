#include "platform/desktop_platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/ids.h"
#include "core/wire/protocol.h"
#include "platform/child_process.h"
#include "platform/x11/xtest_input_sink.h"

#ifndef VELARN_TOOLS_FROM_PROGRAM
#define VELARN_TOOLS_FROM_PROGRAM "../libexec/velarn"
#endif

namespace Velarn::Core {

namespace asio = boost::asio;
namespace X11 = Platform::X11;
namespace S = Shared;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCaptureToolName = "velarn-capture";
constexpr const char* kConvertToolName = "velarn-shrink";

// The image-conversion tool's eleven words: output format JPEG, quality 60, longer side at most
// 1600 pixels, the input, the output.
constexpr const char* kSetOption = "--set";
constexpr const char* kFormatProperty = "format";
constexpr const char* kJpegFormat = "jpeg";
constexpr const char* kQualityProperty = "quality";
constexpr const char* kFrameQuality = "60";
constexpr const char* kBoundOption = "--longest";
constexpr const char* kFrameBound = "1600";
constexpr const char* kOutputOption = "--out";

constexpr int kDragSteps = 12;
constexpr std::int32_t kLinesPerDelta = -3;

Task<void> Completed() { co_return; }

// Found from the running program's own place, never from a search path, the working folder or the
// prefix the build was configured with: an installation may be moved, and the build tree has the
// same layout. Empty (the tool then cannot be started) when the program's place cannot be read.
std::string ToolPath(const char* name) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path() / VELARN_TOOLS_FROM_PROGRAM / name).lexically_normal().string();
}

// A directory only this user can enter, made fresh for one capture and removed with all it holds
// when the capture ends, however it ends.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const fs::path& parent) {
    std::string pattern =
        (parent / (std::string(DesktopPlatform::kScratchDirectoryPrefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      throw IoError(std::string("A scratch directory could not be made: ") + std::strerror(errno));
    }
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Deletes a file when it goes out of scope; a file that does not exist is no error.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : path_(std::move(path)) {}
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  ~FileRemover() { unlink(path_.c_str()); }

 private:
  fs::path path_;
};

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

Frame ReadWholeFile(const fs::path& path, const CancellationToken& token) {
  token.ThrowIfCancellationRequested();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const auto fail = [&](int error) {
    if (fd >= 0) close(fd);
    throw IoError("The captured picture could not be read: " + std::string(std::strerror(error)));
  };
  if (fd < 0) fail(errno);
  // Read straight into a buffer of the file's size: one allocation, no copies.
  struct stat info {};
  if (fstat(fd, &info) != 0) fail(errno);
  Frame bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);  // it grew meanwhile
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  return bytes;
}

void Post(bool posted) {
  if (!posted) throw InvalidOperationError(std::string(DesktopPlatform::kEventFailedText));
}

void PostTyped(bool posted) {
  if (!posted) throw InvalidOperationError(std::string(DesktopPlatform::kKeyboardEventText));
}

std::u16string Utf16Of(char32_t code_point) {
  if (code_point < 0x10000) return std::u16string(1, static_cast<char16_t>(code_point));
  const char32_t offset = code_point - 0x10000;
  return {static_cast<char16_t>(0xD800 + (offset >> 10)),
          static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

}  // namespace

DesktopPlatformSettings DesktopPlatformSettings::Default() {
  DesktopPlatformSettings settings;
  settings.capture_tool = ToolPath(kCaptureToolName);
  settings.convert_tool = ToolPath(kConvertToolName);
  return settings;
}

DesktopPlatform::DesktopPlatform(DesktopPlatformSettings settings)
    : settings_(std::move(settings)), spawner_(std::make_unique<Spawner>()) {
  if (!settings_.access) settings_.access = std::make_shared<X11::DisplayAccess>();
  if (!settings_.open_input) {
    settings_.open_input = []() -> std::shared_ptr<X11::IInputSink> {
      return X11::XTestInputSink::Open();
    };
  }
}

DesktopPlatform::~DesktopPlatform() = default;

std::string DesktopPlatform::Description() const {
  if (settings_.access->WaylandSession()) return std::string(kWaylandSessionText);
  return std::string(settings_.access->DisplayReachable() ? kDescriptionText : kNoDisplayText);
}

// ---- Permissions

Task<void> DesktopPlatform::Prepare(bool control, CancellationToken /*token*/) {
  // XWayland would pass the checks below, yet show the viewer only the X programs.
  if (settings_.access->WaylandSession()) throw InvalidOperationError(std::string(kWaylandSessionText));
  if (!settings_.access->Preflight()) {
    settings_.access->Request();
    throw InvalidOperationError(std::string(kScreenRecordingPermissionText));
  }
  if (control && !settings_.access->InputTrusted()) {
    throw InvalidOperationError(std::string(kAccessibilityPermissionText));
  }
  return Completed();
}

Task<void> DesktopPlatform::Stop() {
  std::shared_ptr<X11::IInputSink> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(input_);
  }
  // An Input still running holds its own reference; the connection closes when the last one goes.
  released.reset();
  return Completed();
}

// ---- Capture

Task<std::optional<Frame>> DesktopPlatform::Capture(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const fs::path parent =
      settings_.temp_directory.empty() ? fs::temp_directory_path() : settings_.temp_directory;
  // Declared first, so it is removed last: after the children are gone.
  const ScratchDirectory scratch(parent);
  const fs::path raw =
      scratch.Path() / (std::string(kRawPrefix) + NewGuid() + std::string(kRawSuffix));

  {
    std::vector<std::string> args = settings_.capture_words;
    args.push_back(raw.string());
    const ChildProcess::Options options{.pipe_stderr = true};
    const auto child = co_await spawner_->Start(settings_.capture_tool, args, options);
    const int code = co_await RunToExit(*child, token);
    if (code != 0 || !IsFile(raw)) throw InvalidOperationError(std::string(kCaptureFailedText));
  }

  auto shrunk = co_await ShrinkMac(raw, token);
  if (shrunk) co_return shrunk;
  // The raw capture is a JPEG too, so unshrunk it is still a frame the viewer can show.
  co_return ReadWholeFile(raw, token);
}

Task<std::optional<Frame>> DesktopPlatform::ShrinkMac(fs::path raw, CancellationToken token) {
  fs::path output = raw;
  output.replace_extension(std::string(kShrunkExtension));
  const FileRemover remove_output(output);
  try {
    const std::vector<std::string> args = {
        kSetOption,   kFormatProperty, kJpegFormat,  kSetOption,    kQualityProperty, kFrameQuality,
        kBoundOption, kFrameBound,     raw.string(), kOutputOption, output.string()};
    const ChildProcess::Options options{.pipe_stdout = true, .pipe_stderr = true};
    const auto child = co_await spawner_->Start(settings_.convert_tool, args, options);
    const int code = co_await RunToExit(*child, token);
    if (code == 0 && IsFile(output)) co_return ReadWholeFile(output, token);
    co_return std::nullopt;
  } catch (const IoError&) {
    // The tool could not be started, read or its output read: the unshrunk capture is sent instead.
    co_return std::nullopt;
  } catch (const InvalidDataError&) {
    co_return std::nullopt;
  }
}

// ---- Input

std::shared_ptr<X11::IInputSink> DesktopPlatform::InputSink() {
  std::lock_guard lock(mutex_);
  if (!input_) {
    input_ = settings_.open_input();
    if (!input_) throw InvalidOperationError(std::string(kEventFailedText));
  }
  return input_;
}

void DesktopPlatform::ForgetInputSink(const std::shared_ptr<X11::IInputSink>& sink) {
  std::lock_guard lock(mutex_);
  if (input_ == sink) input_.reset();
}

Task<void> DesktopPlatform::Input(Message message, CancellationToken token) {
  if (!Protocol::ValidInput(message)) throw InvalidArgumentError(std::string(kInvalidInputText));
  token.ThrowIfCancellationRequested();
  const auto sink = InputSink();
  try {
    co_await InputMac(message, token, *sink);
  } catch (const OperationCanceledError&) {
    throw;
  } catch (const Error&) {
    // A failure is usually a lost display: the next message opens a fresh connection.
    ForgetInputSink(sink);
    throw;
  }
}

Task<void> DesktopPlatform::InputMac(const Message& message, CancellationToken token,
                                     X11::IInputSink& sink) {
  using X11::MouseButton;
  using X11::MouseEventType;
  const std::string_view action = *message.Action;

  if (action == S::kActionMove || action == S::kActionClick || action == S::kActionRightClick ||
      action == S::kActionScroll || action == S::kActionDrag) {
    Rect bounds;
    try {
      bounds = sink.MainDisplayBounds();
    } catch (const IoError&) {
      throw InvalidOperationError(std::string(kEventFailedText));
    }
    // Fractions 0 and 1 reach the display's first and last column or row; not rounded here.
    const auto map = [&bounds](double x, double y) {
      return Point{bounds.X + x * (bounds.Width - 1), bounds.Y + y * (bounds.Height - 1)};
    };
    Point point = map(message.X, message.Y);

    if (action == S::kActionMove) {
      Post(sink.PostMouse(MouseEventType::kMouseMoved, point, MouseButton::kLeft));
      co_return;
    }
    if (action == S::kActionScroll) {
      Post(sink.PostMouse(MouseEventType::kMouseMoved, point, MouseButton::kLeft));
      Post(sink.PostScrollLines(message.Delta * kLinesPerDelta));
      co_return;
    }

    const bool right = action == S::kActionRightClick;
    const MouseButton button = right ? MouseButton::kRight : MouseButton::kLeft;
    Post(sink.PostMouse(right ? MouseEventType::kRightMouseDown : MouseEventType::kLeftMouseDown,
                        point, button));
    // From here the release is posted whatever happens, at the last position posted.
    std::exception_ptr failure;
    if (action == S::kActionDrag) {
      try {
        for (int i = 1; i <= kDragSteps; ++i) {
          token.ThrowIfCancellationRequested();
          const Point step = map(message.X + ((message.EndX - message.X) * i) / kDragSteps,
                                 message.Y + ((message.EndY - message.Y) * i) / kDragSteps);
          Post(sink.PostMouse(MouseEventType::kLeftMouseDragged, step, MouseButton::kLeft));
          point = step;
          co_await Delay(settings_.drag_step, token);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    const bool released = sink.PostMouse(
        right ? MouseEventType::kRightMouseUp : MouseEventType::kLeftMouseUp, point, button);
    if (failure) std::rethrow_exception(failure);
    Post(released);
    co_return;
  }

  if (action == S::kActionText) {
    const std::string& text = *message.Text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
      UChar32 code_point = 0;
      U8_NEXT(bytes, offset, length, code_point);
      // Bytes that are not UTF-8 stand for the replacement character, as they count in the length
      // rule.
      const std::u16string units =
          Utf16Of(code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(code_point));
      PostTyped(sink.PostText(units, true));
      PostTyped(sink.PostText(units, false));
    }
    co_return;
  }

  // Every other action that passed the rules is "key".
  const auto keysym = X11::KeysymForKeyName(*message.Key);
  if (!keysym) throw InvalidArgumentError(std::string(kInvalidInputText));
  Post(sink.PostKey(*keysym, true));
  Post(sink.PostKey(*keysym, false));
}

}  // namespace Velarn::Core
