#include "image_command.h"

#include "elf_reader.h"
#include "fault.h"
#include "image_layout.h"
#include "loader_reader.h"
#include "required_memory.h"

namespace mkimage {

namespace {

uint32_t as_u32(uint64_t value, const std::string& path, const char* field) {
  if (value > 0xffffffffull) fail(path, std::string(field) + " " + hex(value) + " does not fit the header");
  return static_cast<uint32_t>(value);
}

}  // namespace

void build_image(const std::string& loader_path, const std::string& version, const std::string& out_path,
                 const std::string& setup_path, output_set& outputs) {
  std::filesystem::path temporary = add_output(outputs, out_path);
  if (version.size() + 1 > setup_signature_file_offset - version_text_file_offset)
    fail(out_path, "version text is " + std::to_string(version.size()) + " bytes, at most " +
                       std::to_string(setup_signature_file_offset - version_text_file_offset - 1) + " fit");

  std::vector<uint8_t> setup;
  if (!setup_path.empty()) setup = read_setup(setup_path);
  const std::vector<uint8_t>* setup_program = setup_path.empty() ? nullptr : &setup;

  loader_facts loader = read_loader(loader_path);
  unpack_geometry geometry{loader.loader_image_size,
                           loader.payload_offset + loader.frame.frame_size,
                           loader.after_payload_offset,
                           loader.decompressed_length,
                           loader.frame.block_count,
                           loader.kernel_image_span,
                           loader.zero_initialised_size};
  header_values values{};
  values.pm_size_paragraphs = as_u32((loader.part.size() + 15) / 16, loader_path, "pm_size_paragraphs");
  values.compressed_offset = as_u32(loader.payload_offset, loader_path, "compressed_offset");
  values.compressed_length = as_u32(loader.payload_size, loader_path, "compressed_length");
  values.required_memory = as_u32(required_memory_for(geometry), loader_path, "required_memory");
  values.handover_entry_offset = 0;  // no UEFI hand-over entry yet
  values.info_record_offset = as_u32(loader.info_record_offset, loader_path, "info_record_offset");

  write_bytes(temporary, lay_out_image(loader, values, version, setup_program));
  verify_image(read_file(temporary.string()), loader, values, version, setup_program, out_path);
  commit_outputs(outputs);
}

}  // namespace mkimage
