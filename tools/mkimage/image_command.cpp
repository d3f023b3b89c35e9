/*
 * Turns a linked loader into the finished image file. The loader's facts are reduced to one set of
 * header values, which goes both to the layout step and to the check of the bytes read back from
 * disk. Output goes to a temporary path, and commit_outputs comes last, so a fault at an earlier
 * step leaves by exception before anything is committed.
 */
#include "image_command.h"

#include "elf_reader.h"
#include "fault.h"
#include "image_layout.h"
#include "loader_reader.h"
#include "required_memory.h"

namespace mkimage {

namespace {

uint32_t as_u32(uint64_t value, const std::string& path, const char* field) {
  // Sizes are computed in 64 bits, so 0x100000000 is reported here instead of being cut to 0 in
  // the header.
  if (value > 0xffffffffull) fail(path, std::string(field) + " " + hex(value) + " does not fit the header");
  return static_cast<uint32_t>(value);
}

// Bits 1, 4, 5 and 6 are always set; the others advertise the loader's entries.
uint16_t capability_flags_for(const loader_facts& loader) {
  constexpr uint16_t always = 0x72, entry64 = 0x01, handover32 = 0x04, handover64 = 0x08;
  uint16_t flags = always;
  if (loader.has_entry64) flags |= entry64;
  // The two hand-over bits go together, and verify_image insists on both. A loader with all its
  // entries gets 0x72 | 0x01 | 0x0c = 0x7f.
  if (loader.has_handover_entries) flags |= handover32 | handover64;
  return flags;
}

}  // namespace

void build_image(const std::string& loader_path, const std::string& version, const std::string& out_path,
                 const std::string& setup_path, output_set& outputs) {
  std::filesystem::path temporary = add_output(outputs, out_path);
  // The extra byte is the terminating NUL. With the text at 0x4500 and the signature at 0x4678
  // there are 0x178 bytes, so 375 characters fit.
  if (version.size() + 1 > setup_signature_file_offset - version_text_file_offset)
    fail(out_path, "version text is " + std::to_string(version.size()) + " bytes, at most " +
                       std::to_string(setup_signature_file_offset - version_text_file_offset - 1) + " fit");

  std::vector<uint8_t> setup;
  if (!setup_path.empty()) setup = read_setup(setup_path);
  // A null pointer tells both lay_out_image and verify_image to use the placeholder; otherwise it
  // refers to the local vector above, which outlives both calls.
  const std::vector<uint8_t>* setup_program = setup_path.empty() ? nullptr : &setup;

  loader_facts loader = read_loader(loader_path);
  // The second value is the end of the zstd frame, without the length word that closes the
  // payload. verify_image derives that end again from the header fields.
  unpack_geometry geometry{loader.loader_image_size,
                           loader.payload_offset + loader.frame.frame_size,
                           loader.after_payload_offset,
                           loader.decompressed_length,
                           loader.frame.block_count,
                           loader.kernel_image_span,
                           loader.zero_initialised_size};
  header_values values{};
  // The part in the file: .text up to .data, then .data's file bytes in whole
  // FileAlignment units, which is also what a boot loader reads.
  const uint64_t data_raw_size = round_up(loader.file_end_offset - loader.data_start_offset, pe_file_alignment);
  const uint64_t part_file_size = loader.data_start_offset + data_raw_size;
  // The header stores a count of 16-byte units and lay_out_image sizes the file from that count,
  // so a remainder would be lost.
  if (part_file_size % 16)
    fail(loader_path, "protected-mode part of " + hex(part_file_size) + " bytes is not whole paragraphs");
  values.pm_size_paragraphs = as_u32(part_file_size / 16, loader_path, "pm_size_paragraphs");
  values.compressed_offset = as_u32(loader.payload_offset, loader_path, "compressed_offset");
  values.compressed_length = as_u32(loader.payload_size, loader_path, "compressed_length");
  values.required_memory = as_u32(required_memory_for(geometry), loader_path, "required_memory");
  values.handover_entry_offset = as_u32(loader.handover_entry_offset, loader_path, "handover_entry_offset");
  values.info_record_offset = as_u32(loader.info_record_offset, loader_path, "info_record_offset");
  values.capability_flags = capability_flags_for(loader);
  values.code_size = as_u32(loader.data_start_offset, loader_path, "SizeOfCode");
  // Runs to the end of the loaded image, so it includes the zero-initialised tail that
  // data_raw_size leaves out.
  values.data_virtual_size =
      as_u32(loader.loader_image_size - loader.data_start_offset, loader_path, "SizeOfInitializedData");
  values.data_raw_size = as_u32(data_raw_size, loader_path, ".data SizeOfRawData");
  // PE addresses count from the start of the file, loader offsets from the start of the
  // protected-mode part. With the part at 0x5000, an entry at 0x1240 becomes 0x6240; the offsets
  // above stay relative to the part.
  values.entry_point_rva = as_u32(part_file_offset + loader.pe_entry_offset, loader_path, "AddressOfEntryPoint");
  values.compat_entry_rva = as_u32(part_file_offset + loader.compat_entry_offset, loader_path, ".compat entry");
  values.image_size = as_u32(part_file_offset + loader.loader_image_size, loader_path, "SizeOfImage");

  write_bytes(temporary, lay_out_image(loader, values, version, setup_program));
  // Checks what reached the disk rather than the buffer in memory, and names the final path in a
  // fault instead of the temporary one.
  verify_image(read_file(temporary.string()), loader, values, version, setup_program, out_path);
  commit_outputs(outputs);
}

}  // namespace mkimage
