#include "elf_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fault.h"

namespace mkimage {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path, "read error");
  return bytes;
}

elf_file open_elf64_x86_64(const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is unusable");
  elf_file file;
  file.path = path;
  file.bytes = read_file(path);
  file.elf.reset(elf_memory(reinterpret_cast<char*>(file.bytes.data()), file.bytes.size()));
  if (!file.elf || elf_kind(file.elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");
  const unsigned char* ident = file.bytes.data();
  if (ident[EI_CLASS] != ELFCLASS64) fail(path, "not an ELF64 file (32-bit ELF?)");
  if (ident[EI_DATA] != ELFDATA2LSB) fail(path, "not a little-endian ELF file");
  if (!gelf_getehdr(file.elf.get(), &file.header)) fail(path, std::string("bad ELF header: ") + elf_errmsg(-1));
  if (file.header.e_machine != EM_X86_64) fail(path, "not an x86-64 ELF file (e_machine " + std::to_string(file.header.e_machine) + ")");

  size_t phnum = 0;
  if (elf_getphdrnum(file.elf.get(), &phnum) != 0) fail(path, std::string("bad program headers: ") + elf_errmsg(-1));
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    if (!gelf_getphdr(file.elf.get(), static_cast<int>(i), &phdr)) fail(path, "bad program header " + std::to_string(i));
    file.program_headers.push_back(phdr);
  }

  size_t shstrndx = 0;
  if (elf_getshdrstrndx(file.elf.get(), &shstrndx) != 0) fail(path, std::string("bad section headers: ") + elf_errmsg(-1));
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(file.elf.get(), scn));) {
    elf_section section{elf_ndxscn(scn), {}, {}, scn};
    if (!gelf_getshdr(scn, &section.header)) fail(path, "bad section header " + std::to_string(section.index));
    const char* name = elf_strptr(file.elf.get(), shstrndx, section.header.sh_name);
    section.name = name ? name : "";
    if (file.sections.size() < section.index) file.sections.resize(section.index);
    file.sections.push_back(section);
  }
  return file;
}

std::optional<GElf_Sym> find_symbol(const elf_file& file, const std::string& name) {
  for (const elf_section& section : file.sections) {
    if (section.header.sh_type != SHT_SYMTAB) continue;
    size_t count = section.header.sh_entsize ? section.header.sh_size / section.header.sh_entsize : 0;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym symbol = symbol_at(file, section, i);
      if (symbol_name(file, section, symbol) == name) return symbol;
    }
  }
  return std::nullopt;
}

const elf_section* find_section(const elf_file& file, const std::string& name) {
  for (const elf_section& section : file.sections)
    if (section.handle && section.name == name) return &section;
  return nullptr;
}

GElf_Sym symbol_at(const elf_file& file, const elf_section& symtab, size_t index) {
  Elf_Data* data = elf_getdata(symtab.handle, nullptr);
  GElf_Sym symbol;
  if (!data || !gelf_getsym(data, static_cast<int>(index), &symbol))
    fail(file.path, "symbol index " + std::to_string(index) + " is outside " + symtab.name);
  return symbol;
}

std::string symbol_name(const elf_file& file, const elf_section& symtab, const GElf_Sym& symbol) {
  if (GELF_ST_TYPE(symbol.st_info) == STT_SECTION && symbol.st_shndx < file.sections.size())
    return file.sections[symbol.st_shndx].name;
  const char* name = elf_strptr(file.elf.get(), symtab.header.sh_link, symbol.st_name);
  return name ? name : "";
}

}  // namespace mkimage
