/*
 * Loads a whole ELF file into memory, checks it in stages and returns its headers as plain vectors
 * beside a live libelf handle. Opening goes from the magic through class, byte order and machine
 * to the program and section tables, and the first failure throws a fault naming the path. The
 * lookups walk the collected section list, then go back to libelf for symbol entries and strings,
 * so they need the handle and the byte buffer to stay alive together.
 */
#include "elf_reader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fault.h"

namespace mkimage {

std::vector<uint8_t> read_file(const std::string& path) {
  // An ifstream opens a directory and fails only when read, without the path.
  std::error_code ignored;
  // With the error_code overload a path that cannot be examined gives false instead of an
  // exception, so the open below reports it.
  if (std::filesystem::is_directory(path, ignored)) fail(path, "is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path, "read error");
  return bytes;
}

namespace {

// libelf quietly reports no program headers or no sections for a table that lies
// beyond the end of the file, and the later faults would then mislead.
void require_within(const elf_file& file, const std::string& what, uint64_t offset, uint64_t length) {
  const uint64_t size = file.bytes.size();
  // Written as a subtraction because offset + length can wrap: in a 0x100-byte file, offset 0x80
  // with length 0xffffffffffffffc0 would sum to 0x40 and pass. The first test keeps size - offset
  // from wrapping in turn.
  if (offset > size || length > size - offset)
    fail(file.path, what + " at " + hex(offset) + " (" + hex(length) + " bytes) lies past the end of the file (" +
                        hex(size) + " bytes)");
}

}  // namespace

elf_file open_elf64_x86_64(const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is unusable");
  elf_file file;
  file.path = path;
  file.bytes = read_file(path);
  if (file.bytes.empty()) fail(path, "is empty, not an ELF file");
  if (file.bytes.size() < 4 || std::memcmp(file.bytes.data(), ELFMAG, SELFMAG) != 0) fail(path, "not an ELF file");
  if (file.bytes.size() < sizeof(Elf64_Ehdr) && file.bytes.size() > EI_CLASS && file.bytes[EI_CLASS] == ELFCLASS64)
    fail(path, "truncated: " + std::to_string(file.bytes.size()) + " bytes, shorter than the ELF header");
  // libelf keeps pointing into this buffer, so bytes must not be resized or reallocated from here
  // on. Returning the struct by value is fine, as moving a vector keeps its buffer.
  file.elf.reset(elf_memory(reinterpret_cast<char*>(file.bytes.data()), file.bytes.size()));
  if (!file.elf || elf_kind(file.elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");
  const unsigned char* ident = file.bytes.data();
  if (file.bytes.size() <= EI_DATA || ident[EI_CLASS] != ELFCLASS64) fail(path, "not an ELF64 file (32-bit ELF?)");
  if (ident[EI_DATA] != ELFDATA2LSB) fail(path, "not a little-endian ELF file");
  if (!gelf_getehdr(file.elf.get(), &file.header)) fail(path, std::string("bad ELF header: ") + elf_errmsg(-1));
  if (file.header.e_machine != EM_X86_64) fail(path, "not an x86-64 ELF file (e_machine " + std::to_string(file.header.e_machine) + ")");

  size_t phnum = 0;
  if (elf_getphdrnum(file.elf.get(), &phnum) != 0) fail(path, std::string("bad program headers: ") + elf_errmsg(-1));
  // libelf counts only the headers inside the file; the header says how many there are.
  const uint64_t stated_phnum = file.header.e_phnum == PN_XNUM ? phnum : file.header.e_phnum;
  if (stated_phnum && file.header.e_phentsize != sizeof(Elf64_Phdr))
    fail(path, "e_phentsize is " + std::to_string(file.header.e_phentsize) + ", not " +
                   std::to_string(sizeof(Elf64_Phdr)));
  require_within(file, "truncated: program headers", file.header.e_phoff, stated_phnum * sizeof(Elf64_Phdr));
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    if (!gelf_getphdr(file.elf.get(), static_cast<int>(i), &phdr)) fail(path, "bad program header " + std::to_string(i));
    file.program_headers.push_back(phdr);
  }

  if (file.header.e_shoff != 0) {
    if (file.header.e_shentsize != sizeof(Elf64_Shdr))
      fail(path, "e_shentsize is " + std::to_string(file.header.e_shentsize) + ", not " +
                     std::to_string(sizeof(Elf64_Shdr)));
    require_within(file, "truncated: section headers", file.header.e_shoff, sizeof(Elf64_Shdr));  // holds the real count
    size_t shnum = file.header.e_shnum;
    // An e_shnum of zero with a section table present means the count did not fit 16 bits and sits
    // in section header 0, hence the check that one header lies inside the file first.
    if (shnum == 0 && elf_getshdrnum(file.elf.get(), &shnum) != 0)
      fail(path, std::string("bad section headers: ") + elf_errmsg(-1));
    require_within(file, "truncated: section headers", file.header.e_shoff, uint64_t(shnum) * sizeof(Elf64_Shdr));
  }
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(file.elf.get(), &shstrndx) != 0) fail(path, std::string("bad section headers: ") + elf_errmsg(-1));
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(file.elf.get(), scn));) {
    elf_section section{elf_ndxscn(scn), {}, {}, scn};
    if (!gelf_getshdr(scn, &section.header)) fail(path, "bad section header " + std::to_string(section.index));
    const char* name = elf_strptr(file.elf.get(), shstrndx, section.header.sh_name);
    section.name = name ? name : "section " + std::to_string(section.index);
    // A NOBITS section such as .bss takes no file bytes, so its size may rightly exceed the file.
    if (section.header.sh_type != SHT_NOBITS && section.header.sh_type != SHT_NULL)
      require_within(file, "section " + section.name, section.header.sh_offset, section.header.sh_size);
    // elf_nextscn starts at section 1, so this fills slot 0 with a zeroed entry whose handle is
    // null. It keeps sections[i] equal to section i, which symbol_name relies on.
    if (file.sections.size() < section.index) file.sections.resize(section.index);
    file.sections.push_back(section);
  }
  return file;
}

std::optional<GElf_Sym> find_symbol(const elf_file& file, const std::string& name) {
  for (const elf_section& section : file.sections) {
    if (section.header.sh_type != SHT_SYMTAB) continue;
    // A zero entry size counts as no symbols rather than dividing by zero. With sh_size 0x90 and
    // 24-byte entries the count is 6 and the loop visits 1 to 5, as entry 0 is the reserved null
    // symbol.
    size_t count = section.header.sh_entsize ? section.header.sh_size / section.header.sh_entsize : 0;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym symbol = symbol_at(file, section, i);
      if (symbol_name(file, section, symbol) == name) return symbol;
    }
  }
  return std::nullopt;
}

// The result points into file.sections and lasts only as long as that vector is unchanged. The
// handle test skips the filler entry in slot 0.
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
  // Section symbols usually carry no name of their own, so they borrow their section's. Reserved
  // indices such as SHN_ABS normally exceed the list and fall through to the string table that
  // sh_link names.
  if (GELF_ST_TYPE(symbol.st_info) == STT_SECTION && symbol.st_shndx < file.sections.size())
    return file.sections[symbol.st_shndx].name;
  const char* name = elf_strptr(file.elf.get(), symtab.header.sh_link, symbol.st_name);
  return name ? name : "";
}

}  // namespace mkimage
