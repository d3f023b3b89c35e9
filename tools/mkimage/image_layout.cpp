#include "image_layout.h"

#include <cstring>

#include "boot/boot_params.h"
#include "elf_reader.h"
#include "fault.h"
#include "required_memory.h"

namespace mkimage {

namespace {

constexpr uint32_t boot_sector_word = 0x818223cd;
constexpr uint32_t setup_signature = 0x5a5aaa55;
// Until the real-mode setup program exists: cli; hlt; jmp back to the hlt.
constexpr uint8_t setup_placeholder[] = {0xfa, 0xf4, 0xeb, 0xfd};
constexpr uint64_t setup_entry_file_offset = 0x26c;

boot::boot_header make_header(const header_values& values) {
  boot::boot_header h{};
  h.setup_sector_count = setup_sector_count;
  h.root_readonly = 1;
  h.pm_size_paragraphs = values.pm_size_paragraphs;
  h.requested_video_mode = 0xffff;
  h.boot_signature = 0xaa55;
  h.entry_jump[0] = 0xeb;  // jmp short to 0x26c
  h.entry_jump[1] = setup_entry_file_offset - 0x202;
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = 0x020f;
  h.legacy_load_segment = 0x1000;
  h.version_text_offset = version_text_file_offset - 0x200;
  h.load_mode_flags = 0x01;
  h.setup_copy_size = 0x8000;
  h.pm_entry_address = 0x100000;
  h.heap_limit_offset = 0x5c00;
  h.initrd_ceiling = 0x7fffffff;
  h.load_alignment = 0x200000;
  h.is_relocatable = 1;
  h.alignment_floor_log2 = 21;
  h.capability_flags = 0x7f;
  h.cmdline_max_length = 0x7ff;
  h.compressed_offset = values.compressed_offset;
  h.compressed_length = values.compressed_length;
  h.preferred_load_address = 0x1000000;
  h.required_memory = values.required_memory;
  h.handover_entry_offset = values.handover_entry_offset;
  h.info_record_offset = values.info_record_offset;
  return h;
}

void put_le(std::vector<uint8_t>& file, uint64_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const std::vector<uint8_t>& file, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(file[offset + i]) << (8 * i);
  return value;
}

struct header_field {
  uint64_t offset;
  unsigned width;
  uint64_t value;
  const char* name;
};

// Every non-zero header byte as a file offset; all others must be zero.
std::vector<header_field> expected_header(const header_values& v) {
  return {
      {0x1f1, 1, setup_sector_count, "setup_sector_count"},
      {0x1f2, 2, 1, "root_readonly"},
      {0x1f4, 4, v.pm_size_paragraphs, "pm_size_paragraphs"},
      {0x1fa, 2, 0xffff, "requested_video_mode"},
      {0x1fe, 2, 0xaa55, "boot_signature"},
      {0x200, 2, 0x6aeb, "entry_jump"},
      {0x202, 4, 0x53726448, "header_magic"},
      {0x206, 2, 0x020f, "protocol_version"},
      {0x20c, 2, 0x1000, "legacy_load_segment"},
      {0x20e, 2, 0x4300, "version_text_offset"},
      {0x211, 1, 0x01, "load_mode_flags"},
      {0x212, 2, 0x8000, "setup_copy_size"},
      {0x214, 4, 0x100000, "pm_entry_address"},
      {0x224, 2, 0x5c00, "heap_limit_offset"},
      {0x22c, 4, 0x7fffffff, "initrd_ceiling"},
      {0x230, 4, 0x200000, "load_alignment"},
      {0x234, 1, 1, "is_relocatable"},
      {0x235, 1, 0x15, "alignment_floor_log2"},
      {0x236, 2, 0x7f, "capability_flags"},
      {0x238, 4, 0x7ff, "cmdline_max_length"},
      {0x248, 4, v.compressed_offset, "compressed_offset"},
      {0x24c, 4, v.compressed_length, "compressed_length"},
      {0x258, 8, 0x1000000, "preferred_load_address"},
      {0x260, 4, v.required_memory, "required_memory"},
      {0x264, 4, v.handover_entry_offset, "handover_entry_offset"},
      {0x268, 4, v.info_record_offset, "info_record_offset"},
  };
}

void require(bool holds, const std::string& path, const std::string& what) {
  if (!holds) fail(path, "written image is wrong: " + what);
}

bool all_bytes(const std::vector<uint8_t>& file, uint64_t from, uint64_t to, uint8_t value) {
  for (uint64_t i = from; i < to; ++i)
    if (file[i] != value) return false;
  return true;
}

// The setup program's own bytes: all of them but the header, the .compat record
// and the version text area up to the signature, which the builder writes.
bool builder_owned(uint64_t at) {
  return at < setup_entry_file_offset ||
         (at >= compat_record_file_offset && at < compat_record_file_offset + compat_record_size) ||
         (at >= version_text_file_offset && at < setup_signature_file_offset);
}

}  // namespace

std::vector<uint8_t> read_setup(const std::string& path) {
  std::vector<uint8_t> setup = read_file(path);
  if (setup.size() != part_file_offset - setup_file_offset)
    fail(path, "setup program is " + hex(setup.size()) + " bytes, want " + hex(part_file_offset - setup_file_offset));
  if (get_le(setup, setup_signature_file_offset - setup_file_offset, 4) != setup_signature)
    fail(path, "no setup end signature at file offset " + hex(setup_signature_file_offset));
  return setup;
}

std::vector<uint8_t> lay_out_image(const loader_facts& loader, const header_values& values, const std::string& version,
                                   const std::vector<uint8_t>* setup) {
  // A boot loader reads pm_size_paragraphs * 16 bytes, so the file is padded to them.
  std::vector<uint8_t> file(part_file_offset + uint64_t(values.pm_size_paragraphs) * 16, 0);
  file[0] = 'M';
  file[1] = 'Z';
  put_le(file, 0x38, boot_sector_word, 4);
  std::memset(file.data() + 0x198, 0xff, boot::header_offset - 0x198);
  // The setup program first: the header fields (with the entry jump at 0x200),
  // the .compat record and the version text then go over its placeholders.
  if (setup) std::memcpy(file.data() + setup_file_offset, setup->data(), setup->size());
  boot::boot_header header = make_header(values);
  std::memcpy(file.data() + boot::header_offset, &header, sizeof header);
  if (!setup) std::memcpy(file.data() + setup_entry_file_offset, setup_placeholder, sizeof setup_placeholder);
  // The 8-byte .compat record at 0x4000 stays zero until the UEFI entry exists.
  std::memset(file.data() + compat_record_file_offset, 0, compat_record_size);
  std::memset(file.data() + version_text_file_offset, 0, setup_signature_file_offset - version_text_file_offset);
  std::memcpy(file.data() + version_text_file_offset, version.c_str(), version.size() + 1);
  put_le(file, setup_signature_file_offset, setup_signature, 4);
  std::memcpy(file.data() + part_file_offset, loader.part.data(), loader.part.size());
  return file;
}

void verify_image(const std::vector<uint8_t>& file, const loader_facts& loader, const header_values& values,
                  const std::string& version, const std::vector<uint8_t>* setup, const std::string& path) {
  require(file.size() >= part_file_offset + loader.part.size() &&
              file.size() == part_file_offset + uint64_t(get_le(file, 0x1f4, 4)) * 16,
          path, "file size does not match pm_size_paragraphs");
  require(file[0] == 'M' && file[1] == 'Z', path, "no MZ at offset 0");
  require(get_le(file, 0x38, 4) == boot_sector_word, path, "word at 0x38");
  require(all_bytes(file, 0x40, 0x198, 0), path, "PE/COFF placeholder 0x40-0x197 is not zero");
  require(all_bytes(file, 0x198, 0x1f1, 0xff), path, "bytes 0x198-0x1f0 are not 0xff");

  std::vector<bool> covered(0x26c, false);  // by file offset
  for (const header_field& field : expected_header(values)) {
    require(get_le(file, field.offset, field.width) == field.value, path,
            std::string(field.name) + " is " + hex(get_le(file, field.offset, field.width)) + ", want " + hex(field.value));
    for (unsigned i = 0; i < field.width; ++i) covered[field.offset + i] = true;
  }
  for (uint64_t at = 0x1f1; at < 0x26c; ++at)
    require(covered[at] || file[at] == 0, path, "header byte " + hex(at) + " should be zero");

  if (setup) {
    for (uint64_t at = setup_entry_file_offset; at < part_file_offset; ++at)
      require(builder_owned(at) || file[at] == (*setup)[at - setup_file_offset], path,
              "setup program byte " + hex(at) + " differs");
  } else {
    require(std::memcmp(file.data() + setup_entry_file_offset, setup_placeholder, sizeof setup_placeholder) == 0, path,
            "setup entry at 0x26c");
    require(all_bytes(file, setup_signature_file_offset + 4, part_file_offset, 0), path, "setup area after 0x467c");
  }
  require(all_bytes(file, compat_record_file_offset, compat_record_file_offset + 8, 0), path, ".compat record");
  require(version.size() + 1 <= setup_signature_file_offset - version_text_file_offset &&
              std::memcmp(file.data() + version_text_file_offset, version.c_str(), version.size() + 1) == 0,
          path, "version text at 0x4500");
  require(get_le(file, setup_signature_file_offset, 4) == setup_signature, path, "setup signature at 0x4678");
  require(std::memcmp(file.data() + part_file_offset, loader.part.data(), loader.part.size()) == 0, path,
          "protected-mode part differs from the loader");

  const uint64_t part = part_file_offset;
  const uint64_t compressed_offset = get_le(file, 0x248, 4), compressed_length = get_le(file, 0x24c, 4);
  require(compressed_offset + compressed_length <= loader.part.size(), path, "payload lies outside the part");
  require(get_le(file, part + compressed_offset, 4) == 0xfd2fb528, path, "no zstd magic at compressed_offset");
  require(get_le(file, part + compressed_offset + compressed_length - 4, 4) == loader.decompressed_length, path,
          "payload length word");
  const uint64_t info = get_le(file, 0x268, 4);
  require(info + 4 <= loader.part.size() && std::memcmp(file.data() + part + info, "ZiNf", 4) == 0, path,
          "no ZiNf record at info_record_offset");

  unpack_geometry geometry{loader.loader_image_size, compressed_offset + compressed_length - 4,
                           loader.after_payload_offset, loader.decompressed_length, loader.frame.block_count,
                           loader.kernel_image_span, loader.zero_initialised_size};
  std::string broken = broken_memory_relation(geometry, get_le(file, 0x260, 4));
  require(broken.empty(), path, broken);
}

}  // namespace mkimage
