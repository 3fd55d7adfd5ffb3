// JPEG encoding and shrinking with libjpeg-turbo, and the scale step with libyuv. Used by the
// capture and image-conversion tools and by the benchmark's in-process baseline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Velarn::Platform {

using Bytes = std::vector<std::uint8_t>;

// Picture size in pixels.
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size of a `size` picture made to fit `longest` pixels on its longer side, keeping its
// proportions (each side at least 1). A picture that already fits keeps its size: nothing is
// enlarged.
Size FitLongestSide(Size size, int longest);

// A 4:2:0 picture in three planes: Y at full size, U and V at half size (rounded up).
class Yuv420 {
 public:
  explicit Yuv420(Size size);

  [[nodiscard]] Size PictureSize() const { return size_; }
  // Converts BGRX rows [top, top + count) of the picture into the planes; `top` must be even.
  void SetRows(const std::uint8_t* bgrx, int stride, int top, int count);
  // The picture scaled to `to` with a box filter (libyuv).
  [[nodiscard]] Yuv420 Scaled(Size to) const;
  // The picture as a JPEG at `quality`. Raises InvalidDataError when the encoder refuses.
  [[nodiscard]] Bytes Encode(int quality) const;

  std::uint8_t* Plane(int component) { return planes_[component].data(); }
  [[nodiscard]] int Stride(int component) const { return strides_[component]; }

 private:
  Size size_;
  std::vector<std::uint8_t> planes_[3];
  int strides_[3] = {};
};

// Encodes 32-bit BGRX pixels (X11's usual ZPixmap layout on little-endian machines) as a 4:2:0
// JPEG. Raises InvalidDataError when the encoder refuses.
Bytes EncodeBgrx(const std::uint8_t* pixels, Size size, int stride, int quality);

// Scales BGRX pixels to `to` with a box filter (libyuv) into `out` (stride to.width * 4).
void ScaleBgrx(const std::uint8_t* pixels, Size from, int stride, Size to,
               std::vector<std::uint8_t>& out);

// Re-encodes a JPEG at `quality` with its longer side at most `longest` pixels. The decoder scales
// down by a factor of n/8 where that gets close to the target, and libyuv scales the rest of the
// way; a 4:2:0 JPEG stays in YUV all the way through. Raises InvalidDataError when `jpeg` is not a
// JPEG it can read.
Bytes ShrinkJpeg(std::span<const std::uint8_t> jpeg, int longest, int quality);

// The size of a JPEG picture; InvalidDataError when its header cannot be read.
Size JpegSize(std::span<const std::uint8_t> jpeg);

// Decodes a JPEG into BGRX pixels, stride width * 4. InvalidDataError when it cannot.
Bytes DecodeToBgrx(std::span<const std::uint8_t> jpeg, Size& size);

}  // namespace Velarn::Platform
