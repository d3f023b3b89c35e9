/*
 * Checks that the loader can move an ELF kernel into place, and derives the sizes it needs.
 * check_kernel_layout first settles the file type and the header count, then turns the non-empty
 * PT_LOAD headers into load_segments whose destinations count from 0x1000000, and only then
 * compares them in pairs and measures them. A broken requirement ends in fail, which must not
 * return, as later steps build on the earlier checks.
 */
#include "kernel_layout.h"

#include <algorithm>

#include "fault.h"

namespace mkimage {

namespace {

// Half-open ranges: neighbours that only touch, such as [0, 0x1000) and [0x1000, 0x2000), do not
// overlap, and an empty range overlaps nothing.
bool ranges_overlap(uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size) {
  return a_size && b_size && a_start < b_start + b_size && b_start < a_start + a_size;
}

std::string segment_name(const load_segment& segment) {
  return "PT_LOAD (program header " + std::to_string(segment.header_index) + ")";
}

load_segment check_segment(const elf_file& kernel, size_t index, const GElf_Phdr& phdr, alignment_check alignment) {
  load_segment segment{index, phdr.p_offset, phdr.p_vaddr, phdr.p_paddr - kernel_load_address, phdr.p_filesz,
                       (phdr.p_flags & PF_X) != 0};
  const std::string name = segment_name(segment);
  if (alignment == alignment_check::required && (phdr.p_align == 0 || phdr.p_align % segment_alignment != 0))
    fail(kernel.path, name + " has p_align " + hex(phdr.p_align) + ", not a multiple of 2 MiB");
  if (phdr.p_paddr < kernel_load_address)
    fail(kernel.path, name + " has p_paddr " + hex(phdr.p_paddr) + ", below 0x1000000");
  if (phdr.p_filesz != phdr.p_memsz)
    fail(kernel.path, name + " has p_filesz " + hex(phdr.p_filesz) + " != p_memsz " + hex(phdr.p_memsz) +
                          " (the loader does not zero-fill; keep zero-initialised data in the file)");
  // Subtracting after the first test keeps a huge p_offset + p_filesz from wrapping round and
  // passing.
  if (phdr.p_offset > kernel.bytes.size() || phdr.p_filesz > kernel.bytes.size() - phdr.p_offset)
    fail(kernel.path, name + " extends beyond the end of the file");
  // The first half catches a 64-bit wrap; the second lets the end lie at most 0xffffffff above the
  // kernel's start, so destination + size cannot overflow later.
  if (phdr.p_paddr + phdr.p_filesz < phdr.p_paddr || phdr.p_paddr + phdr.p_filesz - kernel_load_address > 0xffffffffull)
    fail(kernel.path, name + " ends beyond 4 GiB above the kernel's start");
  return segment;
}

// The loader moves segments with memmove in program-header order, so no segment
// may be written over the file bytes of a later one or over an earlier one's place.
void check_segment_order(const elf_file& kernel, const std::vector<load_segment>& segments) {
  for (size_t earlier = 0; earlier < segments.size(); ++earlier) {
    for (size_t later = earlier + 1; later < segments.size(); ++later) {
      const load_segment& a = segments[earlier];
      const load_segment& b = segments[later];
      // Destinations and file offsets are compared directly, so the file's first byte counts as
      // lying at the kernel's start. Moving 0x200000 bytes from file offset 0x200000 to
      // destination 0x400000 would overwrite a later segment's bytes at file offset 0x400000.
      if (ranges_overlap(a.destination, a.size, b.file_offset, b.size))
        fail(kernel.path, segment_name(b) + "'s file bytes lie inside the destination of the earlier " +
                              segment_name(a) + "; reorder the segments");
      if (ranges_overlap(a.destination, a.size, b.destination, b.size))
        fail(kernel.path, segment_name(a) + " and " + segment_name(b) + " overlap in memory");
    }
  }
}

}  // namespace

// Tests by subtraction so that no sum can wrap. In a segment of size 0x1000, offset 0xff8 holds 8
// bytes but 0xffc does not; a range that crosses into the next segment yields null. The pointer
// leads into layout.segments and is valid only as long as that is.
const load_segment* segment_holding(const kernel_layout& layout, uint64_t virtual_address, uint64_t width) {
  for (const load_segment& segment : layout.segments)
    if (virtual_address >= segment.virtual_address && virtual_address - segment.virtual_address <= segment.size &&
        width <= segment.size - (virtual_address - segment.virtual_address))
      return &segment;
  return nullptr;
}

namespace {

// The loader reads e_phnum as it stands and copies the program headers into its
// heap, which is empty at that point.
void check_program_header_table(const elf_file& kernel) {
  if (kernel.header.e_phnum == PN_XNUM)
    fail(kernel.path, "uses extended program-header numbering (e_phnum 0xffff), which the loader does not read");
  const uint64_t count = kernel.program_headers.size();
  // With 56-byte headers 3510 fit, taking 196560 of the heap's 196608 bytes.
  if (count * sizeof(Elf64_Phdr) >= loader_heap_size)
    fail(kernel.path, "has " + std::to_string(count) + " program headers; the loader copies them into its " +
                          hex(loader_heap_size) + "-byte heap, which holds at most " +
                          std::to_string((loader_heap_size - 1) / sizeof(Elf64_Phdr)));
}

}  // namespace

kernel_layout check_kernel_layout(const elf_file& kernel, alignment_check alignment) {
  if (kernel.header.e_type != ET_EXEC)
    fail(kernel.path, "not an executable (e_type " + std::to_string(kernel.header.e_type) + ", want ET_EXEC)");
  check_program_header_table(kernel);

  kernel_layout layout{};
  for (size_t i = 0; i < kernel.program_headers.size(); ++i) {
    const GElf_Phdr& phdr = kernel.program_headers[i];
    if (phdr.p_type != PT_LOAD) continue;
    // An empty segment moves no bytes and occupies no memory, but the loader
    // still checks its alignment.
    if (phdr.p_filesz == 0 && phdr.p_memsz == 0) {
      if (alignment == alignment_check::required && phdr.p_align % segment_alignment != 0)
        fail(kernel.path, "PT_LOAD (program header " + std::to_string(i) + ") has p_align " + hex(phdr.p_align) +
                              ", not a multiple of 2 MiB");
      continue;
    }
    layout.segments.push_back(check_segment(kernel, i, phdr, alignment));
  }
  if (layout.segments.empty()) fail(kernel.path, "has no PT_LOAD segment");
  check_segment_order(kernel, layout.segments);

  uint64_t text_end = 0;
  bool entry_found = false;
  const uint64_t entry = kernel.header.e_entry - kernel_load_address;
  for (const load_segment& segment : layout.segments) {
    layout.image_end = std::max(layout.image_end, segment.destination + segment.size);
    if (!segment.executable) continue;
    text_end = std::max(text_end, segment.destination + segment.size);
    // e_entry has to be physical: a virtual one such as 0xffffffff81000000 gives an offset beyond
    // every destination. The first test excludes entries whose difference wrapped.
    if (kernel.header.e_entry >= kernel_load_address && entry >= segment.destination &&
        entry < segment.destination + segment.size)
      entry_found = true;
  }
  if (!entry_found)
    fail(kernel.path, "entry point " + hex(kernel.header.e_entry) +
                          " is not a physical address inside an executable PT_LOAD");
  // Keeps the image_end - 4 below from wrapping.
  if (layout.image_end < 8) fail(kernel.path, "PT_LOAD segments hold almost no bytes");

  // With image_end 0x612345 and text_end 0x212345 the span is 0x613000, the text size 0x400000 and
  // the bound 0x612341, the last offset where four bytes still fit. The text size counts from the
  // kernel's start, so it takes in data segments below the last executable one.
  layout.kernel_image_span = round_up(layout.image_end, page_size);
  layout.kernel_text_size = round_up(text_end, segment_alignment);
  layout.relocation_bound = layout.image_end - 4;

  // Without .init.text both inittext fields stay 0 from the value-initialisation above.
  if (const elf_section* init_text = find_section(kernel, ".init.text")) {
    const GElf_Shdr& shdr = init_text->header;
    const load_segment* segment = segment_holding(layout, shdr.sh_addr, shdr.sh_size);
    if (!(shdr.sh_flags & SHF_ALLOC) || !segment)
      fail(kernel.path, ".init.text does not lie inside a PT_LOAD segment");
    // Whole pages: the range is given page attributes.
    uint64_t start = segment->destination + (shdr.sh_addr - segment->virtual_address);
    // The start rounds down and the end rounds up: 0x100 bytes at 0x1f80 give offset 0x1000 and
    // size 0x2000.
    layout.kernel_inittext_offset = start / page_size * page_size;
    layout.kernel_inittext_size = round_up(start + shdr.sh_size, page_size) - layout.kernel_inittext_offset;
  }
  return layout;
}

}  // namespace mkimage
