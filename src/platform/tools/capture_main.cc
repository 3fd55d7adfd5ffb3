// velarn-capture: writes one JPEG picture of the whole main display (the RandR primary output, else
// the whole screen) of the X display that DISPLAY names, optionally made to fit a number of pixels
// on its longer side (never enlarged).
//
//   velarn-capture --region main [--longest <pixels>] [--quality <1-100>] <output.jpg>
//
// Scaling here, while the pixels are still raw, spares the next step a decode at full size and
// keeps the picture within a frame's bounds even when it is sent as it is. Exit code 0 when the
// picture was written, 1 when it could not be taken or written (nothing is left at the path then),
// 2 for wrong argument words.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/jpeg.h"
#include "platform/tools/tool_files.h"
#include "platform/x11/screen_grabber.h"

namespace Tools = Velarn::Platform::Tools;
namespace X11 = Velarn::Platform::X11;

namespace {

// High enough that the frame's own encoding at a lower quality decides what the viewer sees.
constexpr int kDefaultQuality = 80;
// One grab per process: a small segment filled band by band costs the X server far less than a
// fresh segment of the whole screen.
constexpr int kBandRows = 64;

int Usage() {
  std::fputs(
      "usage: velarn-capture --region main [--longest <pixels>] [--quality <1-100>] <output.jpg>\n",
      stderr);
  return Tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int quality = kDefaultQuality;
  int longest = 0;
  std::string output;
  bool region = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--region" && i + 1 < args.size() && args[i + 1] == "main") {
      region = true;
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
  if (!region || output.empty()) return Usage();

  try {
    auto grabber = X11::ScreenGrabber::Open(kBandRows);
    if (!grabber) {
      std::fputs("velarn-capture: no X display is reachable\n", stderr);
      return Tools::kExitFailed;
    }
    // Converted to 4:2:0 band by band as the rows arrive, so the whole picture never exists as
    // 32-bit pixels in this process.
    std::optional<Velarn::Platform::Yuv420> picture;
    grabber->GrabInBands(
        [&](const X11::ScreenGrabber::Image& rows, int top, int width, int height) {
          if (!picture) picture.emplace(Velarn::Platform::Size{width, height});
          picture->SetRows(rows.pixels, rows.stride, top, rows.height);
        });
    const auto size = picture->PictureSize();
    const auto target = longest ? Velarn::Platform::FitLongestSide(size, longest) : size;
    const auto jpeg =
        target == size ? picture->Encode(quality) : picture->Scaled(target).Encode(quality);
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
