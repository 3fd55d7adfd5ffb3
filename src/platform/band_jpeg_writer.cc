#include "platform/band_jpeg_writer.h"

#include <libyuv/scale_argb.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/base/errors.h"

// After the C++ headers: jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace Velarn::Platform {

namespace {

constexpr std::size_t kOutputChunk = 64 * 1024;

}  // namespace

// libjpeg reports errors through a callback that must not return; it jumps back to the call that
// started the work instead. Every function below that sets the jump point holds only trivially
// destructible locals, so the jump skips no destructor.
struct BandJpegWriter::Codec {
  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  jpeg_destination_mgr destination{};
  int fd = -1;
  int write_error = 0;
  bool created = false;
  // Left uninitialised: only the bytes libjpeg writes are ever read.
  JOCTET buffer[kOutputChunk];

  static Codec* Of(j_common_ptr info) { return static_cast<Codec*>(info->client_data); }

  static void OnError(j_common_ptr info) { std::longjmp(Of(info)->jump, 1); }
  static void OnMessage(j_common_ptr /*info*/) {}  // warnings are not worth a line on stderr

  bool Flush(std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::write(fd, buffer + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static void InitDestination(j_compress_ptr info) {
    Codec* codec = Of(reinterpret_cast<j_common_ptr>(info));
    codec->destination.next_output_byte = codec->buffer;
    codec->destination.free_in_buffer = kOutputChunk;
  }
  static boolean EmptyOutput(j_compress_ptr info) {
    Codec* codec = Of(reinterpret_cast<j_common_ptr>(info));
    if (!codec->Flush(kOutputChunk)) std::longjmp(codec->jump, 1);
    InitDestination(info);
    return TRUE;
  }
  static void TermDestination(j_compress_ptr info) {
    Codec* codec = Of(reinterpret_cast<j_common_ptr>(info));
    if (!codec->Flush(kOutputChunk - codec->destination.free_in_buffer)) {
      std::longjmp(codec->jump, 1);
    }
  }

  bool Start(Size size, int quality) {
    if (setjmp(jump)) return false;
    compress.err = jpeg_std_error(&errors);
    errors.error_exit = OnError;
    errors.output_message = OnMessage;
    compress.client_data = this;
    jpeg_create_compress(&compress);
    created = true;
    destination.init_destination = InitDestination;
    destination.empty_output_buffer = EmptyOutput;
    destination.term_destination = TermDestination;
    compress.dest = &destination;
    compress.image_width = static_cast<JDIMENSION>(size.width);
    compress.image_height = static_cast<JDIMENSION>(size.height);
    compress.input_components = 4;
    compress.in_color_space = JCS_EXT_BGRX;
    // YCbCr with 2x2 luma sampling (4:2:0), the same as the frames of the in-process encoder.
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, quality, TRUE);
    compress.dct_method = JDCT_IFAST;
    jpeg_start_compress(&compress, TRUE);
    return true;
  }

  bool WriteRows(JSAMPARRAY rows, int count) {
    if (setjmp(jump)) return false;
    int done = 0;
    while (done < count) {
      done += static_cast<int>(
          jpeg_write_scanlines(&compress, rows + done, static_cast<JDIMENSION>(count - done)));
    }
    return true;
  }

  bool End() {
    if (setjmp(jump)) return false;
    jpeg_finish_compress(&compress);
    return true;
  }

  [[noreturn]] void Fail(const char* what) {
    if (write_error != 0) {
      throw Core::IoError(std::string("The picture could not be written: ") +
                          std::strerror(write_error));
    }
    char message[JMSG_LENGTH_MAX] = {};
    if (created) errors.format_message(reinterpret_cast<j_common_ptr>(&compress), message);
    throw Core::InvalidDataError(std::string(what) + ": " + message);
  }

  ~Codec() {
    if (created) jpeg_destroy_compress(&compress);
  }
};

int AlignedBandRows(int source, int target, int preferred, int longest) {
  if (source <= 0 || target <= 0) return std::max(1, preferred);
  const int period = source / std::gcd(source, target);
  if (period > longest) return std::max(1, preferred);
  return std::max(1, (preferred + period - 1) / period) * period;
}

BandJpegWriter::BandJpegWriter(int fd, Size source, Size target, int quality)
    : source_(source), target_(target) {
  if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0 ||
      target.width > source.width || target.height > source.height) {
    throw Core::InvalidDataError("The picture cannot be encoded at that size.");
  }
  // About 24 rows: the screen's shared segment and the scaled band then stay small (each fresh page
  // costs a fault), while the round trips for the bands stay few (45 for 1080 rows).
  band_rows_ = AlignedBandRows(source.height, target.height, 24, 96);
  codec_.reset(new Codec);
  codec_->fd = fd;
  if (!codec_->Start(target, quality)) codec_->Fail("The encoder could not start");
}

BandJpegWriter::~BandJpegWriter() = default;

void BandJpegWriter::Write(const std::uint8_t* bgrx, int stride, int rows) {
  if (rows <= 0) return;
  if (rows > source_.height - source_done_) {
    throw Core::InvalidDataError("More rows arrived than the picture has.");
  }
  Encode(bgrx, stride, rows);
}

void BandJpegWriter::Encode(const std::uint8_t* bgrx, int stride, int rows) {
  const int source_end = source_done_ + rows;
  source_done_ = source_end;
  const std::uint8_t* pixels = bgrx;
  int pixel_stride = stride;
  int count = rows;
  if (target_ != source_) {
    // The output rows this band stands for: the band's edges mapped onto the target, rounded.
    const auto target_end = static_cast<int>(
        (static_cast<long long>(source_end) * target_.height + source_.height / 2) /
        source_.height);
    count = target_end - target_done_;
    if (count <= 0) return;  // a band thinner than one output row at extreme ratios
    const auto row_bytes = static_cast<std::size_t>(target_.width) * 4;
    if (scaled_.size() < row_bytes * count) scaled_.resize(row_bytes * count);
    if (libyuv::ARGBScale(bgrx, stride, source_.width, rows, scaled_.data(),
                          static_cast<int>(row_bytes), target_.width, count,
                          libyuv::kFilterBox) != 0) {
      throw Core::InvalidDataError("The picture could not be scaled.");
    }
    pixels = scaled_.data();
    pixel_stride = static_cast<int>(row_bytes);
  }
  std::vector<JSAMPROW> pointers(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    pointers[static_cast<std::size_t>(r)] =
        const_cast<JSAMPROW>(pixels + static_cast<std::ptrdiff_t>(r) * pixel_stride);
  }
  if (!codec_->WriteRows(pointers.data(), count)) codec_->Fail("The picture could not be encoded");
  target_done_ += count;
}

void BandJpegWriter::Finish() {
  if (source_done_ != source_.height || target_done_ != target_.height) {
    throw Core::InvalidDataError("The picture ended before its last row.");
  }
  if (!codec_->End()) codec_->Fail("The picture could not be encoded");
}

}  // namespace Velarn::Platform
