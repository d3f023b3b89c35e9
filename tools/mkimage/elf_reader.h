// Read-only access to an ELF64 x86-64 file through libelf. The whole file is held
// in memory; libelf parses it from there.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mkimage {

struct elf_section {
  size_t index;
  std::string name;
  GElf_Shdr header;
  Elf_Scn* handle;
};

struct elf_end_deleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};

struct elf_file {
  std::string path;
  std::vector<uint8_t> bytes;
  std::unique_ptr<Elf, elf_end_deleter> elf;
  GElf_Ehdr header;
  std::vector<GElf_Phdr> program_headers;
  std::vector<elf_section> sections;  // by section index
};

// Opens PATH and requires a little-endian ELF64 file for x86-64.
elf_file open_elf64_x86_64(const std::string& path);

std::optional<GElf_Sym> find_symbol(const elf_file& file, const std::string& name);
const elf_section* find_section(const elf_file& file, const std::string& name);

// A symbol's entry by index in the symbol table SYMTAB; fails on a bad index.
GElf_Sym symbol_at(const elf_file& file, const elf_section& symtab, size_t index);
std::string symbol_name(const elf_file& file, const elf_section& symtab, const GElf_Sym& symbol);

std::vector<uint8_t> read_file(const std::string& path);

}  // namespace mkimage
