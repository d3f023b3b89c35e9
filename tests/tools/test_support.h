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
