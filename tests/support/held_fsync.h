// Holds the flush of a received file's staging file (the first step of its check after the last
// chunk) until the test lets it go, so that a test can act while the check runs. The program in
// which this is linked calls the fsync defined here; it passes every other flush, and every flush
// while no hold exists, straight to the kernel.
#pragma once

namespace Velarn::Testing {

class FsyncHold {
 public:
  // Holds the flushes of staging files from now on, until Release or the end of the object.
  FsyncHold();
  FsyncHold(const FsyncHold&) = delete;
  FsyncHold& operator=(const FsyncHold&) = delete;
  ~FsyncHold();

  // A flush of a staging file waits in the hold now.
  [[nodiscard]] static bool Holding();
  // How many flushes of staging files reached the hold.
  [[nodiscard]] static int Reached();
  // Lets every waiting and later flush go.
  void Release();
};

}  // namespace Velarn::Testing
