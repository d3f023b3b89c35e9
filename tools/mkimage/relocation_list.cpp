/*
 * Turns the ELF relocation entries kept in the linked kernel into a list of the fields whose
 * stored addresses go stale when the kernel moves. collect_relocation_sites walks the relocation
 * sections, gives each entry a kind and, for absolute fields against symbols that move, has
 * site_word reduce the field's address to a 32-bit word. Entries that need no adjustment are
 * dropped, while one that the list cannot express ends the run through fail.
 * encode_relocation_list then turns the two sorted groups into bytes.
 */
#include "relocation_list.h"

#include <algorithm>

#include "fault.h"

namespace mkimage {

namespace {

// Grouped by what a move of the whole kernel does to the field: an absolute address goes stale,
// while a PC-relative distance stays right as long as its target moves too.
enum class relocation_kind {
  none,
  absolute64,
  absolute32,      // zero- or sign-extended 32-bit address field
  absolute_narrow, // 16- and 8-bit fields: too small for a kernel address
  pc_relative,
  unsupported,
};

relocation_kind classify(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE:
      return relocation_kind::none;
    case R_X86_64_64:
      return relocation_kind::absolute64;
    case R_X86_64_32:
    case R_X86_64_32S:
      return relocation_kind::absolute32;
    case R_X86_64_16:
    case R_X86_64_8:
      return relocation_kind::absolute_narrow;
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_PC64:
    case R_X86_64_PC16:
    case R_X86_64_PC8:
    // The GOT forms hold a distance from the code to the GOT, and both move together, so they
    // count as PC-relative.
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
      return relocation_kind::pc_relative;
    default:  // TLS, GOT offsets, dynamic kinds, sizes
      return relocation_kind::unsupported;
  }
}

std::string type_name(uint32_t type) {
  switch (type) {
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_32S: return "R_X86_64_32S";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_PLT32: return "R_X86_64_PLT32";
    case R_X86_64_PC64: return "R_X86_64_PC64";
    case R_X86_64_PC16: return "R_X86_64_PC16";
    case R_X86_64_PC8: return "R_X86_64_PC8";
    case R_X86_64_GOTPCREL: return "R_X86_64_GOTPCREL";
    case R_X86_64_GOTPCRELX: return "R_X86_64_GOTPCRELX";
    case R_X86_64_REX_GOTPCRELX: return "R_X86_64_REX_GOTPCRELX";
    case R_X86_64_TPOFF32: return "R_X86_64_TPOFF32";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    default: return "relocation type " + std::to_string(type);
  }
}

struct relocation_entry {
  uint64_t offset;
  uint32_t type;
  size_t symbol_index;
};

// Reads REL and RELA entries into one form. The addend of a RELA entry is dropped because the list
// records only where a field is, not its value. In a linked kernel r_offset is a virtual address,
// which site_word relies on.
relocation_entry entry_at(const elf_file& kernel, const elf_section& section, Elf_Data* data, size_t i) {
  if (section.header.sh_type == SHT_RELA) {
    GElf_Rela rela;
    if (!gelf_getrela(data, static_cast<int>(i), &rela)) fail(kernel.path, "bad entry in " + section.name);
    return {rela.r_offset, static_cast<uint32_t>(GELF_R_TYPE(rela.r_info)), GELF_R_SYM(rela.r_info)};
  }
  GElf_Rel rel;
  if (!gelf_getrel(data, static_cast<int>(i), &rel)) fail(kernel.path, "bad entry in " + section.name);
  return {rel.r_offset, static_cast<uint32_t>(GELF_R_TYPE(rel.r_info)), GELF_R_SYM(rel.r_info)};
}

// Absolute symbols (and undefined weak ones, which are 0) do not move with the kernel.
bool symbol_is_absolute(const elf_file& kernel, const elf_section& symtab, size_t index, const GElf_Sym& symbol) {
  // Index 0 means no symbol, so the value is a plain constant. It must be tested first: the null
  // symbol is undefined and not weak, and would otherwise end in the failure below.
  if (index == 0 || symbol.st_shndx == SHN_ABS) return true;
  if (symbol.st_shndx == SHN_UNDEF) {
    if (GELF_ST_BIND(symbol.st_info) == STB_WEAK) return true;
    fail(kernel.path, "relocation against undefined symbol " + symbol_name(kernel, symtab, symbol));
  }
  return false;
}

// Checks the loader's arithmetic in advance. For a site at 0xffffffff81002000 the word is
// 0x81002000; sign-extended and added to relocation_bias (0x7f000000) it gives 0x2000, which must
// equal the offset worked out from the segment that holds the site.
uint32_t site_word(const elf_file& kernel, const kernel_layout& layout, uint64_t site, uint64_t width,
                   const std::string& what) {
  const load_segment* segment = segment_holding(layout, site, width);
  if (!segment) fail(kernel.path, what + " lies outside the loadable segments");
  uint64_t offset = segment->destination + (site - segment->virtual_address);
  // Keeps the low 32 bits only. A zero word is refused below because encode_relocation_list uses
  // zero to mark the start of a group.
  uint32_t word = static_cast<uint32_t>(site);
  // The loader finds the site from the word alone, so the kernel must be linked
  // at 0xffffffff80000000 + physical address.
  if (word == 0 || static_cast<int64_t>(static_cast<int32_t>(word)) + relocation_bias != static_cast<int64_t>(offset))
    fail(kernel.path, what + " cannot be expressed: its site word " + hex(word) + " does not give offset " +
                          hex(offset) + " (link the kernel at 0xffffffff80000000 + physical address)");
  return word;
}

// Sorting puts equal words side by side, so adjacent_find sees every duplicate within the group.
void sort_unique(const elf_file& kernel, std::vector<uint32_t>& sites, const char* group) {
  std::sort(sites.begin(), sites.end());
  auto duplicate = std::adjacent_find(sites.begin(), sites.end());
  if (duplicate != sites.end())
    fail(kernel.path, std::string("two ") + group + " relocations at one site (word " + hex(*duplicate) + ")");
}

// A relocation section that cannot be read whole is an error, not one to skip:
// its sites would be missing from the list and the kernel would run unrelocated.
const elf_section& relocated_section(const elf_file& kernel, const elf_section& section) {
  const bool rela = section.header.sh_type == SHT_RELA;
  const uint64_t entry_size = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  const std::string name = "relocation section " + section.name;
  // Also protects the caller, which divides sh_size by sh_entsize to count the entries: past this
  // check the divisor is 24 for RELA or 16 for REL, never zero.
  if (section.header.sh_entsize != entry_size)
    fail(kernel.path, name + " has sh_entsize " + std::to_string(section.header.sh_entsize) + ", not " +
                          std::to_string(entry_size) + " (the size of a " + (rela ? "RELA" : "REL") + " entry)");
  if (section.header.sh_size % entry_size)
    fail(kernel.path, name + " has sh_size " + hex(section.header.sh_size) + ", not a whole number of entries");
  const uint64_t info = section.header.sh_info;
  if (info == 0 || info >= kernel.sections.size() || !kernel.sections[info].handle)
    fail(kernel.path, name + " has sh_info " + std::to_string(info) + ", which names no section");
  return kernel.sections[info];
}

}  // namespace

relocation_sites collect_relocation_sites(const elf_file& kernel, const kernel_layout& layout) {
  relocation_sites sites;
  size_t relocation_sections = 0;
  for (const elf_section& section : kernel.sections) {
    if (!section.handle || (section.header.sh_type != SHT_RELA && section.header.sh_type != SHT_REL)) continue;
    const elf_section& target = relocated_section(kernel, section);
    if (!(target.header.sh_flags & SHF_ALLOC)) continue;  // debug information and the like
    if (section.header.sh_link >= kernel.sections.size() ||
        kernel.sections[section.header.sh_link].header.sh_type != SHT_SYMTAB)
      fail(kernel.path, section.name + " does not refer to a symbol table");
    const elf_section& symtab = kernel.sections[section.header.sh_link];
    // Counted only after the SHF_ALLOC filter, so a kernel whose only relocations are for debug
    // sections still fails the check after the loop.
    ++relocation_sections;

    Elf_Data* data = elf_getdata(section.handle, nullptr);
    if (!data) fail(kernel.path, "relocation section " + section.name + " cannot be read: " + elf_errmsg(-1));
    size_t count = section.header.sh_size / section.header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      relocation_entry entry = entry_at(kernel, section, data, i);
      relocation_kind kind = classify(entry.type);
      // Skipped before the symbol lookup, so the symbol index of an empty entry is never used.
      if (kind == relocation_kind::none) continue;
      GElf_Sym symbol = symbol_at(kernel, symtab, entry.symbol_index);
      bool absolute = symbol_is_absolute(kernel, symtab, entry.symbol_index, symbol);
      std::string what = type_name(entry.type) + " at " + hex(entry.offset) + " (in " + target.name + ") against " +
                         (entry.symbol_index ? symbol_name(kernel, symtab, symbol) : std::string("no symbol"));
      switch (kind) {
        case relocation_kind::absolute64:
          // A field that refers to an absolute symbol already holds its final value, and adjusting
          // it would corrupt it, so it is left out of the list.
          if (!absolute) sites.sites64.push_back(site_word(kernel, layout, entry.offset, 8, what));
          break;
        case relocation_kind::absolute32:
          if (!absolute) sites.sites32.push_back(site_word(kernel, layout, entry.offset, 4, what));
          break;
        case relocation_kind::absolute_narrow:
          if (!absolute) fail(kernel.path, what + " cannot be expressed: the field is too narrow for a kernel address");
          break;
        case relocation_kind::pc_relative:
          // The reverse of the absolute cases: here the code moves and the target does not, so the
          // linked distance would be wrong after a move.
          if (absolute) fail(kernel.path, what + " cannot be expressed: a PC-relative reference to an absolute address");
          break;
        default:
          fail(kernel.path, what + " cannot be expressed in the relocation list");
      }
    }
  }
  if (relocation_sections == 0)
    fail(kernel.path, "has no relocation sections for its loadable sections (link it with --emit-relocs)");
  sort_unique(kernel, sites.sites64, "64-bit");
  sort_unique(kernel, sites.sites32, "32-bit");
  return sites;
}

// A zero word stands before each group and none follows the last, so a reader going backwards from
// the end meets a zero after each group. With the single 64-bit site 0x81002000 and no 32-bit ones
// the bytes are 00 00 00 00, 00 20 00 81, 00 00 00 00; with no sites at all, eight zero bytes
// remain.
std::vector<uint8_t> encode_relocation_list(const relocation_sites& sites) {
  std::vector<uint8_t> list;
  auto put = [&list](uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<uint8_t>(word >> shift));
  };
  put(0);
  for (uint32_t site : sites.sites64) put(site);
  put(0);
  for (uint32_t site : sites.sites32) put(site);
  return list;
}

}  // namespace mkimage
