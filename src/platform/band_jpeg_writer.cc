#include "platform/band_jpeg_writer.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/base/errors.h"

// After the C++ headers: jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace Velarn::Platform {

namespace {

constexpr std::size_t kOutputChunk = 32 * 1024;
// Rows of an iMCU row of 4:2:0: sixteen of luma, eight of each chroma plane.
constexpr int kLumaRows = 16;
constexpr int kChromaRows = 8;
// About 24 rows: the screen's shared segment and the planes stay small, while the server's bands
// stay few (45 for 1080 rows).
constexpr int kPreferredBandRows = 12;
constexpr int kLongestBandRows = 96;

int RoundUp(int value, int unit) { return (value + unit - 1) / unit * unit; }

// Target rows that stand for the first `done` of `from` source rows: the band's edge mapped onto the
// target, rounded.
int TargetRows(int done, int from, int to) {
  return static_cast<int>((static_cast<long long>(done) * to + from / 2) / from);
}

// Memory whose pages are in place from the start (see the header).
class PopulatedMemory {
 public:
  explicit PopulatedMemory(std::size_t bytes) : size_(bytes) {
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) throw Core::IoError("The encoder's memory could not be had.");
    data_ = static_cast<std::uint8_t*>(data);
  }
  ~PopulatedMemory() { munmap(data_, size_); }
  PopulatedMemory(const PopulatedMemory&) = delete;
  PopulatedMemory& operator=(const PopulatedMemory&) = delete;

  // Hands out the next `bytes`, aligned for the vector units.
  std::uint8_t* Take(std::size_t bytes) {
    std::uint8_t* part = data_ + used_;
    used_ += Room(bytes);
    if (used_ > size_) throw std::logic_error("more memory taken than was reserved");
    return part;
  }
  static std::size_t Room(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
  std::size_t used_ = 0;
};

// One plane of rows: `stride` bytes apart, `rows` of them.
struct Plane {
  std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;  // meaningful samples per row
  int rows = 0;   // capacity
  [[nodiscard]] std::uint8_t* Row(int r) const { return data + static_cast<std::ptrdiff_t>(r) * stride; }
};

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
  JOCTET* buffer = nullptr;  // kOutputChunk bytes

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
    compress.input_components = 3;
    compress.in_color_space = JCS_YCbCr;
    // YCbCr with 2x2 luma sampling (4:2:0), the same as the frames of the in-process encoder; the
    // planes arrive already in that form.
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, quality, TRUE);
    compress.raw_data_in = TRUE;
    compress.dct_method = JDCT_IFAST;
    jpeg_start_compress(&compress, TRUE);
    return true;
  }

  bool WriteRaw(JSAMPIMAGE planes) {
    if (setjmp(jump)) return false;
    jpeg_write_raw_data(&compress, planes, static_cast<JDIMENSION>(kLumaRows));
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

// The memory between the bands that arrive and the encoder.
struct BandJpegWriter::Planes {
  explicit Planes(std::size_t bytes) : memory(bytes) {}

  PopulatedMemory memory;
  // Source rows gathered into a whole band, when they arrive in other heights.
  std::unique_ptr<PopulatedMemory> gathered_memory;
  std::uint8_t* gathered = nullptr;
  int gathered_rows = 0;
  // The band scaled to the target's size, in BGRX.
  std::uint8_t* scaled = nullptr;
  int scaled_stride = 0;
  // One target row that waits for the row it shares chroma samples with, and room for that row.
  std::uint8_t* carry = nullptr;
  bool carrying = false;
  Plane out[3];  // Y, Cb, Cr rows waiting for the encoder
  int out_filled[3] = {};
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
  band_rows_ = std::min(AlignedBandRows(source.height, target.height, kPreferredBandRows,
                                        kLongestBandRows),
                        source.height);
  // Target rows of one band: at most one more than the ratio gives, where bands fall off the grid.
  const int band_target = band_rows_ * target.height / source.height + 1;
  const int chroma_width = (target.width + 1) / 2;
  // Rows wait for the encoder until an iMCU row is whole; a conversion takes what room there is.
  const int luma_rows = kLumaRows + band_target + 2;
  const int chroma_rows = (luma_rows + 1) / 2 + 1;
  const int widths[3] = {target.width, chroma_width, chroma_width};
  const int out_rows[3] = {luma_rows, chroma_rows, chroma_rows};
  const auto target_row_bytes = static_cast<std::size_t>(target.width) * 4;
  std::size_t bytes = PopulatedMemory::Room(kOutputChunk) + PopulatedMemory::Room(2 * target_row_bytes);
  if (target != source) bytes += PopulatedMemory::Room(target_row_bytes * band_target);
  for (int c = 0; c < 3; ++c) {
    bytes += PopulatedMemory::Room(static_cast<std::size_t>(RoundUp(widths[c], 32)) * out_rows[c]);
  }
  planes_ = std::make_unique<Planes>(bytes);
  Planes& p = *planes_;
  for (int c = 0; c < 3; ++c) {
    const int stride = RoundUp(widths[c], 32);
    p.out[c] = {p.memory.Take(static_cast<std::size_t>(stride) * out_rows[c]), stride, widths[c],
                out_rows[c]};
  }
  if (target != source) {
    p.scaled = p.memory.Take(target_row_bytes * band_target);
    p.scaled_stride = static_cast<int>(target_row_bytes);
  }
  p.carry = p.memory.Take(2 * target_row_bytes);

  codec_ = std::make_unique<Codec>();
  codec_->fd = fd;
  codec_->buffer = p.memory.Take(kOutputChunk);
  if (!codec_->Start(target, quality)) codec_->Fail("The encoder could not start");
}

BandJpegWriter::~BandJpegWriter() = default;

namespace {

// Repeats each row's last sample up to the next whole block of 8.
void PadRows(const Plane& plane, int first, int count) {
  const int padded = RoundUp(plane.width, 8);
  if (padded == plane.width) return;
  for (int r = first; r < first + count; ++r) {
    std::uint8_t* row = plane.Row(r);
    std::memset(row + plane.width, row[plane.width - 1],
                static_cast<std::size_t>(padded - plane.width));
  }
}

}  // namespace

void BandJpegWriter::Write(const std::uint8_t* bgrx, int stride, int rows) {
  if (rows <= 0) return;
  if (rows > source_.height - source_done_) {
    throw Core::InvalidDataError("More rows arrived than the picture has.");
  }
  source_done_ += rows;
  if (target_ == source_) {
    Pair(bgrx, stride, rows);
    return;
  }
  Planes& p = *planes_;
  const auto row_bytes = static_cast<std::size_t>(source_.width) * 4;
  while (rows > 0) {
    // Whole bands are scaled where they are; other heights are gathered into bands first.
    if (p.gathered_rows == 0 && (rows >= band_rows_ || source_done_ == source_.height)) {
      const int count = std::min(rows, band_rows_);
      Scale(bgrx, stride, count);
      bgrx += static_cast<std::ptrdiff_t>(count) * stride;
      rows -= count;
      continue;
    }
    if (!p.gathered) {
      p.gathered_memory = std::make_unique<PopulatedMemory>(row_bytes * band_rows_);
      p.gathered = p.gathered_memory->Take(row_bytes * band_rows_);
    }
    const int count = std::min(rows, band_rows_ - p.gathered_rows);
    for (int r = 0; r < count; ++r) {
      std::memcpy(p.gathered + row_bytes * (p.gathered_rows + r),
                  bgrx + static_cast<std::ptrdiff_t>(r) * stride, row_bytes);
    }
    p.gathered_rows += count;
    bgrx += static_cast<std::ptrdiff_t>(count) * stride;
    rows -= count;
    if (p.gathered_rows == band_rows_ || scaled_done_ + p.gathered_rows == source_.height) {
      const int gathered = p.gathered_rows;
      p.gathered_rows = 0;
      Scale(p.gathered, static_cast<int>(row_bytes), gathered);
    }
  }
}

void BandJpegWriter::Scale(const std::uint8_t* bgrx, int stride, int rows) {
  Planes& p = *planes_;
  scaled_done_ += rows;
  // The output rows this band stands for: the band's edges mapped onto the target, rounded.
  const int count = TargetRows(scaled_done_, source_.height, target_.height) - target_done_;
  if (count <= 0) return;  // a band thinner than one output row at extreme ratios
  if (libyuv::ARGBScale(bgrx, stride, source_.width, rows, p.scaled, p.scaled_stride, target_.width,
                        count, libyuv::kFilterBox) != 0) {
    throw Core::InvalidDataError("The picture could not be scaled.");
  }
  Pair(p.scaled, p.scaled_stride, count);
}

void BandJpegWriter::Pair(const std::uint8_t* bgrx, int stride, int rows) {
  Planes& p = *planes_;
  const auto row_bytes = static_cast<std::size_t>(target_.width) * 4;
  target_done_ += rows;
  if (p.carrying) {
    // The waiting row and this call's first, side by side.
    std::memcpy(p.carry + row_bytes, bgrx, row_bytes);
    p.carrying = false;
    Convert(p.carry, static_cast<int>(row_bytes), 2);
    bgrx += stride;
    --rows;
  }
  const int even = rows & ~1;
  if (even > 0) Convert(bgrx, stride, even);
  if (rows > even) {
    const std::uint8_t* last = bgrx + static_cast<std::ptrdiff_t>(even) * stride;
    if (target_done_ == target_.height) {
      Convert(last, stride, 1);  // the picture's last row: its chroma is its own
    } else {
      std::memcpy(p.carry, last, row_bytes);
      p.carrying = true;
    }
  }
}

void BandJpegWriter::Convert(const std::uint8_t* bgrx, int stride, int rows) {
  Planes& p = *planes_;
  while (rows > 0) {
    const int first = p.out_filled[0];
    // Rows in pairs, so each pair's chroma lands in its own chroma row.
    const int room = (p.out[0].rows - first) & ~1;
    const int count = std::min(rows, room);
    // Full-range (JFIF) YCbCr, as a JPEG decoder expects; ARGBToI420 would give video range.
    if (libyuv::ARGBToJ420(bgrx, stride, p.out[0].Row(first), p.out[0].stride,
                           p.out[1].Row(first / 2), p.out[1].stride, p.out[2].Row(first / 2),
                           p.out[2].stride, target_.width, count) != 0) {
      throw Core::InvalidDataError("The picture could not be converted.");
    }
    PadRows(p.out[0], first, count);
    PadRows(p.out[1], first / 2, (count + 1) / 2);
    PadRows(p.out[2], first / 2, (count + 1) / 2);
    p.out_filled[0] += count;
    p.out_filled[1] = p.out_filled[2] = (p.out_filled[0] + 1) / 2;
    bgrx += static_cast<std::ptrdiff_t>(count) * stride;
    rows -= count;
    Drain(false);
  }
}

void BandJpegWriter::Drain(bool end) {
  Planes& p = *planes_;
  const int need[3] = {kLumaRows, kChromaRows, kChromaRows};
  int first[3] = {};
  const auto whole = [&] { return p.out_filled[0] - first[0] >= kLumaRows; };
  const auto left = [&] { return p.out_filled[0] > first[0]; };
  while (whole() || (end && left())) {
    // Past the picture's last row the encoder still reads whole blocks: the last row repeats.
    JSAMPROW rows[3][kLumaRows];
    JSAMPARRAY planes[3];
    for (int c = 0; c < 3; ++c) {
      const int last = std::max(first[c], p.out_filled[c] - 1);
      for (int r = 0; r < need[c]; ++r) rows[c][r] = p.out[c].Row(std::min(first[c] + r, last));
      planes[c] = rows[c];
      first[c] = std::min(first[c] + need[c], p.out_filled[c]);
    }
    if (!codec_->WriteRaw(planes)) codec_->Fail("The picture could not be encoded");
  }
  // What waits for the next iMCU row moves to the front.
  for (int c = 0; c < 3; ++c) {
    const int keep = p.out_filled[c] - first[c];
    if (keep > 0 && first[c] > 0) {
      std::memmove(p.out[c].Row(0), p.out[c].Row(first[c]),
                   static_cast<std::size_t>(p.out[c].stride) * keep);
    }
    p.out_filled[c] = keep;
  }
}

void BandJpegWriter::Finish() {
  if (source_done_ != source_.height || target_done_ != target_.height) {
    throw Core::InvalidDataError("The picture ended before its last row.");
  }
  Drain(true);
  if (!codec_->End()) codec_->Fail("The picture could not be encoded");
}

}  // namespace Velarn::Platform
