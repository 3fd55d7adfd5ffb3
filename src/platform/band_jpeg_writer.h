// Encodes a picture that arrives in bands of BGRX rows, top to bottom, as a 4:2:0 JPEG scaled to a
// target size, and writes the JPEG to a file descriptor as it is made. Only one band of pixels and
// a small output buffer exist at any time, so a process that encodes one picture and ends touches
// little fresh memory: where page faults are costly (virtual machines) they would otherwise cost
// more than the encoding itself.
//
// Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/jpeg.h"

namespace Velarn::Platform {

class BandJpegWriter {
 public:
  // Writes to `fd` (not closed here) a JPEG of a `source` picture scaled to `target` (no larger
  // than `source`) at `quality`, with libjpeg's fast DCT. Raises InvalidDataError for sizes it
  // cannot encode.
  BandJpegWriter(int fd, Size source, Size target, int quality);
  BandJpegWriter(const BandJpegWriter&) = delete;
  BandJpegWriter& operator=(const BandJpegWriter&) = delete;
  ~BandJpegWriter();

  // How many source rows each band should have. Bands of this height are scaled exactly as the
  // whole picture would be (their edges fall on the scale's row grid) where the ratio allows; any
  // band height works.
  [[nodiscard]] int BandRows() const { return band_rows_; }

  // Takes the next `rows` source rows. Raises InvalidDataError when more rows arrive than the
  // picture has, and IoError when the output cannot be written.
  void Write(const std::uint8_t* bgrx, int stride, int rows);

  // Ends the JPEG once every source row has arrived and writes what is left. Raises like Write.
  void Finish();

 private:
  struct Codec;
  void Encode(const std::uint8_t* bgrx, int stride, int rows);

  Size source_;
  Size target_;
  int band_rows_ = 0;
  int source_done_ = 0;
  int target_done_ = 0;
  std::unique_ptr<Codec> codec_;
  Bytes scaled_;
};

// The source band height for scaling `source` rows to `target` rows: the smallest multiple of the
// ratio's period that reaches `preferred`, else `preferred` itself when the period is longer than
// `longest` rows.
int AlignedBandRows(int source, int target, int preferred, int longest);

}  // namespace Velarn::Platform
