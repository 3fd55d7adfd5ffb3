#include "platform/jpeg.h"

#include <libyuv/convert_from_argb.h>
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
