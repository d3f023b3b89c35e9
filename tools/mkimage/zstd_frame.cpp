#include "zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "fault.h"

namespace mkimage {

namespace {

constexpr int release_level = 19;
constexpr int development_level = 9;
constexpr int window_log = 27;
// The library's default job spans several windows, which for a kernel means one
// job and one busy thread, and its default overlap (a whole window of earlier
// data searched again by every job) makes each job nearly as slow as all before
// it. 4 MiB jobs with a quarter-window overlap let the workers share the work
// for about 1.6% of size at the release level. The frame does not depend on the
// worker count.
constexpr int job_size = 4 << 20;
constexpr int overlap_log = 7;
constexpr unsigned max_workers = 16;

struct cctx_deleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void check(size_t result, const std::string& file, const char* step) {
  if (ZSTD_isError(result)) fail(file, std::string("zstd ") + step + ": " + ZSTD_getErrorName(result));
}

}  // namespace

std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& stream, const std::string& file,
                                    compression_setting setting) {
  std::unique_ptr<ZSTD_CCtx, cctx_deleter> context(ZSTD_createCCtx());
  if (!context) fail(file, "zstd: out of memory");
  ZSTD_CCtx* c = context.get();
  const int level = setting == compression_setting::release ? release_level : development_level;
  const int workers = int(std::clamp(std::thread::hardware_concurrency(), 1u, max_workers));
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), file, "level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers), file, "workers");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, job_size), file, "job size");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, overlap_log), file, "job overlap");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log), file, "window");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), file, "checksum");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0), file, "content size");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0), file, "dictionary id");

  std::vector<uint8_t> frame(ZSTD_compressBound(stream.size()) + 4096);
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // Starting with ZSTD_e_continue keeps the source size unknown to the library,
  // which would otherwise shrink the window to the input.
  check(ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue), file, "compression");
  for (;;) {
    size_t remaining = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    check(remaining, file, "compression");
    if (remaining == 0) break;
    if (out.pos == out.size) {
      frame.resize(frame.size() * 2);
      out.dst = frame.data();
      out.size = frame.size();
    }
  }
  frame.resize(out.pos);
  return frame;
}

frame_summary summarize_frame(const uint8_t* data, size_t size, const std::string& file) {
  ZSTD_FrameHeader header;
  size_t result = ZSTD_getFrameHeader(&header, data, size);
  if (ZSTD_isError(result)) fail(file, std::string("payload is not a zstd frame: ") + ZSTD_getErrorName(result));
  if (result != 0) fail(file, "payload is too short for a zstd frame header");
  if (header.frameType != ZSTD_frame) fail(file, "payload starts with a skippable frame");

  frame_summary summary{0, header.headerSize, 0, header.checksumFlag != 0};
  summary.frame_size = ZSTD_findFrameCompressedSize(data, size);
  if (ZSTD_isError(summary.frame_size))
    fail(file, std::string("payload holds no complete zstd frame: ") + ZSTD_getErrorName(summary.frame_size));

  // Block headers: 3 bytes, bit 0 last block, bits 1-2 type, bits 3-23 size.
  size_t at = summary.header_size;
  for (bool last = false; !last;) {
    if (at + 3 > summary.frame_size) fail(file, "zstd frame ends inside a block header");
    uint32_t block = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
    last = block & 1;
    uint32_t type = (block >> 1) & 3;
    uint32_t block_size = block >> 3;
    if (type == 3) fail(file, "zstd frame has a reserved block type");
    at += 3 + (type == 1 ? 1 : block_size);  // an RLE block stores one byte
    ++summary.block_count;
  }
  if (summary.has_checksum) at += 4;
  if (at != summary.frame_size) fail(file, "zstd frame's blocks do not add up to its size");
  return summary;
}

std::vector<uint8_t> decompress_frame(const uint8_t* data, size_t frame_size, size_t expected_size,
                                      const std::string& file) {
  std::vector<uint8_t> stream(expected_size);
  size_t result = ZSTD_decompress(stream.data(), stream.size(), data, frame_size);
  if (ZSTD_isError(result)) fail(file, std::string("payload does not decode: ") + ZSTD_getErrorName(result));
  if (result != expected_size)
    fail(file, "payload decodes to " + hex(result) + " bytes, its length word says " + hex(expected_size));
  return stream;
}

}  // namespace mkimage
