/*
 * Runs the tools under test, reads what they write, and takes ELF files apart or damages them on
 * purpose. Commands go through the shell and come back as an exit status with their combined
 * output, which expect_one_fault can hold against an expected refusal. ELF files are handled in
 * two ways: open_elf gives a libelf view for reading, while elf_edit changes raw bytes at offsets
 * that its own lookups return. Those offsets must be looked up again after append_program_headers,
 * which moves the program header table. Files that cannot be opened and accesses beyond the end of
 * the bytes throw, which fails the running test.
 */
#include "test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test {

// exit_status stays -1 if the shell cannot be started or is ended by a signal, so it never looks
// like a status the command returned.
command_result run_command(const std::string& command) {
  command_result result{-1, {}};
  // The redirection is appended to the text, so in a pipeline or a list it would apply to the last
  // command only.
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reading to the end before pclose keeps the command from blocking on a full pipe.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

// Within single quotes the shell leaves every character alone but the quote itself, which is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// Reads up to 8 bytes, lowest first: 28 b5 2f fd gives 0xfd2fb528.
uint64_t le(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
  if (offset + width > bytes.size()) throw std::out_of_range("read beyond the end of the file");
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(bytes[offset + i]) << (8 * i);
  return value;
}

// Deletes whatever an earlier run left under this name, so two tests that may run at once need
// different names.
std::filesystem::path fresh_directory(const std::string& name) {
  std::filesystem::path directory = std::filesystem::path(SCRATCH_DIR) / name;
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory;
}

// Sorted, because directory_iterator promises no order.
std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

elf_image open_elf(const std::filesystem::path& path) {
  // libelf requires this call before it opens anything.
  elf_version(EV_CURRENT);
  elf_image image;
  // libelf works on this buffer without copying it, so the bytes must be in place first and stay
  // with the descriptor in the same object.
  image.bytes = read_bytes(path);
  image.elf.reset(elf_memory(reinterpret_cast<char*>(image.bytes.data()), image.bytes.size()));
  if (!image.elf || elf_kind(image.elf.get()) != ELF_K_ELF) throw std::runtime_error(path.string() + ": not ELF");
  return image;
}

std::vector<GElf_Phdr> elf_image::program_headers() const {
  size_t count = 0;
  elf_getphdrnum(elf.get(), &count);
  std::vector<GElf_Phdr> headers(count);
  for (size_t i = 0; i < count; ++i) gelf_getphdr(elf.get(), static_cast<int>(i), &headers[i]);
  return headers;
}

std::vector<std::pair<std::string, GElf_Shdr>> elf_image::sections() const {
  size_t strings = 0;
  elf_getshdrstrndx(elf.get(), &strings);
  // elf_nextscn starts at section 1; the empty entry for section 0 keeps each index equal to the
  // ELF section number, on which callers rely.
  std::vector<std::pair<std::string, GElf_Shdr>> all(1);
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    const char* name = elf_strptr(elf.get(), strings, header.sh_name);
    all.emplace_back(name ? name : "", header);
  }
  return all;
}

std::optional<GElf_Shdr> elf_image::section(const std::string& name) const {
  for (const auto& [section_name, header] : sections())
    if (section_name == name) return header;
  return std::nullopt;
}

std::optional<GElf_Sym> elf_image::symbol(const std::string& name) const {
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    // Only the full symbol table is searched, so a stripped file yields nullopt even if it has
    // dynamic symbols.
    if (header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      const char* sym_name = elf_strptr(elf.get(), header.sh_link, sym.st_name);
      if (sym_name && name == sym_name) return sym;
    }
  }
  return std::nullopt;
}

}  // namespace test

namespace test {

// Overwrites in place, lowest byte first, and never lengthens the file; bits of the value beyond
// the width are dropped.
void elf_edit::put(uint64_t offset, unsigned width, uint64_t value) {
  if (offset + width > bytes.size()) throw std::out_of_range("edit beyond the end of the file");
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The file offset of the section's header, not of its contents: the table's offset from 0x28 plus
// 64 bytes per section number. The bytes are parsed anew on each call, so earlier edits are seen.
uint64_t elf_edit::section_header(const std::string& name) const {
  elf_version(EV_CURRENT);
  std::unique_ptr<Elf, int (*)(Elf*)> elf(
      elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size()), elf_end);
  size_t strings = 0;
  elf_getshdrstrndx(elf.get(), &strings);
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    const char* section_name = elf_strptr(elf.get(), strings, header.sh_name);
    if (section_name && name == section_name) return le(bytes, 0x28, 8) + elf_ndxscn(scn) * sizeof(Elf64_Shdr);
  }
  throw std::runtime_error("no section " + name);
}

// An index equal to the number of headers gives the end of the table, which append_program_headers
// uses.
uint64_t elf_edit::program_header(size_t index) const { return le(bytes, 0x20, 8) + index * sizeof(Elf64_Phdr); }

// The table cannot grow where it is without overwriting what follows, so a longer copy goes to the
// end of the file and the ELF header is pointed at it. The old table stays behind unused.
void elf_edit::append_program_headers(const std::vector<Elf64_Phdr>& extra) {
  const uint64_t count = le(bytes, 0x38, 2);
  std::vector<uint8_t> table(bytes.begin() + program_header(0), bytes.begin() + program_header(count));
  for (const Elf64_Phdr& phdr : extra) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&phdr);
    table.insert(table.end(), raw, raw + sizeof phdr);
  }
  // The table needs 8-byte alignment: a size of 0x1235 is padded to 0x1238.
  bytes.resize((bytes.size() + 7) / 8 * 8);
  // The size is the new table's offset only until the table is inserted below.
  put(0x20, 8, bytes.size());
  put(0x38, 2, count + extra.size());
  bytes.insert(bytes.end(), table.begin(), table.end());
}

elf_edit edit_elf(const std::filesystem::path& path) { return {read_bytes(path)}; }

// `fault` is a regular expression, so its special characters need escaping, while `file` is taken
// literally and must stand at the very start. The newline count admits a single message.
void expect_one_fault(const command_result& result, const std::string& file, const std::string& fault) {
  EXPECT_EQ(result.exit_status, 1) << result.output;
  EXPECT_EQ(result.output.rfind("mkimage: " + file + ": ", 0), 0u) << result.output;
  EXPECT_TRUE(std::regex_search(result.output, std::regex(fault))) << result.output;
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
}

}  // namespace test
