// Helpers of the image builder's tests: running mkimage, raw little-endian reads,
// and an ELF reader of their own (libelf), independent of the builder's code.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct command_result {
  int exit_status;     // -1 when the command did not exit normally
  std::string output;  // stdout and stderr together
};
command_result run_command(const std::string& command);
std::string quoted(const std::string& text);

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
uint64_t le(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width);

// An empty directory of this name under the tests' scratch area.
std::filesystem::path fresh_directory(const std::string& name);
std::vector<std::string> directory_entries(const std::filesystem::path& directory);

struct elf_image {
  std::vector<uint8_t> bytes;
  std::unique_ptr<Elf, int (*)(Elf*)> elf{nullptr, elf_end};

  std::vector<GElf_Phdr> program_headers() const;
  std::vector<std::pair<std::string, GElf_Shdr>> sections() const;  // by index, [0] empty
  std::optional<GElf_Shdr> section(const std::string& name) const;
  std::optional<GElf_Sym> symbol(const std::string& name) const;
};
elf_image open_elf(const std::filesystem::path& path);

}  // namespace test

namespace test {

// Byte edits of an ELF64 file's headers, for making bad inputs from good ones.
struct elf_edit {
  std::vector<uint8_t> bytes;

  void put(uint64_t offset, unsigned width, uint64_t value);
  uint64_t le_at(uint64_t offset, unsigned width = 8) const { return le(bytes, offset, width); }
  uint64_t section_header(const std::string& name) const;  // file offset of its header
  uint64_t program_header(size_t index) const;
  // Moves the program headers to the end of the file and appends EXTRA.
  void append_program_headers(const std::vector<Elf64_Phdr>& extra);
};
elf_edit edit_elf(const std::filesystem::path& path);

// One line "mkimage: FILE: ..." matching FAULT, exit status 1.
void expect_one_fault(const command_result& result, const std::string& file, const std::string& fault);

}  // namespace test
