// A thin layer over the zstd library's decoder for callers that manage their own
// memory: error inspection, contexts in a caller's workspace or from a caller's
// allocator, dictionaries by reference, streaming, and frame inspection. The
// image has no allocator of its own; every allocation goes through the caller's.
#pragma once

#include <stddef.h>

#include "decompressor/zstd_library.h"

namespace boot {

using zstd_dctx = ZSTD_DCtx;
using zstd_ddict = ZSTD_DDict;
using zstd_dstream = ZSTD_DStream;
using zstd_frame_header = ZSTD_FrameHeader;
using zstd_in_buffer = ZSTD_inBuffer;
using zstd_out_buffer = ZSTD_outBuffer;

// The caller's allocator; `opaque` is handed back to both operations.
struct zstd_allocator {
  void* (*allocate)(void* opaque, size_t size);
  void (*free)(void* opaque, void* address);
  void* opaque;
};

bool zstd_is_error(size_t result);
ZSTD_ErrorCode zstd_get_error_code(size_t result);  // 0 for a non-error result
const char* zstd_get_error_name(size_t result);

// Bytes of workspace a one-shot decompression context needs (multiple of 8).
size_t zstd_dctx_workspace_bound();
// None unless both allocate and free are given; the allocator stays with the context.
zstd_dctx* zstd_create_dctx_advanced(zstd_allocator allocator);
// 0 for none; an error result (memory_allocation) for a context in a caller's workspace.
size_t zstd_free_dctx(zstd_dctx* context);

// The dictionary bytes stay the caller's and must outlive the object.
zstd_ddict* zstd_create_ddict_byreference(const void* dictionary, size_t size, zstd_allocator allocator);
size_t zstd_free_ddict(zstd_ddict* dictionary);

zstd_dctx* zstd_init_dctx(void* workspace, size_t size);  // 8-aligned workspace
size_t zstd_decompress_dctx(zstd_dctx* context, void* destination, size_t capacity, const void* source,
                            size_t size);
size_t zstd_decompress_using_ddict(zstd_dctx* context, void* destination, size_t capacity,
                                   const void* source, size_t size, const zstd_ddict* dictionary);

// Bytes of workspace a streaming context needs for frames up to the window.
size_t zstd_dstream_workspace_bound(size_t maximum_window);
zstd_dstream* zstd_init_dstream(size_t maximum_window, void* workspace, size_t size);
size_t zstd_reset_dstream(zstd_dstream* context);
size_t zstd_decompress_stream(zstd_dstream* context, zstd_out_buffer* output, zstd_in_buffer* input);

size_t zstd_find_frame_compressed_size(const void* source, size_t size);
size_t zstd_get_frame_header(zstd_frame_header* header, const void* source, size_t size);

}  // namespace boot
