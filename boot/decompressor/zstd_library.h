// The zstd library's declarations, its advanced interface included (static
// contexts, custom allocators, frame headers).
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif

// The library marks its declarations with default visibility; in the image they
// must stay hidden like everything else, so that calls into the library are
// direct and the link has no GOT.
#if !BOOT_HOSTED
#define ZSTDLIB_VISIBLE
#define ZSTDERRORLIB_VISIBLE
#endif

#include <zstd.h>
#include <zstd_errors.h>

#include <stddef.h>

namespace boot {

// Bytes of workspace a decompression context initialised in place needs, taken
// from the linked library (the context's size depends on its version and build
// options), rounded up to 8 as the workspace must be 8-byte aligned.
inline size_t zstd_static_dctx_size() { return (ZSTD_estimateDCtxSize() + 7) & ~size_t(7); }

}  // namespace boot
