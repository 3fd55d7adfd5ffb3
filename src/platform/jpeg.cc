#include "platform/jpeg.h"

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "core/errors.h"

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

Bytes ShrinkYuv420(void* decoder, std::span<const std::uint8_t> jpeg, Size scaled, Size target,
                   int quality) {
  // Decoded planes at the decoder's scale.
  int strides[3];
  Size plane_size[3];
  std::vector<std::uint8_t> planes[3];
  unsigned char* pointers[3];
  for (int c = 0; c < 3; ++c) {
    plane_size[c] = {tjPlaneWidth(c, scaled.width, TJSAMP_420),
                     tjPlaneHeight(c, scaled.height, TJSAMP_420)};
    strides[c] = plane_size[c].width;
    planes[c] = NewBuffer(static_cast<std::size_t>(plane_size[c].width) * plane_size[c].height);
    pointers[c] = planes[c].data();
  }
  // No fast-IDCT flag when decoding: with decoder scaling it corrupts the chroma planes
  // (libjpeg-turbo 2.1), and the scaled IDCTs are cheap anyway.
  if (tjDecompressToYUVPlanes(decoder, jpeg.data(), jpeg.size(), pointers, scaled.width, strides,
                              scaled.height, 0) != 0) {
    Fail(decoder, "The picture could not be decoded");
  }

  const unsigned char* source[3] = {pointers[0], pointers[1], pointers[2]};
  int out_strides[3];
  std::vector<std::uint8_t> out_planes[3];
  if (!(scaled == target)) {
    unsigned char* out_pointers[3];
    for (int c = 0; c < 3; ++c) {
      const Size size{tjPlaneWidth(c, target.width, TJSAMP_420),
                      tjPlaneHeight(c, target.height, TJSAMP_420)};
      out_strides[c] = size.width;
      out_planes[c] = NewBuffer(static_cast<std::size_t>(size.width) * size.height);
      out_pointers[c] = out_planes[c].data();
    }
    if (libyuv::I420Scale(pointers[0], strides[0], pointers[1], strides[1], pointers[2], strides[2],
                          scaled.width, scaled.height, out_pointers[0], out_strides[0],
                          out_pointers[1], out_strides[1], out_pointers[2], out_strides[2],
                          target.width, target.height, libyuv::kFilterBox) != 0) {
      throw Core::InvalidDataError("The picture could not be scaled.");
    }
    for (int c = 0; c < 3; ++c) {
      source[c] = out_pointers[c];
      strides[c] = out_strides[c];
    }
  }

  auto encoder = NewHandle(true);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(encoder.get(), source, target.width, strides, target.height,
                              TJSAMP_420, &buffer, &size, quality, TJFLAG_FASTDCT) != 0) {
    if (buffer) tjFree(buffer);
    Fail(encoder.get(), "The picture could not be encoded");
  }
  return TakeBuffer(buffer, size);
}

}  // namespace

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

Bytes ShrinkJpeg(std::span<const std::uint8_t> jpeg, int longest, int quality) {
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

  if (subsampling == TJSAMP_420 && colorspace == TJCS_YCbCr) {
    return ShrinkYuv420(decoder.get(), jpeg, scaled, target, quality);
  }

  Bytes pixels = NewBuffer(static_cast<std::size_t>(scaled.width) * scaled.height * 4);
  if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), pixels.data(), scaled.width,
                    scaled.width * 4, scaled.height, TJPF_BGRX, 0) != 0) {
    Fail(decoder.get(), "The picture could not be decoded");
  }
  if (scaled == target) return EncodeBgrx(pixels.data(), target, target.width * 4, quality);
  std::vector<std::uint8_t> out;
  ScaleBgrx(pixels.data(), scaled, scaled.width * 4, target, out);
  return EncodeBgrx(out.data(), target, target.width * 4, quality);
}

}  // namespace Velarn::Platform
