/*
 * Checks the boot::zstd_* wrappers against the host's zstd library: frames made with the library's
 * compressor go through the wrappers, and the output must equal the content they were made from. A
 * context either lives in memory the test supplies, sized by a workspace bound call, or is made
 * through the test's allocator and must be freed again. Frames are decoded whole, with a
 * dictionary, or as a stream in small pieces. The error and frame-size tests need no context.
 */
#include "decompressor/zstd_adapter.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Gives the same bytes on each run. The shift term keeps the pattern from repeating after 256
// bytes: byte 0 is 0 and byte 256 is 0 ^ 2 = 2.
std::vector<uint8_t> sample(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 31) ^ (i >> 7));
  return bytes;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& content, int window_log = 0,
                              const std::vector<uint8_t>* dictionary = nullptr) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  // The frame won't tell its decoded length, so callers must size the output from the content they
  // kept.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  if (window_log != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  if (dictionary != nullptr) ZSTD_CCtx_loadDictionary(context, dictionary->data(), dictionary->size());
  std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  // EXPECT, since ASSERT can't be used in a function that returns a value.
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  frame.resize(size);
  return frame;
}

// Counts what goes through the caller's allocator.
struct counting_allocator {
  int allocations = 0;
  int frees = 0;
  static void* allocate(void* opaque, size_t size) {
    ++static_cast<counting_allocator*>(opaque)->allocations;
    return malloc(size);
  }
  static void free(void* opaque, void* address) {
    ++static_cast<counting_allocator*>(opaque)->frees;
    ::free(address);
  }
  // Holds this object's address, so the allocator must outlive what is made with it.
  boot::zstd_allocator triple() { return {allocate, free, this}; }
};

// Error results take the top 119 values of size_t, each being the negated code. So 2^64 - 119 is
// error 119, while 2^64 - 120 still counts as a size and has no error code.
TEST(ZstdAdapter, ErrorInspection) {
  const struct {
    size_t result;
    bool error;
    ZSTD_ErrorCode code;
  } cases[] = {
      {0, false, ZSTD_error_no_error},
      {12345, false, ZSTD_error_no_error},
      {size_t(0) - 120, false, ZSTD_error_no_error},  // 2^64 - 120 is still a size
      {size_t(0) - 119, true, ZSTD_ErrorCode(119)},
      {size_t(0) - ZSTD_error_checksum_wrong, true, ZSTD_error_checksum_wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(boot::zstd_is_error(c.result), c.error);
    EXPECT_EQ(boot::zstd_get_error_code(c.result), c.code);
  }
  EXPECT_STREQ(boot::zstd_get_error_name(42), ZSTD_getErrorString(ZSTD_error_no_error));
  EXPECT_STREQ(boot::zstd_get_error_name(size_t(0) - ZSTD_error_checksum_wrong),
               ZSTD_getErrorString(ZSTD_error_checksum_wrong));
}

TEST(ZstdAdapter, ContextInACallersWorkspaceOfTheReportedBound) {
  size_t bound = boot::zstd_dctx_workspace_bound();
  EXPECT_EQ(bound % 8, 0u);
  EXPECT_GE(bound, ZSTD_estimateDCtxSize());

  // Exactly the reported size with no spare word, so a bound that is too low makes the init fail.
  std::vector<uint64_t> workspace(bound / 8);
  EXPECT_EQ(boot::zstd_init_dctx(nullptr, bound), nullptr);
  boot::zstd_dctx* context = boot::zstd_init_dctx(workspace.data(), bound);
  ASSERT_NE(context, nullptr);

  std::vector<uint8_t> content = sample(300000);
  std::vector<uint8_t> frame = compress(content);
  std::vector<uint8_t> decoded(content.size());
  EXPECT_EQ(boot::zstd_decompress_dctx(context, decoded.data(), decoded.size(), frame.data(), frame.size()),
            content.size());
  EXPECT_EQ(decoded, content);
  // Not the library's to free.
  EXPECT_EQ(boot::zstd_get_error_code(boot::zstd_free_dctx(context)), ZSTD_error_memory_allocation);
}

// Half an allocator is refused: with only one of the two functions no context is made. Freeing
// null succeeds and returns 0.
TEST(ZstdAdapter, AllocatedContextUsesOnlyTheCallersAllocator) {
  counting_allocator allocator;
  boot::zstd_allocator only_allocate{counting_allocator::allocate, nullptr, &allocator};
  boot::zstd_allocator only_free{nullptr, counting_allocator::free, &allocator};
  EXPECT_EQ(boot::zstd_create_dctx_advanced(only_allocate), nullptr);
  EXPECT_EQ(boot::zstd_create_dctx_advanced(only_free), nullptr);
  EXPECT_EQ(boot::zstd_create_dctx_advanced({nullptr, nullptr, nullptr}), nullptr);
  EXPECT_EQ(boot::zstd_free_dctx(nullptr), 0u);

  boot::zstd_dctx* context = boot::zstd_create_dctx_advanced(allocator.triple());
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> content = sample(5000);
  std::vector<uint8_t> frame = compress(content);
  std::vector<uint8_t> decoded(content.size());
  EXPECT_EQ(boot::zstd_decompress_dctx(context, decoded.data(), decoded.size(), frame.data(), frame.size()),
            content.size());
  EXPECT_EQ(boot::zstd_free_dctx(context), 0u);
  EXPECT_GT(allocator.allocations, 0);
  EXPECT_EQ(allocator.frees, allocator.allocations);
}

TEST(ZstdAdapter, DictionaryByReference) {
  std::vector<uint8_t> dictionary = sample(4096);
  // These 2,900 bytes are a slice of the dictionary, so the frame can refer back to it instead of
  // storing them.
  std::vector<uint8_t> content(dictionary.begin() + 100, dictionary.begin() + 3000);
  std::vector<uint8_t> frame = compress(content, 0, &dictionary);

  counting_allocator allocator;
  EXPECT_EQ(boot::zstd_create_ddict_byreference(dictionary.data(), dictionary.size(),
                                                {counting_allocator::allocate, nullptr, &allocator}),
            nullptr);
  // By reference means the bytes aren't copied, so dictionary has to live as long as ddict.
  boot::zstd_ddict* ddict =
      boot::zstd_create_ddict_byreference(dictionary.data(), dictionary.size(), allocator.triple());
  ASSERT_NE(ddict, nullptr);
  boot::zstd_dctx* context = boot::zstd_create_dctx_advanced(allocator.triple());
  ASSERT_NE(context, nullptr);

  std::vector<uint8_t> decoded(content.size());
  EXPECT_EQ(boot::zstd_decompress_using_ddict(context, decoded.data(), decoded.size(), frame.data(),
                                              frame.size(), ddict),
            content.size());
  EXPECT_EQ(decoded, content);
  EXPECT_EQ(boot::zstd_free_ddict(ddict), 0u);
  EXPECT_EQ(boot::zstd_free_dctx(context), 0u);
  // One allocator served both objects, so the counts match only if each was fully freed.
  EXPECT_EQ(allocator.frees, allocator.allocations);
}

// Streams a frame through in small pieces; returns the last result.
size_t stream_through(boot::zstd_dstream* stream, const std::vector<uint8_t>& frame,
                      std::vector<uint8_t>& decoded) {
  boot::zstd_in_buffer in{frame.data(), 0, 0};
  boot::zstd_out_buffer out{decoded.data(), 0, 0};
  size_t result = 0;
  while (in.pos < frame.size()) {
    // Both limits grow from where the last call stopped, by up to 1,000 input and 7,000 output
    // bytes. A call that fills its output may leave input unread, and the next one offers it
    // again.
    in.size = std::min(frame.size(), in.pos + 1000);
    out.size = std::min(decoded.size(), out.pos + 7000);
    result = boot::zstd_decompress_stream(stream, &out, &in);
    if (boot::zstd_is_error(result)) return result;
  }
  // All input is taken by now; 0 means that the frame is complete and its output flushed.
  while (result != 0) {  // output still buffered
    out.size = std::min(decoded.size(), out.pos + 7000);
    result = boot::zstd_decompress_stream(stream, &out, &in);
    if (boot::zstd_is_error(result)) return result;
  }
  decoded.resize(out.pos);
  return result;
}

// The bound must hold the buffers the library takes for a frame of the full
// window, on top of a context of the library's own size.
TEST(ZstdAdapter, StreamingInAWorkspaceOfExactlyTheBound) {
  constexpr int window_log = 17;
  constexpr size_t window = size_t(1) << window_log;
  // 3 * 131072 + 1234 = 394,450 bytes, longer than the window, so the decoder has to reuse its
  // window buffer.
  std::vector<uint8_t> content = sample(3 * window + 1234);
  std::vector<uint8_t> first = compress(content, window_log);
  // Reversed content, so that data left over from the first frame can't pass for the second.
  std::vector<uint8_t> second = compress(std::vector<uint8_t>(content.rbegin(), content.rend()), window_log);

  boot::zstd_frame_header header{};
  ASSERT_EQ(boot::zstd_get_frame_header(&header, first.data(), first.size()), 0u);
  EXPECT_EQ(header.windowSize, window);
  EXPECT_EQ(header.checksumFlag, 1u);
  EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

  size_t bound = boot::zstd_dstream_workspace_bound(window);
  EXPECT_GE(bound, ZSTD_estimateDStreamSize(window));
  // The extra word covers a bound that isn't a multiple of 8; the init call is still told the
  // exact bound.
  std::vector<uint64_t> workspace(bound / 8 + 1);
  EXPECT_EQ(boot::zstd_init_dstream(window, nullptr, bound), nullptr);
  boot::zstd_dstream* stream = boot::zstd_init_dstream(window, workspace.data(), bound);
  ASSERT_NE(stream, nullptr);

  std::vector<uint8_t> decoded(content.size());
  size_t result = stream_through(stream, first, decoded);
  ASSERT_FALSE(boot::zstd_is_error(result)) << boot::zstd_get_error_name(result);
  EXPECT_EQ(decoded, content);

  EXPECT_EQ(boot::zstd_reset_dstream(stream), 0u);
  decoded.assign(content.size(), 0);
  result = stream_through(stream, second, decoded);
  ASSERT_FALSE(boot::zstd_is_error(result)) << boot::zstd_get_error_name(result);
  EXPECT_EQ(decoded, std::vector<uint8_t>(content.rbegin(), content.rend()));
}

// The second frame must not be counted, and a frame one byte short gives an error rather than a
// partial size.
TEST(ZstdAdapter, FindsTheFirstFramesSize) {
  std::vector<uint8_t> first = compress(sample(1000));
  std::vector<uint8_t> both = first;
  std::vector<uint8_t> second = compress(sample(2000));
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(boot::zstd_find_frame_compressed_size(both.data(), both.size()), first.size());
  EXPECT_TRUE(boot::zstd_is_error(boot::zstd_find_frame_compressed_size(first.data(), first.size() - 1)));
}

}  // namespace
