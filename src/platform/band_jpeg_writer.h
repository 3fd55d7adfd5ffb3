// Encodes a picture that arrives in bands of BGRX rows, top to bottom, as a 4:2:0 JPEG scaled to a
// target size, and writes the JPEG to a file descriptor as it is made. Each band is scaled (libyuv)
// and turned into full-range YCbCr planes at once (libyuv's colour conversion takes a fraction of
// libjpeg's time), and the encoder takes the planes as they are. Only a scaled band, a few rows of
// planes and a small output buffer exist at any time, in memory mapped with its pages in place: a
// process that encodes one picture and ends would otherwise pay a page fault for every fresh page,
// which costs more than the encoding itself where faults are expensive (virtual machines).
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

  // How many source rows each band should have: the writer scales in bands of this height, exactly
  // as the whole picture would be scaled where the ratio allows (their edges fall on the scale's row
  // grid). Bands of any height may arrive; bands of this height cost no copy.
  [[nodiscard]] int BandRows() const { return band_rows_; }

  // Takes the next `rows` source rows. Raises InvalidDataError when more rows arrive than the
  // picture has, and IoError when the output cannot be written.
  void Write(const std::uint8_t* bgrx, int stride, int rows);

  // Ends the JPEG once every source row has arrived and writes what is left. Raises like Write.
  void Finish();

 private:
  struct Codec;
  struct Planes;
  // Scales `rows` source rows, a whole band or the picture's last one.
  void Scale(const std::uint8_t* bgrx, int stride, int rows);
  // Takes `rows` rows of the target picture: they go on to the planes in pairs (a pair shares its
  // chroma samples), an odd one out waiting for the next call.
  void Pair(const std::uint8_t* bgrx, int stride, int rows);
  // Converts `rows` target rows (an even number, or the picture's last row alone) into the planes.
  void Convert(const std::uint8_t* bgrx, int stride, int rows);
  // Hands every whole iMCU row to the encoder; at the end also the last, partial one.
  void Drain(bool end);

  Size source_;
  Size target_;
  int band_rows_ = 0;
  int source_done_ = 0;  // rows that arrived
  int scaled_done_ = 0;  // source rows scaled
  int target_done_ = 0;  // target rows made
  std::unique_ptr<Planes> planes_;
  std::unique_ptr<Codec> codec_;
};

// The source band height for scaling `source` rows to `target` rows: the smallest multiple of the
// ratio's period that reaches `preferred`, else `preferred` itself when the period is longer than
// `longest` rows.
int AlignedBandRows(int source, int target, int preferred, int longest);

}  // namespace Velarn::Platform
