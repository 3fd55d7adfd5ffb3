#include "platform/jpeg.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/errors.h"

namespace Velarn::Platform {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

[[noreturn]] void Fail(void* handle, const char* what) {
  throw Core::InvalidDataError(std::string(what) + ": " + tjGetErrorStr2(handle));
}

Handle NewHandle(bool compress) {
  Handle handle(compress ? tjInitCompress() : tjInitDecompress());
  if (!handle) throw Core::InvalidDataError("The JPEG codec could not be started.");
  return handle;
}

Bytes TakeBuffer(unsigned char* buffer, unsigned long size) {
  std::unique_ptr<unsigned char, BufferDeleter> owned(buffer);
  return Bytes(buffer, buffer + size);
}

// The smallest decoder scaling whose picture still covers `target`; the full size when none is
// smaller.
tjscalingfactor DecodeScale(Size source, Size target) {
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  long best_area = static_cast<long>(source.width) * source.height;
  for (int i = 0; factors && i < count; ++i) {
    const int width = TJSCALED(source.width, factors[i]);
    const int height = TJSCALED(source.height, factors[i]);
    const long area = static_cast<long>(width) * height;
    if (width >= target.width && height >= target.height && area < best_area) {
      best = factors[i];
      best_area = area;
    }
  }
  return best;
}

// Maps a new buffer's pages in one call instead of one fault per page; the tools are fresh
// processes for every frame, and where faults are costly (virtual machines) they would dominate.
void PopulateForWrite(std::uint8_t* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// A buffer of `bytes` zero bytes whose pages are mapped up front.
std::vector<std::uint8_t> NewBuffer(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(bytes);
  PopulateForWrite(buffer.data(), bytes);
  buffer.resize(bytes);
  return buffer;
}

// The example tables of the JPEG standard (K.1, K.2) in natural order, which libjpeg scales by the
// quality.
constexpr std::uint16_t kLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint16_t kChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Where the k-th coefficient of a table in a file (zigzag order) sits in natural order.
constexpr std::uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The table libjpeg's encoder writes for `basic` at `quality` (jpeg_set_quality with baseline
// tables), in natural order.
void QualityTable(const std::uint16_t (&basic)[64], int quality, std::uint16_t (&table)[64]) {
  quality = std::clamp(quality, 1, 100);
  const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  for (int i = 0; i < 64; ++i) {
    const long value = (basic[i] * scale + 50) / 100;
    table[i] = static_cast<std::uint16_t>(std::clamp(value, 1L, 255L));
  }
}

// What a JPEG's header says, read up to its first scan without a decoder: only what decides whether
// it already is a frame.
struct Header {
  bool sequential = false;  // baseline or extended sequential, Huffman coded, 8-bit samples
  int width = 0;
  int height = 0;
  int components = 0;
  int ids[3] = {};
  int tables[3] = {};  // the quantisation table each component uses
  bool defined[4] = {};
  std::uint16_t quant[4][64] = {};  // natural order
  bool jfif = false;
  bool adobe = false;
};

// Reads the markers before the first scan. False for anything that is not a well-formed header.
bool ReadHeader(std::span<const std::uint8_t> jpeg, Header& header) {
  const auto byte = [&](std::size_t at) { return jpeg[at]; };
  const auto word = [&](std::size_t at) { return (jpeg[at] << 8) | jpeg[at + 1]; };
  if (jpeg.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return false;
  std::size_t at = 2;
  bool frame = false;
  for (;;) {
    // A marker, perhaps after fill bytes.
    if (at >= jpeg.size() || byte(at) != 0xff) return false;
    while (at < jpeg.size() && byte(at) == 0xff) ++at;
    if (at >= jpeg.size()) return false;
    const int marker = byte(at++);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd8 || marker == 0xd9 || at + 2 > jpeg.size()) return false;
    const std::size_t length = static_cast<std::size_t>(word(at));
    if (length < 2 || at + length > jpeg.size()) return false;
    const std::size_t body = at + 2;
    const std::size_t end = at + length;
    at = end;
    if (marker == 0xda) return frame;  // the first scan: the header is complete
    if (marker == 0xdb) {  // quantisation tables
      for (std::size_t p = body; p < end;) {
        const int precision = byte(p) >> 4;
        const int slot = byte(p) & 0x0f;
        const std::size_t size = 1 + 64 * (precision ? 2 : 1);
        if (precision > 1 || slot > 3 || p + size > end) return false;
        for (int k = 0; k < 64; ++k) {
          header.quant[slot][kZigzag[k]] = static_cast<std::uint16_t>(
              precision ? word(p + 1 + 2 * static_cast<std::size_t>(k)) : byte(p + 1 + k));
        }
        header.defined[slot] = true;
        p += size;
      }
    } else if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
               marker != 0xcc) {  // a frame: only the first counts
      if (frame || length < 8) return false;
      frame = true;
      header.sequential = (marker == 0xc0 || marker == 0xc1) && byte(body) == 8;
      header.height = word(body + 1);
      header.width = word(body + 3);
      header.components = byte(body + 5);
      if (length != 8 + 3 * static_cast<std::size_t>(header.components)) return false;
      for (int c = 0; c < std::min(header.components, 3); ++c) {
        header.ids[c] = byte(body + 6 + 3 * static_cast<std::size_t>(c));
        header.tables[c] = byte(body + 8 + 3 * static_cast<std::size_t>(c));
      }
    } else if (marker == 0xe0 && length >= 7) {
      header.jfif = header.jfif || std::memcmp(&jpeg[body], "JFIF", 5) == 0;
    } else if (marker == 0xee && length >= 7) {
      header.adobe = header.adobe || std::memcmp(&jpeg[body], "Adobe", 5) == 0;
    }
  }
}

Bytes ShrinkYuv420(void* decoder, std::span<const std::uint8_t> jpeg, Size scaled, Size target,
                   int quality, int flags) {
  Yuv420 picture(scaled);
  unsigned char* planes[3] = {picture.Plane(0), picture.Plane(1), picture.Plane(2)};
  int strides[3] = {picture.Stride(0), picture.Stride(1), picture.Stride(2)};
  if (tjDecompressToYUVPlanes(decoder, jpeg.data(), jpeg.size(), planes, scaled.width, strides,
                              scaled.height, flags) != 0) {
    Fail(decoder, "The picture could not be decoded");
  }
  return scaled == target ? picture.Encode(quality) : picture.Scaled(target).Encode(quality);
}

}  // namespace

Yuv420::Yuv420(Size size) : size_(size) {
  for (int c = 0; c < 3; ++c) {
    strides_[c] = tjPlaneWidth(c, size.width, TJSAMP_420);
    planes_[c] = NewBuffer(static_cast<std::size_t>(strides_[c]) *
                           static_cast<std::size_t>(tjPlaneHeight(c, size.height, TJSAMP_420)));
  }
}

void Yuv420::SetRows(const std::uint8_t* bgrx, int stride, int top, int count) {
  const auto chroma_top = static_cast<std::size_t>(top / 2);
  // Full-range (JFIF) YCbCr, as a JPEG decoder expects; ARGBToI420 would give video range.
  if (libyuv::ARGBToJ420(
          bgrx, stride, planes_[0].data() + static_cast<std::size_t>(top) * strides_[0],
          strides_[0], planes_[1].data() + chroma_top * strides_[1], strides_[1],
          planes_[2].data() + chroma_top * strides_[2], strides_[2], size_.width, count) != 0) {
    throw Core::InvalidDataError("The picture could not be converted.");
  }
}

Yuv420 Yuv420::Scaled(Size to) const {
  Yuv420 out(to);
  if (libyuv::I420Scale(planes_[0].data(), strides_[0], planes_[1].data(), strides_[1],
                        planes_[2].data(), strides_[2], size_.width, size_.height,
                        out.planes_[0].data(), out.strides_[0], out.planes_[1].data(),
                        out.strides_[1], out.planes_[2].data(), out.strides_[2], to.width,
                        to.height, libyuv::kFilterBox) != 0) {
    throw Core::InvalidDataError("The picture could not be scaled.");
  }
  return out;
}

Bytes Yuv420::Encode(int quality) const {
  auto encoder = NewHandle(true);
  const unsigned char* planes[3] = {planes_[0].data(), planes_[1].data(), planes_[2].data()};
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  if (tjCompressFromYUVPlanes(encoder.get(), planes, size_.width, strides_, size_.height,
                              TJSAMP_420, &buffer, &length, quality, TJFLAG_FASTDCT) != 0) {
    if (buffer) tjFree(buffer);
    Fail(encoder.get(), "The picture could not be encoded");
  }
  return TakeBuffer(buffer, length);
}

Size FitLongestSide(Size size, int longest) {
  const int longer = std::max(size.width, size.height);
  if (longer <= longest || longer <= 0) return size;
  const double scale = static_cast<double>(longest) / longer;
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

Bytes EncodeBgrx(const std::uint8_t* pixels, Size size, int stride, int quality) {
  auto encoder = NewHandle(true);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  if (tjCompress2(encoder.get(), pixels, size.width, stride, size.height, TJPF_BGRX, &buffer,
                  &length, TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
    if (buffer) tjFree(buffer);
    Fail(encoder.get(), "The picture could not be encoded");
  }
  return TakeBuffer(buffer, length);
}

void ScaleBgrx(const std::uint8_t* pixels, Size from, int stride, Size to,
               std::vector<std::uint8_t>& out) {
  const auto bytes = static_cast<std::size_t>(to.width) * to.height * 4;
  if (out.capacity() < bytes) {
    out.reserve(bytes);
    PopulateForWrite(out.data(), bytes);
  }
  out.resize(bytes);
  if (libyuv::ARGBScale(pixels, stride, from.width, from.height, out.data(), to.width * 4, to.width,
                        to.height, libyuv::kFilterBox) != 0) {
    throw Core::InvalidDataError("The picture could not be scaled.");
  }
}

Size JpegSize(std::span<const std::uint8_t> jpeg) {
  auto decoder = NewHandle(false);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    Fail(decoder.get(), "The picture is not a readable JPEG");
  }
  return {width, height};
}

Bytes DecodeToBgrx(std::span<const std::uint8_t> jpeg, Size& size) {
  size = JpegSize(jpeg);
  auto decoder = NewHandle(false);
  Bytes pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), pixels.data(), size.width,
                    size.width * 4, size.height, TJPF_BGRX, 0) != 0) {
    Fail(decoder.get(), "The picture could not be decoded");
  }
  return pixels;
}

bool IsFrameAlready(std::span<const std::uint8_t> jpeg, int longest, int quality) {
  // A whole file ends with the end-of-image marker; one cut short is left to the decoder to refuse.
  if (jpeg.size() < 4 || jpeg[jpeg.size() - 2] != 0xff || jpeg[jpeg.size() - 1] != 0xd9) {
    return false;
  }
  Header header;
  if (!ReadHeader(jpeg, header)) return false;
  // YCbCr as every decoder reads it: a JFIF file, or one without colour markers whose components
  // are numbered 1, 2, 3. An Adobe marker may mean RGB; such files are made again instead.
  const bool ycbcr = !header.adobe && (header.jfif || (header.ids[0] == 1 && header.ids[1] == 2 &&
                                                       header.ids[2] == 3));
  if (!header.sequential || header.components != 3 || !ycbcr || header.width <= 0 ||
      header.height <= 0 || std::max(header.width, header.height) > longest) {
    return false;
  }
  std::uint16_t expected[2][64];
  QualityTable(kLuminanceTable, quality, expected[0]);
  QualityTable(kChrominanceTable, quality, expected[1]);
  for (int c = 0; c < 3; ++c) {
    const int slot = header.tables[c];
    if (slot > 3 || !header.defined[slot] ||
        std::memcmp(header.quant[slot], expected[c == 0 ? 0 : 1], sizeof expected[0]) != 0) {
      return false;
    }
  }
  return true;
}

Bytes ShrinkJpeg(std::span<const std::uint8_t> jpeg, int longest, int quality) {
  if (IsFrameAlready(jpeg, longest, quality)) return Bytes(jpeg.begin(), jpeg.end());
  auto decoder = NewHandle(false);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    Fail(decoder.get(), "The picture is not a readable JPEG");
  }
  const Size source{width, height};
  const Size target = FitLongestSide(source, longest);
  const tjscalingfactor factor = DecodeScale(source, target);
  const Size scaled{TJSCALED(width, factor), TJSCALED(height, factor)};
  // The fast IDCT only at full size: combined with decoder scaling it corrupts the chroma planes
  // (libjpeg-turbo 2.1), and the scaled IDCTs are cheap anyway.
  const int flags = factor.num == factor.denom ? TJFLAG_FASTDCT : 0;

  if (subsampling == TJSAMP_420 && colorspace == TJCS_YCbCr) {
    return ShrinkYuv420(decoder.get(), jpeg, scaled, target, quality, flags);
  }

  Bytes pixels = NewBuffer(static_cast<std::size_t>(scaled.width) * scaled.height * 4);
  if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), pixels.data(), scaled.width,
                    scaled.width * 4, scaled.height, TJPF_BGRX, flags) != 0) {
    Fail(decoder.get(), "The picture could not be decoded");
  }
  if (scaled == target) return EncodeBgrx(pixels.data(), target, target.width * 4, quality);
  std::vector<std::uint8_t> out;
  ScaleBgrx(pixels.data(), scaled, scaled.width * 4, target, out);
  return EncodeBgrx(out.data(), target, target.width * 4, quality);
}

}  // namespace Velarn::Platform
