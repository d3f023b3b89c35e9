// A small kernel in the payload's format, made by hand: an ELF64 image with two
// PT_LOAD segments stored above their destinations and a PT_NOTE, followed by
// the relocation list, and the zstd frame (content checksum on) made from it.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <elf.h>
#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace test {

inline constexpr uint64_t load_address = 0x1000000;
inline constexpr uint64_t link_virtual_start = 0xffffffff81000000ull;  // physical 0x1000000

// Offsets from the kernel's start (destinations) and within the ELF file.
inline constexpr uint64_t segment_size = 0x800;
inline constexpr uint64_t text_file_offset = 0x1000;
inline constexpr uint64_t text_destination = 0x0;
inline constexpr uint64_t data_file_offset = 0x3000;
inline constexpr uint64_t data_destination = 0x2000;
inline constexpr uint64_t image_end = data_destination + segment_size;
inline constexpr uint64_t elf_file_size = data_file_offset + segment_size;
// Were the PT_NOTE moved, the ELF header would land here.
inline constexpr uint64_t note_destination = image_end;
inline constexpr uint64_t note_size = 0x40;
inline constexpr uint64_t entry_offset = data_destination + 0x100;

// The relocation word naming the site at this offset from the kernel's start:
// the low 32 bits of its link-time virtual address.
inline uint32_t site_word(int64_t offset) { return uint32_t(link_virtual_start + uint64_t(offset)); }

struct relocated_field {
  uint64_t offset;      // from the kernel's start
  uint64_t link_value;  // the link-time address it holds (low 32 bits for a 32-bit field)
};

struct synthetic_kernel {
  // One field at the kernel's first byte, unaligned fields, fields in both segments.
  std::vector<relocated_field> fields32 = {{0x0, uint32_t(link_virtual_start + entry_offset)},
                                           {0x2011, uint32_t(link_virtual_start + 0x7f0)}};
  std::vector<relocated_field> fields64 = {{0x10, link_virtual_start + entry_offset},
                                           {0x2003, link_virtual_start + 0x40}};
  // Site words listed after the fields' own, for sites the test places itself.
  std::vector<uint32_t> extra_sites32;
  std::vector<uint32_t> extra_sites64;
  uint64_t text_align = 0x200000;
  uint16_t phnum = 3;
  bool elf_magic = true;

  // The kernel's bytes from its start as they must be after unpacking with the
  // given delta (only the segments' ranges are meaningful).
  std::vector<uint8_t> placed_image(uint64_t delta) const {
    std::vector<uint8_t> image(image_end + 8, 0);
    for (uint64_t i = 0; i < segment_size; ++i) {
      image[text_destination + i] = uint8_t(0x11 + i * 7);
      image[data_destination + i] = uint8_t(0x5a ^ (i * 13));
    }
    for (const relocated_field& f : fields32) {
      uint32_t value = uint32_t(f.link_value + delta);
      memcpy(&image[f.offset], &value, 4);
    }
    for (const relocated_field& f : fields64) {
      uint64_t value = f.link_value + delta;
      memcpy(&image[f.offset], &value, 8);
    }
    return image;
  }

  // The decompressed stream: ELF file, then 0, 64-bit sites, 0, 32-bit sites.
  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> bytes(elf_file_size, 0);
    Elf64_Ehdr header{};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    if (!elf_magic) header.e_ident[EI_MAG3] = 'f';
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_entry = load_address + entry_offset;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = phnum;
    memcpy(bytes.data(), &header, sizeof(header));

    Elf64_Phdr headers[3] = {
        load_segment(text_file_offset, text_destination, text_align),
        // Not 2 MiB-aligned and pointing elsewhere: harmless only if skipped.
        {PT_NOTE, PF_R, 0, link_virtual_start + note_destination, load_address + note_destination,
         note_size, note_size, 4},
        load_segment(data_file_offset, data_destination, 0x200000),
    };
    memcpy(bytes.data() + sizeof(header), headers, sizeof(headers));

    std::vector<uint8_t> image = placed_image(0);
    memcpy(&bytes[text_file_offset], &image[text_destination], segment_size);
    memcpy(&bytes[data_file_offset], &image[data_destination], segment_size);

    std::vector<uint32_t> list{0};
    for (const relocated_field& f : fields64) list.push_back(site_word(int64_t(f.offset)));
    list.insert(list.end(), extra_sites64.begin(), extra_sites64.end());
    list.push_back(0);
    for (const relocated_field& f : fields32) list.push_back(site_word(int64_t(f.offset)));
    list.insert(list.end(), extra_sites32.begin(), extra_sites32.end());
    size_t list_start = bytes.size();
    bytes.resize(list_start + 4 * list.size());
    memcpy(&bytes[list_start], list.data(), 4 * list.size());
    return bytes;
  }

 private:
  static Elf64_Phdr load_segment(uint64_t file_offset, uint64_t destination, uint64_t align) {
    return {PT_LOAD, PF_R | PF_X, file_offset, link_virtual_start + destination,
            load_address + destination, segment_size, segment_size, align};
  }
};

// One zstd frame like the payload's: content checksum, no content size.
inline std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& content) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

}  // namespace test
