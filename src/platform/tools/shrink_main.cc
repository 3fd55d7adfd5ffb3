// velarn-shrink: writes a JPEG copy of a JPEG picture at a given quality, made to fit a number of
// pixels on its longer side (never enlarged).
//
//   velarn-shrink --set format jpeg --set quality <1-100> --longest <pixels> <input.jpg> --out
//   <output>
//
// A picture that already has that quality's quantisation tables and fits the bound is copied as it
// is: encoding it again would only cost time and detail. Exit code 0 when the copy was written, 1
// when the input could not be read or converted or the output not written (nothing is left at the
// output path then), 2 for wrong argument words.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/jpeg.h"
#include "platform/tools/tool_files.h"

namespace Tools = Velarn::Platform::Tools;

namespace {

int Usage() {
  std::fputs(
      "usage: velarn-shrink --set format jpeg --set quality <1-100> --longest <pixels> <input> "
      "--out "
      "<output>\n",
      stderr);
  return Tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool jpeg_format = false;
  int quality = 0;
  int longest = 0;
  std::string input;
  std::string output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--set" && i + 2 < args.size()) {
      const std::string& property = args[i + 1];
      const std::string& value = args[i + 2];
      i += 2;
      if (property == "format" && value == "jpeg") {
        jpeg_format = true;
      } else if (property != "quality" || !Tools::ParseNumber(value, 1, 100, quality)) {
        return Usage();
      }
    } else if (args[i] == "--longest" && i + 1 < args.size()) {
      if (!Tools::ParseNumber(args[++i], 1, 65535, longest)) return Usage();
    } else if (args[i] == "--out" && i + 1 < args.size() && output.empty()) {
      output = args[++i];
    } else if (input.empty() && !args[i].empty() && args[i][0] != '-') {
      input = args[i];
    } else {
      return Usage();
    }
  }
  if (!jpeg_format || quality == 0 || longest == 0 || input.empty() || output.empty())
    return Usage();

  Tools::MappedFile source;
  if (!source.Open(input)) {
    std::perror("velarn-shrink: reading the picture");
    return Tools::kExitFailed;
  }
  try {
    // A picture that already is what was asked for is copied as it is: its header is read without
    // setting up a decoder, and the kernel copies the file.
    const bool written =
        Velarn::Platform::IsFrameAlready(source.Bytes(), longest, quality)
            ? Tools::CopyToNewFile(source.Fd(), source.Bytes().size(), output)
            : Tools::WriteNewFile(output, Velarn::Platform::ShrinkJpeg(source.Bytes(), longest, quality));
    if (!written) {
      std::perror("velarn-shrink: writing the picture");
      return Tools::kExitFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velarn-shrink: %s\n", e.what());
    return Tools::kExitFailed;
  }
  return 0;
}
