// `mkimage payload` over a few hundred mutated copies of the test kernel (fixed
// seed): each is either refused with one fault line and no output, or accepted
// with a payload that matches a model of the relocation list and the kernel's
// span computed here, from the raw bytes.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include "test_support.h"

namespace {

// Mutates the test kernel at random and compares the tool with an independent reading of the same
// bytes. structure_of picks the regions worth damaging, and each round edits a fresh copy there
// and runs the tool. A refusal is checked for its form and ends the round. An accepted kernel is
// unpacked from the payload and compared with what model_of works out: the kernel itself, the
// relocation list behind it and the span in the assembly.
constexpr int mutations = 300;
// Physical address the span is counted from, subtracted from each segment's p_paddr.
constexpr uint64_t load_address = 0x1000000;

struct region {
  uint64_t offset, size;
};

// Sites are the low 32 bits of the addresses to patch, kept apart by the width of the field there,
// 64 or 32 bits.
struct model {
  std::vector<uint32_t> sites64, sites32;
  uint64_t image_span = 0;
};

// The relocation list and span the loader needs, from the raw bytes; throws
// std::out_of_range where the kernel cannot be read.
model model_of(const std::vector<uint8_t>& k) {
  auto at = [&k](uint64_t offset, unsigned width) { return test::le(k, offset, width); };
  model m;
  const uint64_t phoff = at(0x20, 8), shoff = at(0x28, 8), phnum = at(0x38, 2), shnum = at(0x3c, 2);
  uint64_t end = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + i * 56;
    // Offsets 24 and 40 are p_paddr and p_memsz; segments with no memory are passed over. A
    // segment at 0x1000000 with 0x2345 bytes ends at 0x2345, which the line after the loop rounds
    // up to 0x3000.
    if (at(ph, 4) == PT_LOAD && at(ph + 40, 8) != 0) end = std::max(end, at(ph + 24, 8) - load_address + at(ph + 40, 8));
  }
  m.image_span = (end + 0xfff) / 0x1000 * 0x1000;
  // Reads 8-byte section header fields only. The 4-byte ones, sh_type, sh_link and sh_info, are
  // read directly, since 8 bytes would take in their neighbour.
  auto shdr = [&](uint64_t index, uint64_t field) { return at(shoff + index * 64 + field, 8); };
  for (uint64_t i = 1; i < shnum; ++i) {
    if (at(shoff + i * 64 + 4, 4) != SHT_RELA) continue;
    uint64_t target = at(shoff + i * 64 + 44, 4), symtab = at(shoff + i * 64 + 40, 4);
    // Relocations for a section that is not loaded, such as debug data, have nothing to patch at
    // boot.
    if (target >= shnum || !(shdr(target, 8) & SHF_ALLOC)) continue;
    for (uint64_t entry = shdr(i, 24); entry < shdr(i, 24) + shdr(i, 32); entry += 24) {
      // The upper half of r_info is the symbol index and the lower half the type: 0x500000001 is
      // symbol 5, type R_X86_64_64.
      uint64_t info = at(entry + 8, 8), symbol = info >> 32;
      uint32_t type = static_cast<uint32_t>(info);
      // Offset 6 of a 24-byte symbol is st_shndx. Index 0 means no symbol and is treated as
      // absolute; absolute and undefined values do not move with the kernel, so the next line
      // drops them.
      uint64_t section = symbol ? at(shdr(symtab, 24) + symbol * 24 + 6, 2) : SHN_ABS;
      if (section == SHN_ABS || section == SHN_UNDEF) continue;
      // The cast keeps the low half of r_offset, so 0xffffffff81000010 is listed as 0x81000010.
      if (type == R_X86_64_64) m.sites64.push_back(static_cast<uint32_t>(at(entry, 8)));
      if (type == R_X86_64_32 || type == R_X86_64_32S) m.sites32.push_back(static_cast<uint32_t>(at(entry, 8)));
    }
  }
  std::sort(m.sites64.begin(), m.sites64.end());
  std::sort(m.sites32.begin(), m.sites32.end());
  return m;
}

// The header tables and the relocation entries: where mutations meet checks.
std::vector<region> structure_of(const std::vector<uint8_t>& k) {
  const uint64_t shoff = test::le(k, 0x28, 8), shnum = test::le(k, 0x3c, 2);
  std::vector<region> regions = {{0, 64}, {test::le(k, 0x20, 8), test::le(k, 0x38, 2) * 56}, {shoff, shnum * 64}};
  for (uint64_t i = 1; i < shnum; ++i) {
    uint64_t sh = shoff + i * 64;
    uint32_t type = static_cast<uint32_t>(test::le(k, sh + 4, 4));
    // At most 0x600 bytes of a table are used, the first 64 entries of 24 bytes, in relocation and
    // symbol tables alike.
    if (type == SHT_RELA || type == SHT_SYMTAB)
      regions.push_back({test::le(k, sh + 24, 8), std::min<uint64_t>(test::le(k, sh + 32, 8), 0x600)});
  }
  return regions;
}

uint64_t loader_constant(const std::string& assembly, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(assembly, match, std::regex(name + ":\n\t\\.quad 0x([0-9a-f]+)"))) return UINT64_MAX;
  return std::stoull(match[1].str(), nullptr, 16);
}

// Reads the half-open range FROM to TO, whose length must be a multiple of 4.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to) {
  std::vector<uint32_t> out;
  for (uint64_t at = from; at < to; at += 4) out.push_back(static_cast<uint32_t>(test::le(bytes, at, 4)));
  return out;
}

TEST(MutatedKernels, AreRefusedCleanlyOrMatchTheModel) {
  const std::vector<uint8_t> original = test::read_bytes(TEST_KERNEL_PATH);
  const std::vector<region> regions = structure_of(original);
  // The standard fixes the output of mt19937 for a seed, and plain remainders are used instead of
  // library distributions, whose results may differ. A failing mutation number can therefore be
  // repeated anywhere.
  std::mt19937 random(20261227);
  std::filesystem::path dir = test::fresh_directory("mutated_kernels");
  std::filesystem::path kernel = dir / "kernel.elf", out = dir / "out";
  int accepted = 0;
  for (int n = 0; n < mutations; ++n) {
    SCOPED_TRACE("mutation " + std::to_string(n));
    std::vector<uint8_t> bytes = original;
    for (uint32_t edits = 1 + random() % 3; edits > 0; --edits) {
      const region& r = regions[random() % regions.size()];
      uint64_t at = r.offset + random() % r.size;
      switch (random() % 3) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(random()); break;
        default:  // a boundary value over a whole field
          // Rounds down to a 4-byte boundary, so 0x3a edits 0x38 to 0x3b. Each byte picks 0 or
          // 0xff by itself, which gives mixed values as well as all zeros or all ones.
          for (unsigned i = 0; i < 4 && (at & ~3ull) + i < bytes.size(); ++i)
            bytes[(at & ~3ull) + i] = (random() % 2) ? 0xff : 0;
      }
    }
    std::ofstream(kernel, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Outputs of the previous round would otherwise look like leftovers of a refusal.
    std::filesystem::remove_all(out);
    test::command_result result =
        test::run_command(test::quoted(MKIMAGE_PATH) + " payload --compression development --kernel " +
                          test::quoted(kernel.string()) + " --out-dir " + test::quoted(out.string()));
    if (result.exit_status != 0) {
      // Status 1 is the tool's own refusal; a crash or a usage error gives another status.
      ASSERT_EQ(result.exit_status, 1) << result.output;
      ASSERT_EQ(result.output.rfind("mkimage: " + kernel.string() + ": ", 0), 0u) << result.output;
      ASSERT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
      ASSERT_TRUE(!std::filesystem::exists(out) || test::directory_entries(out).empty());
      continue;
    }
    ++accepted;
    model expected;
    // The model reads every table it needs, so an exception here means the tool accepted something
    // that cannot be read.
    ASSERT_NO_THROW(expected = model_of(bytes)) << "accepted a kernel whose tables lie outside it";

    std::vector<uint8_t> payload = test::read_bytes(out / "payload.bin");
    // The last 4 bytes of the payload hold the decoded size, and the frame is all that comes
    // before them.
    std::vector<uint8_t> stream(test::le(payload, payload.size() - 4, 4));
    size_t decoded = ZSTD_decompress(stream.data(), stream.size(), payload.data(), payload.size() - 4);
    ASSERT_EQ(decoded, stream.size()) << ZSTD_getErrorName(decoded);
    // The kernel has to come out unchanged, mutations included, at the front of the stream.
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), stream.begin()));
    // [0][64-bit sites][0][32-bit sites] after the file.
    std::vector<uint32_t> list = words(stream, bytes.size(), stream.size());
    // With one site of each width the list is 0, 0x81000010, 0, 0x81000020; both zeros are present
    // even when there are no sites.
    std::vector<uint32_t> want = {0};
    want.insert(want.end(), expected.sites64.begin(), expected.sites64.end());
    want.push_back(0);
    want.insert(want.end(), expected.sites32.begin(), expected.sites32.end());
    EXPECT_EQ(list, want);
    EXPECT_EQ(loader_constant(test::read_text(out / "payload.S"), "kernel_image_span"), expected.image_span);
  }
  // The run must exercise both paths to mean anything.
  EXPECT_GT(accepted, mutations / 10);
  EXPECT_LT(accepted, mutations);
}

}  // namespace
