// The kernel unpacker shared by the head road and the UEFI stub.
#include "decompressor/unpack_kernel.h"

#include <stddef.h>

#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/memory.h"
#include "decompressor/payload.h"
#include "decompressor/zstd_library.h"

namespace boot {

namespace {

// The parts of the ELF64 header and program header the loader reads.
struct elf64_header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, entry) == 0x18);
static_assert(offsetof(elf64_header, phoff) == 0x20);
static_assert(offsetof(elf64_header, phnum) == 0x38);

struct elf64_program_header {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, paddr) == 0x18);
static_assert(offsetof(elf64_program_header, align) == 0x30);

constexpr uint32_t elf_magic = 0x464c457f;  // 0x7f 'E' 'L' 'F', little-endian
constexpr uint32_t pt_load = 1;
constexpr uint64_t segment_alignment_mask = 0x1fffff;  // 2 MiB

// Relocation sites and the list itself need not be aligned.
typedef uint32_t unaligned_u32 __attribute__((aligned(1), may_alias));
typedef uint64_t unaligned_u64 __attribute__((aligned(1), may_alias));

uint8_t* address(uint64_t physical) { return reinterpret_cast<uint8_t*>(uintptr_t(physical)); }

// The output address plus the site's offset, after the offset has been checked
// against [0, relocation_bound].
uint8_t* relocation_site(uint8_t* output, uint32_t word, const char* outside_message) {
  int64_t offset = int64_t(int32_t(word)) + int64_t(relocation_bias);
  if (offset < 0 || uint64_t(offset) > relocation_bound) fatal_error(outside_message);
  return output + offset;
}

// The list is read from its last word down: the 32-bit group, a 0 word, the
// 64-bit group, a 0 word.
void apply_relocations(uint8_t* output, uint64_t stream_length, uint64_t delta) {
  const uint8_t* word = output + stream_length - 4;
  for (uint32_t site; (site = *reinterpret_cast<const unaligned_u32*>(word)) != 0; word -= 4) {
    auto* field = reinterpret_cast<unaligned_u32*>(
        relocation_site(output, site, "32-bit relocation outside of kernel!\n"));
    *field += uint32_t(delta);
  }
  word -= 4;
  for (uint32_t site; (site = *reinterpret_cast<const unaligned_u32*>(word)) != 0; word -= 4) {
    auto* field = reinterpret_cast<unaligned_u64*>(
        relocation_site(output, site, "64-bit relocation outside of kernel!\n"));
    *field += delta;
  }
}

void move_segments(uint8_t* output, const elf64_header& header) {
  size_t headers_size = size_t(header.phnum) * sizeof(elf64_program_header);
  auto* headers = static_cast<elf64_program_header*>(heap_alloc(int32_t(headers_size)));
  if (headers == nullptr) fatal_error("Failed to allocate space for phdrs");
  memcpy(headers, output + header.phoff, headers_size);

  for (uint16_t i = 0; i < header.phnum; ++i) {
    const elf64_program_header& segment = headers[i];
    if (segment.type != pt_load) continue;
    if ((segment.align & segment_alignment_mask) != 0)
      fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
    memmove(output + (segment.paddr - kernel_load_address), output + segment.offset, segment.filesz);
  }
  heap_release(headers);
}

// Decodes the payload's first frame into the output and stores the decoded size;
// false after a failure reported through `error`.
bool decompress_payload(uint8_t* output, uint64_t output_address, unpack_error_callback error,
                        uint64_t* decoded) {
  // A length of 0 was not given: everything above the output may be written.
  // The library refuses capacities beyond the largest pointer difference (it
  // would see none at all), so "everything" ends there.
  size_t capacity = decompressed_length != 0 ? size_t(decompressed_length)
                                             : size_t(PTRDIFF_MAX) - size_t(output_address);

  size_t workspace_size = zstd_static_dctx_size();
  void* workspace = heap_alloc(int32_t(workspace_size));
  if (workspace == nullptr) {
    error("Out of memory while allocating zstd_dctx");
    return false;
  }
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, workspace_size);
  if (context == nullptr) {
    error("Out of memory while allocating zstd_dctx");
    heap_release(workspace);
    return false;
  }

  // The decoder would go on into whatever follows the frame (the length word),
  // so it is given exactly the first frame.
  size_t frame_size = ZSTD_findFrameCompressedSize(payload, size_t(payload_length));
  if (ZSTD_isError(frame_size)) {
    report_zstd_error(frame_size, error);
    heap_release(workspace);
    return false;
  }
  size_t result = ZSTD_decompressDCtx(context, output, capacity, payload, frame_size);
  if (ZSTD_isError(result)) {
    report_zstd_error(result, error);
    heap_release(workspace);
    return false;
  }
  heap_release(workspace);
  *decoded = result;
  return true;
}

}  // namespace

int32_t report_zstd_error(uint64_t zstd_result, unpack_error_callback error) {
  auto code = uint32_t(0u - uint32_t(zstd_result));
  switch (code) {
    case ZSTD_error_memory_allocation:
      error("ZSTD decompressor ran out of memory");
      break;
    case ZSTD_error_prefix_unknown:
      error("Input is not in the ZSTD format (wrong magic bytes)");
      break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
      error("ZSTD-compressed data is corrupt");
      break;
    default:
      error("ZSTD-compressed data is probably corrupt");
      break;
  }
  return -1;
}

int64_t unpack_kernel(uint64_t output_address, uint64_t virtual_base, unpack_error_callback error) {
  // On the UEFI road the main entry has not bounded the heap.
  if (heap_start == 0) {
    heap_start = reinterpret_cast<uintptr_t>(heap_area);
    heap_end = heap_start + heap_size;
  }

  uint8_t* output = address(output_address);
  uint64_t decoded;
  if (!decompress_payload(output, output_address, error, &decoded)) return -1;

  // Kept aside: the segment moves may overwrite the header.
  elf64_header header;
  memcpy(&header, output, sizeof(header));
  uint32_t magic;
  memcpy(&magic, header.ident, sizeof(magic));
  if (magic != elf_magic) fatal_error("Kernel is not a valid ELF file");

  move_segments(output, header);

  auto entry_offset = int64_t(header.entry - kernel_load_address);
  uint64_t delta = virtual_base - kernel_load_address;
  if (delta == 0) return entry_offset;

  // Without a stored length the stream ends where decoding stopped.
  uint64_t stream_length = decompressed_length != 0 ? decompressed_length : decoded;
  apply_relocations(output, stream_length, delta);
  return entry_offset;
}

}  // namespace boot
