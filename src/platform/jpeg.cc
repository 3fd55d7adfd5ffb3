#include "platform/jpeg.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/errors.h"

// After the C++ headers: jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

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

// libjpeg's error callback must not return: it jumps back to the function that set the jump point,
// and those functions hold only trivially destructible locals.
struct JumpOnError {
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  static void OnError(j_common_ptr info) {
    std::longjmp(static_cast<JumpOnError*>(info->client_data)->jump, 1);
  }
  static void OnMessage(j_common_ptr /*info*/) {}
  void Attach(jpeg_common_struct* info) {
    info->err = jpeg_std_error(&errors);
    errors.error_exit = OnError;
    errors.output_message = OnMessage;
    info->client_data = this;
  }
};

// The luminance and chrominance tables that the encoder uses at `quality`.
bool QualityTables(int quality, JQUANT_TBL (&tables)[2]) {
  JumpOnError handler;
  jpeg_compress_struct compress{};
  handler.Attach(reinterpret_cast<jpeg_common_struct*>(&compress));
  if (setjmp(handler.jump)) {
    jpeg_destroy_compress(&compress);
    return false;
  }
  jpeg_create_compress(&compress);
  compress.in_color_space = JCS_RGB;
  compress.input_components = 3;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, quality, TRUE);
  tables[0] = *compress.quant_tbl_ptrs[0];
  tables[1] = *compress.quant_tbl_ptrs[1];
  jpeg_destroy_compress(&compress);
  return true;
}

// Whether a sequential YCbCr JPEG's header names `longest` or fewer pixels on its longer side and
// exactly `tables` for its luminance and chrominance.
bool HeaderMatches(std::span<const std::uint8_t> jpeg, int longest, const JQUANT_TBL (&tables)[2]) {
  JumpOnError handler;
  jpeg_decompress_struct decompress{};
  handler.Attach(reinterpret_cast<jpeg_common_struct*>(&decompress));
  if (setjmp(handler.jump)) {
    jpeg_destroy_decompress(&decompress);
    return false;
  }
  jpeg_create_decompress(&decompress);
  jpeg_mem_src(&decompress, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  bool matches =
      jpeg_read_header(&decompress, TRUE) == JPEG_HEADER_OK && !decompress.progressive_mode &&
      decompress.num_components == 3 && decompress.jpeg_color_space == JCS_YCbCr &&
      std::max(decompress.image_width, decompress.image_height) <= static_cast<JDIMENSION>(longest);
  for (int c = 0; matches && c < 3; ++c) {
    const int table = c == 0 ? 0 : 1;
    const JQUANT_TBL* used = decompress.quant_tbl_ptrs[decompress.comp_info[c].quant_tbl_no];
    matches = used && std::memcmp(used->quantval, tables[table].quantval,
                                  sizeof tables[table].quantval) == 0;
  }
  jpeg_destroy_decompress(&decompress);
  return matches;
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
  JQUANT_TBL tables[2] = {};
  return QualityTables(quality, tables) && HeaderMatches(jpeg, longest, tables);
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
