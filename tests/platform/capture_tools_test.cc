// Capture as the desktop platform runs its two tools, with small shell-script stand-ins for them:
// what they are given, how their outcomes become the frame or the error, and that no file or
// process outlives a call.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/errors.h"
#include "platform/desktop_platform.h"
#include "tests/platform/fakes.h"

namespace Velarn::Core {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, so a tool that never ran
// shows up as a failed comparison and not as an exception.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Recovers a tool's argument list from the file it wrote with one argument per line. The newline
// after the last argument adds no empty entry, but an argument that itself held a newline would
// come back as two.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The marker keeps a missing frame distinct from a frame with no bytes.
std::string Text(const std::optional<Frame>& frame) {
  return frame ? std::string(frame->begin(), frame->end()) : std::string("<none>");
}

// Each test gets its own directory, which holds the scripts, the files they record into and, under
// "scratch", the platform's temporary files. A test changes `capture_tool_` or `convert_tool_` and
// then calls Capture, which builds a new platform from their current values.
class CaptureToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable copy. The string
    // is the directory's real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "velarn-capture-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Kept apart from the scripts and their records, so that ScratchIsEmpty sees only what a
    // capture left behind.
    fs::create_directory(root_ / "scratch");
    // Defaults: a capture tool that writes RAW, a converter that writes SHRUNK.
    capture_tool_ =
        Tool("capture", R"sh(printf '%s\n' "$@" > "$DIR/capture-args"; printf RAW > "$5")sh");
    // The output path is the eleventh argument here and the fifth for the capture tool. The braces
    // matter: the shell reads $11 as $1 followed by the digit 1.
    convert_tool_ =
        Tool("convert", R"sh(printf '%s\n' "$@" > "$DIR/convert-args"; printf SHRUNK > "${11}")sh");
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A shell script standing in for a tool; $DIR is the test's directory.
  std::string Tool(const std::string& name, const std::string& body) {
    const fs::path path = root_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started. The single quotes around the directory hold only
    // while its path contains no single quote.
    std::ofstream(path) << "#!/bin/sh\nDIR='" << root_.string() << "'\n" << body << "\n";
    // A newly written file is not executable, and without this the script could not be started by
    // its path.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  DesktopPlatform Platform() {
    DesktopPlatformSettings settings;
    settings.capture_tool = capture_tool_;
    settings.convert_tool = convert_tool_;
    settings.temp_directory = root_ / "scratch";
    settings.access = std::make_shared<Testing::ScriptedAccess>();
    return DesktopPlatform(settings);
  }

  std::optional<Frame> Capture(CancellationToken token = {}) {
    // The local keeps the platform alive until its coroutine has run to the end.
    auto platform = Platform();
    return Testing::RunToEnd(io_, platform.Capture(token));
  }

  // Cancels `source` once `file` exists (a tool announces that it runs), within a bounded time.
  void CancelWhenExists(fs::path file, CancellationSource& source) {
    // This only queues the watcher; it advances while Capture runs `io_`, so it has to be called
    // before Capture. Asio keeps the lambda for as long as the coroutine runs, but `source` is
    // held by reference and must outlive it.
    asio::co_spawn(
        io_,
        [file, &source]() -> Task<void> {
          // After the deadline the source is cancelled anyway, so a tool that never announces
          // itself cannot hang the test. The caller then has to check that the file exists.
          const auto deadline = std::chrono::steady_clock::now() + 20s;
          while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
            const CancellationToken none;
            // Waiting through the io_context lets the capture under test go on between two looks
            // at the file.
            co_await Delay(5ms, none);
          }
          source.Cancel();
        },
        asio::detached);
  }

  // A leftover directory counts as well as a leftover file.
  bool ScratchIsEmpty() const { return fs::is_empty(root_ / "scratch"); }

  // Signal 0 delivers nothing and only checks that the process exists. A killed child that nobody
  // has waited for still exists, so this is true only once it has been reaped as well.
  static bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

  asio::io_context io_;
  fs::path root_;
  std::string capture_tool_;
  std::string convert_tool_;
};

TEST_F(CaptureToolsTest, RunsBothToolsWithTheirWordsAndYieldsTheShrunkFrame) {
  EXPECT_EQ(Text(Capture()), "SHRUNK");

  const auto capture_args = Lines(ReadText(root_ / "capture-args"));
  // Fatal, because the lines below index the fifth argument.
  ASSERT_EQ(capture_args.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(capture_args.begin(), capture_args.begin() + 4)),
            (std::vector<std::string>{"--longest", "1600", "--quality", "60"}));
  const fs::path raw = capture_args[4];
  // The raw file lies one level down, in a directory made inside the scratch directory.
  EXPECT_EQ(raw.parent_path().parent_path(), root_ / "scratch");
  EXPECT_TRUE(
      raw.parent_path().filename().string().starts_with(DesktopPlatform::kScratchDirectoryPrefix));
  const std::string name = raw.filename().string();
  EXPECT_TRUE(name.starts_with(DesktopPlatform::kRawPrefix));
  EXPECT_TRUE(name.ends_with(DesktopPlatform::kRawSuffix));
  // Between prefix and suffix there must be exactly 32 characters; which ones is not checked.
  EXPECT_EQ(name.size(),
            DesktopPlatform::kRawPrefix.size() + 32 + DesktopPlatform::kRawSuffix.size());

  // The converted file has to keep the raw file's directory and stem and differ only in its
  // extension.
  fs::path shrunk = raw;
  shrunk.replace_extension(std::string(DesktopPlatform::kShrunkExtension));
  EXPECT_EQ(
      Lines(ReadText(root_ / "convert-args")),
      (std::vector<std::string>{"--set", "format", "jpeg", "--set", "quality", "60", "--longest",
                                "1600", raw.string(), "--out", shrunk.string()}));
  EXPECT_TRUE(ScratchIsEmpty());
}

// The mode is read by the tool itself, while it runs, because the directory is gone once Capture
// returns.
TEST_F(CaptureToolsTest, ScratchDirectoryIsPrivate) {
  capture_tool_ =
      Tool("capture", R"sh(stat -c %a "$(dirname "$5")" > "$DIR/mode"; printf RAW > "$5")sh");
  EXPECT_EQ(Text(Capture()), "SHRUNK");
  EXPECT_EQ(ReadText(root_ / "mode"), "700\n");
}

TEST_F(CaptureToolsTest, AConverterThatCannotShrinkLeavesTheRawCaptureAsTheFrame) {
  // The first converter does write its output and then exits with 3, so a non-zero exit code must
  // outweigh the file that is there.
  const std::pair<const char*, std::string> cases[] = {
      {"exits with 3", Tool("convert-fails", R"sh(printf SHRUNK > "${11}"; exit 3)sh")},
      {"writes nothing", Tool("convert-silent", "exit 0")},
      {"cannot be started", (root_ / "no-such-tool").string()},
  };
  for (const auto& [what, tool] : cases) {
    convert_tool_ = tool;
    EXPECT_EQ(Text(Capture()), "RAW") << what;
    EXPECT_TRUE(ScratchIsEmpty()) << what;
  }
}

// The script writes 1 MiB to each of its two output streams, far more than the 64 KiB a Linux pipe
// holds by default. Behind a pipe that nobody drained it would block before reaching the printf
// that makes the frame.
TEST_F(CaptureToolsTest, AChattyConverterIsReadToTheEndAndNotStalled) {
  convert_tool_ = Tool(
      "convert-chatty",
      R"sh(head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; printf SHRUNK > "${11}")sh");
  EXPECT_EQ(Text(Capture()), "SHRUNK");
}

TEST_F(CaptureToolsTest, AFailedCaptureIsTheCaptureFailedErrorAndLeavesNothing) {
  // Two of these tools leave a RAW file behind and still count as failed: the way the process
  // ended decides, not the file.
  const std::pair<const char*, std::string> cases[] = {
      {"exits with 1", Tool("capture-fails", "exit 1")},
      {"exits with 1 after writing",
       Tool("capture-writes-fails", R"sh(printf RAW > "$5"; exit 1)sh")},
      {"writes nothing", Tool("capture-silent", "exit 0")},
      {"is killed", Tool("capture-killed", R"sh(printf RAW > "$5"; kill -9 $$)sh")},
  };
  for (const auto& [what, tool] : cases) {
    capture_tool_ = tool;
    try {
      Capture();
      ADD_FAILURE() << what;
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), std::string(DesktopPlatform::kCaptureFailedText)) << what;
    }
    EXPECT_TRUE(ScratchIsEmpty()) << what;
    // The default converter records its arguments as its first step, so a missing record shows
    // that it was not run after the failed capture.
    EXPECT_FALSE(fs::exists(root_ / "convert-args")) << what;
  }
}

// Unlike a converter that cannot start, which falls back to the raw frame, this is an error, and
// of another type than a capture tool that ran and failed.
TEST_F(CaptureToolsTest, ACaptureToolThatCannotStartRaisesTheStartError) {
  capture_tool_ = (root_ / "no-such-tool").string();
  EXPECT_THROW(Capture(), IoError);
  EXPECT_TRUE(ScratchIsEmpty());
}

TEST_F(CaptureToolsTest, CancellingWhileEitherToolRunsKillsItAndLeavesNothing) {
  // The rename makes the pid file appear complete, so the watcher cannot act on a half-written
  // one. With exec, sleep takes over the shell's pid, so the recorded pid is that of the process
  // that hangs; otherwise sleep would be a separate child.
  const std::string announce =
      R"sh(echo $$ > "$DIR/pid.new"; mv "$DIR/pid.new" "$DIR/pid"; exec sleep 60)sh";
  struct Case {
    const char* what;
    std::string capture;
    std::string convert;
  };
  const Case cases[] = {
      {"capture hangs", Tool("capture-hangs", announce), convert_tool_},
      {"converter hangs", capture_tool_, Tool("convert-hangs", announce)},
  };
  for (const auto& c : cases) {
    // The file of the previous round would make the watcher cancel before the new tool has
    // started.
    fs::remove(root_ / "pid");
    capture_tool_ = c.capture;
    convert_tool_ = c.convert;
    CancellationSource source;
    CancelWhenExists(root_ / "pid", source);
    EXPECT_THROW(Capture(source.Token()), OperationCanceledError) << c.what;
    // Tells a cancellation after the tool's announcement from one that came only because the
    // watcher's deadline ran out.
    ASSERT_TRUE(fs::exists(root_ / "pid")) << c.what;
    const pid_t pid = std::stoi(ReadText(root_ / "pid"));
    // Checked without waiting, so the process must already be killed and reaped when Capture
    // throws.
    EXPECT_TRUE(ProcessGone(pid)) << c.what;
    EXPECT_TRUE(ScratchIsEmpty()) << c.what;
  }
}

TEST_F(CaptureToolsTest, AnAlreadyCancelledTokenStartsNoTool) {
  CancellationSource source;
  source.Cancel();
  EXPECT_THROW(Capture(source.Token()), OperationCanceledError);
  // The default capture tool would have written this file as its first step.
  EXPECT_FALSE(fs::exists(root_ / "capture-args"));
  EXPECT_TRUE(ScratchIsEmpty());
}

}  // namespace
}  // namespace Velarn::Core
