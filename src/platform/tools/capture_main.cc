// velarn-capture: writes one JPEG picture of the whole main display (the RandR primary output, else
// the whole screen) of the X display that DISPLAY names, optionally made to fit a number of pixels
// on its longer side (never enlarged).
//
//   velarn-capture [--region main] [--longest <pixels>] [--quality <1-100>] <output.jpg>
//
// The main display is the only region; naming it is optional. Scaling and encoding here, while the
// pixels arrive, spares the next step a decode at full size, and with the frame's own size and
// quality the next step has nothing left to do. Exit code 0 when the picture was written, 1 when
// it could not be taken or written (nothing is left at the path then), 2 for wrong argument words.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "platform/tools/tool_files.h"
#include "platform/x11/screen_jpeg.h"

namespace Core = Velarn::Core;
namespace Tools = Velarn::Platform::Tools;
namespace X11 = Velarn::Platform::X11;

namespace {

// High enough that the frame's own encoding at a lower quality decides what the viewer sees.
constexpr int kDefaultQuality = 80;

int Usage() {
  std::fputs(
      "usage: velarn-capture [--region main] [--longest <pixels>] [--quality <1-100>] "
      "<output.jpg>\n",
      stderr);
  return Tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int quality = kDefaultQuality;
  int longest = 0;
  std::string output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--region" && i + 1 < args.size() && args[i + 1] == "main") {
      ++i;
    } else if (args[i] == "--longest" && i + 1 < args.size()) {
      if (!Tools::ParseNumber(args[++i], 1, 65535, longest)) return Usage();
    } else if (args[i] == "--quality" && i + 1 < args.size()) {
      if (!Tools::ParseNumber(args[++i], 1, 100, quality)) return Usage();
    } else if (output.empty() && !args[i].empty() && args[i][0] != '-') {
      output = args[i];
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();

  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("velarn-capture: creating the picture");
    return Tools::kExitFailed;
  }
  bool failed = false;
  try {
    auto grabber = X11::ScreenGrabber::Open();
    if (!grabber) throw Core::InvalidOperationError("no X display is reachable");
    X11::WriteScreenJpeg(*grabber, fd, longest, quality);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velarn-capture: %s\n", e.what());
    failed = true;
  }
  if (close(fd) != 0 && !failed) {
    std::perror("velarn-capture: writing the picture");
    failed = true;
  }
  if (failed) {
    unlink(output.c_str());
    return Tools::kExitFailed;
  }
  return 0;
}
