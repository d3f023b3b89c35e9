#include "test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test {

command_result run_command(const std::string& command) {
  command_result result{-1, {}};
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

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

uint64_t le(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
  if (offset + width > bytes.size()) throw std::out_of_range("read beyond the end of the file");
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(bytes[offset + i]) << (8 * i);
  return value;
}

std::filesystem::path fresh_directory(const std::string& name) {
  std::filesystem::path directory = std::filesystem::path(SCRATCH_DIR) / name;
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory;
}

std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

elf_image open_elf(const std::filesystem::path& path) {
  elf_version(EV_CURRENT);
  elf_image image;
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
