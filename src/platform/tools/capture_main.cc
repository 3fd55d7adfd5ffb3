// velarn-capture: writes one JPEG picture of the main display (the RandR primary output, else the whole
// screen) of the X display that DISPLAY names.
//
//   velarn-capture --region main --quality <1-100> <output.jpg>
//
// Exit code 0 when the picture was written, 1 when it could not be taken or written (nothing is left at
// the path then), 2 for wrong argument words.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/jpeg.h"
#include "platform/tools/tool_files.h"
#include "platform/x11/screen_grabber.h"

namespace Tools = Velarn::Platform::Tools;
namespace X11 = Velarn::Platform::X11;

namespace {

int Usage() {
  std::fputs("usage: velarn-capture --region main --quality <1-100> <output.jpg>\n", stderr);
  return Tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int quality = 0;
  std::string output;
  bool region = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--region" && i + 1 < args.size() && args[i + 1] == "main") {
      region = true;
      ++i;
    } else if (args[i] == "--quality" && i + 1 < args.size()) {
      if (!Tools::ParseNumber(args[++i], 1, 100, quality)) return Usage();
    } else if (output.empty() && !args[i].empty() && args[i][0] != '-') {
      output = args[i];
    } else {
      return Usage();
    }
  }
  if (!region || quality == 0 || output.empty()) return Usage();

  try {
    auto grabber = X11::ScreenGrabber::Open();
    if (!grabber) {
      std::fputs("velarn-capture: no X display is reachable\n", stderr);
      return Tools::kExitFailed;
    }
    const auto image = grabber->Grab();
    const auto jpeg = Velarn::Platform::EncodeBgrx(image.pixels, {image.width, image.height}, image.stride,
                                                   quality);
    if (!Tools::WriteNewFile(output, jpeg)) {
      std::perror("velarn-capture: writing the picture");
      return Tools::kExitFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velarn-capture: %s\n", e.what());
    return Tools::kExitFailed;
  }
  return 0;
}
