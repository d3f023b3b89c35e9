// The zstd adapter: each operation forwards to the library, with the checks the
// library leaves to its callers.
#include "decompressor/zstd_adapter.h"

namespace boot {

namespace {

// A streaming context buffers one block of input and, for the output, the
// window plus two blocks and the decoder's copy overrun on both ends.
constexpr size_t zstd_block_size_max = 128 * 1024;
constexpr size_t zstd_wildcopy_overlength = 32;

ZSTD_customMem custom_memory(zstd_allocator allocator) {
  return ZSTD_customMem{allocator.allocate, allocator.free, allocator.opaque};
}

// The library would fall back to its default allocator, which the image lacks.
bool allocator_complete(zstd_allocator allocator) {
  // A null opaque passes, since it is merely handed back. The library itself refuses an allocator
  // with one function missing, but takes two nulls as a request for its default.
  return allocator.allocate != nullptr && allocator.free != nullptr;
}

}  // namespace

bool zstd_is_error(size_t result) { return ZSTD_isError(result) != 0; }

ZSTD_ErrorCode zstd_get_error_code(size_t result) { return ZSTD_getErrorCode(result); }

const char* zstd_get_error_name(size_t result) { return ZSTD_getErrorName(result); }

size_t zstd_dctx_workspace_bound() { return zstd_static_dctx_size(); }

zstd_dctx* zstd_create_dctx_advanced(zstd_allocator allocator) {
  if (!allocator_complete(allocator)) return nullptr;
  return ZSTD_createDCtx_advanced(custom_memory(allocator));
}

size_t zstd_free_dctx(zstd_dctx* context) { return ZSTD_freeDCtx(context); }

zstd_ddict* zstd_create_ddict_byreference(const void* dictionary, size_t size, zstd_allocator allocator) {
  if (!allocator_complete(allocator)) return nullptr;
  // By reference, the library stores the pointer instead of copying the bytes. In auto mode a
  // buffer starting with the dictionary magic is parsed as a full zstd dictionary; other content
  // serves as raw history.
  return ZSTD_createDDict_advanced(dictionary, size, ZSTD_dlm_byRef, ZSTD_dct_auto, custom_memory(allocator));
}

size_t zstd_free_ddict(zstd_ddict* dictionary) { return ZSTD_freeDDict(dictionary); }

zstd_dctx* zstd_init_dctx(void* workspace, size_t size) {
  if (workspace == nullptr) return nullptr;
  return ZSTD_initStaticDCtx(workspace, size);
}

size_t zstd_decompress_dctx(zstd_dctx* context, void* destination, size_t capacity, const void* source,
                            size_t size) {
  return ZSTD_decompressDCtx(context, destination, capacity, source, size);
}

size_t zstd_decompress_using_ddict(zstd_dctx* context, void* destination, size_t capacity,
                                   const void* source, size_t size, const zstd_ddict* dictionary) {
  return ZSTD_decompress_usingDDict(context, destination, capacity, source, size, dictionary);
}

size_t zstd_dstream_workspace_bound(size_t maximum_window) {
  // A block is no larger than the window, so a small window shrinks the buffers too. A window of
  // 1024 gives 1024 + (1024 + 2048 + 64) = 4160 bytes on top of the context; one of 8 MiB gives
  // 131072 + 8650816 = 8781888.
  size_t block = maximum_window < zstd_block_size_max ? maximum_window : zstd_block_size_max;
  size_t input_buffer = block;
  size_t output_buffer = maximum_window + 2 * block + 2 * zstd_wildcopy_overlength;
  return zstd_dctx_workspace_bound() + input_buffer + output_buffer;
}

// The window argument goes unused, as the library learns its limit from the workspace size. A
// frame needing more fails later, in zstd_decompress_stream, so size the workspace with
// zstd_dstream_workspace_bound.
zstd_dstream* zstd_init_dstream(size_t, void* workspace, size_t size) {
  if (workspace == nullptr) return nullptr;
  return ZSTD_initStaticDStream(workspace, size);
}

// Drops a half-decoded frame but keeps the context's parameters; a session-only reset cannot fail,
// hence the constant 0.
size_t zstd_reset_dstream(zstd_dstream* context) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  return 0;
}

size_t zstd_decompress_stream(zstd_dstream* context, zstd_out_buffer* output, zstd_in_buffer* input) {
  return ZSTD_decompressStream(context, output, input);
}

size_t zstd_find_frame_compressed_size(const void* source, size_t size) {
  return ZSTD_findFrameCompressedSize(source, size);
}

// 0 means the header was filled in; a non-error value above 0 is the input size needed to try
// again.
size_t zstd_get_frame_header(zstd_frame_header* header, const void* source, size_t size) {
  return ZSTD_getFrameHeader(header, source, size);
}

}  // namespace boot
