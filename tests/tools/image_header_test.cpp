// The built zemri.img read back with raw offsets and little-endian reads, checked
// against the loader ELF and its payload; and `mkimage image` input faults.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <fstream>

#include "built_image.h"
#include "test_support.h"

namespace {

// Checks the finished boot image byte by byte and then the faults of the command that makes it.
// The BuiltImage fixture loads the image and the loader ELF once for the whole suite, and its
// tests share both without changing them. File offset 0x5000 is where the loader's address 0
// lands, so a symbol value plus this constant is a position in the image; most comparisons rest on
// that. The ImageCommand tests run the tool themselves on good and bad arguments.
constexpr uint64_t part_start = 0x5000;

// WIDTH is in bytes, and the value is compared after a little-endian read of that many bytes.
struct fixed_field {
  uint64_t offset;
  unsigned width;
  uint64_t value;
  const char* name;
};

// The header fields whose image values never change (all other bytes of the
// header that are not computed below are zero).
const fixed_field fixed_fields[] = {
    {0x1f1, 1, 0x27, "setup_sector_count"},       {0x1f2, 2, 1, "root_readonly"},
    {0x1f8, 2, 0, "legacy_ramdisk_word"},         {0x1fa, 2, 0xffff, "requested_video_mode"},
    {0x1fc, 2, 0, "root_device_number"},          {0x1fe, 2, 0xaa55, "boot_signature"},
    {0x200, 1, 0xeb, "entry_jump opcode"},        {0x201, 1, 0x6a, "entry_jump displacement"},
    {0x202, 4, 0x53726448, "header_magic HdrS"},  {0x206, 2, 0x020f, "protocol_version"},
    {0x208, 4, 0, "mode_switch_hook"},            {0x20c, 2, 0x1000, "legacy_load_segment"},
    {0x20e, 2, 0x4300, "version_text_offset"},    {0x210, 1, 0, "loader_kind"},
    {0x211, 1, 0x01, "load_mode_flags"},          {0x212, 2, 0x8000, "setup_copy_size"},
    {0x214, 4, 0x100000, "pm_entry_address"},     {0x218, 4, 0, "initrd_address"},
    {0x21c, 4, 0, "initrd_length"},               {0x220, 4, 0, "legacy_bootsect_word"},
    {0x224, 2, 0x5c00, "heap_limit_offset"},      {0x226, 1, 0, "loader_version_ext"},
    {0x227, 1, 0, "loader_kind_ext"},             {0x228, 4, 0, "cmdline_address"},
    {0x22c, 4, 0x7fffffff, "initrd_ceiling"},     {0x230, 4, 0x200000, "load_alignment"},
    {0x234, 1, 1, "is_relocatable"},              {0x235, 1, 0x15, "alignment_floor_log2"},
    {0x236, 2, 0x7f, "capability_flags"},         {0x238, 4, 0x7ff, "cmdline_max_length"},
    {0x23c, 4, 0, "platform_type"},               {0x240, 8, 0, "platform_data_address"},
    {0x250, 8, 0, "setup_data_head"},             {0x258, 8, 0x1000000, "preferred_load_address"},
};

using test::BuiltImage;

TEST_F(BuiltImage, BootSectorAndSetupAreaHoldTheirMarks) {
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[1], 'Z');
  EXPECT_EQ(field(0x38, 4), 0x818223cdu);
  // ASSERT ends the test at the first wrong byte; EXPECT would report thousands when an area is
  // shifted.
  for (uint64_t at = 2; at < 0x38; ++at) ASSERT_EQ(image[at], 0) << "offset " << at;
  for (uint64_t at = 0x198; at < 0x1f1; ++at) ASSERT_EQ(image[at], 0xff) << "offset " << at;
  EXPECT_EQ(image[0x1ef], 0xff) << "a block copied from the first sector is marked dirty";
  // The setup program's entry lies where the jump lands: 0x202 + 0x6a; its code
  // and data are setup.bin's, apart from what the builder writes.
  std::vector<uint8_t> setup = test::read_bytes(SETUP_BIN_PATH);
  // The setup program fills 0x200 to 0x5000, which is 0x4e00 bytes. The size is checked first
  // because the loop below indexes setup up to its end.
  ASSERT_EQ(setup.size(), part_start - 0x200);
  for (uint64_t at = 0x26c; at < part_start; ++at) {
    // The builder writes two ranges over the program: the .compat list, nine bytes with 0x4008
    // included, and the version text, 0x178 bytes that stop just before the signature at 0x4678.
    bool builder_owned = (at >= 0x4000 && at <= 0x4008) || (at >= 0x4500 && at < 0x4678);
    if (builder_owned) continue;
    ASSERT_EQ(image[at], setup[at - 0x200]) << "setup byte at offset " << at;
  }
  std::string version = ZEMRI_VERSION_TEXT;
  // The extra byte compares the terminating zero as well, so a longer text with the same beginning
  // fails.
  EXPECT_EQ(std::memcmp(image.data() + 0x4500, version.c_str(), version.size() + 1), 0);
  EXPECT_EQ(field(0x4678, 4), 0x5a5aaa55u);
  for (uint64_t at = 0x467c; at < part_start; ++at) ASSERT_EQ(image[at], 0) << "offset " << at;
}

TEST_F(BuiltImage, FixedHeaderFieldsHaveTheirImageValues) {
  for (const fixed_field& f : fixed_fields) EXPECT_EQ(field(f.offset, f.width), f.value) << f.name;
}

// Addresses are stored relative to the start of the part, so symbol values can be compared with
// the fields directly, without adding part_start.
TEST_F(BuiltImage, ComputedHeaderFieldsDescribeTheLoader) {
  std::optional<GElf_Shdr> payload_section = loader->section(".payload");
  ASSERT_TRUE(payload_section);
  EXPECT_EQ(field(0x248, 4), symbol("payload")) << "compressed_offset";
  EXPECT_EQ(field(0x24c, 4), payload_section->sh_size) << "compressed_length";
  EXPECT_EQ(field(0x268, 4), symbol("image_info")) << "info_record_offset";
  EXPECT_EQ(std::memcmp(image.data() + part_start + field(0x268, 4), "ZiNf", 4), 0);
  // A boot loader finds the 32-bit hand-over entry by the offset and the 64-bit
  // one 0x200 further; capability_flags advertises both (bits 2 and 3).
  EXPECT_EQ(field(0x264, 4), symbol("handover_entry32")) << "handover_entry_offset";
  EXPECT_EQ(field(0x264, 4) + 0x200, symbol("handover_entry64"));
  EXPECT_EQ(field(0x236, 2) & 0x0c, 0x0cu);

  // The part: every allocated file-backed section at its address.
  uint64_t part_size = 0;
  for (const auto& [name, header] : loader->sections()) {
    // Sections without SHF_ALLOC have no place in memory, and NOBITS sections have no file bytes
    // to compare.
    if (!(header.sh_flags & SHF_ALLOC) || header.sh_type == SHT_NOBITS || header.sh_size == 0) continue;
    part_size = std::max(part_size, header.sh_addr + header.sh_size);
    // Must precede the memcmp, which would otherwise read beyond the image when a section does not
    // fit.
    ASSERT_LE(part_start + header.sh_addr + header.sh_size, image.size()) << name;
    EXPECT_EQ(std::memcmp(image.data() + part_start + header.sh_addr, loader->bytes.data() + header.sh_offset,
                          header.sh_size),
              0)
        << name << " differs in the image";
  }
  // pm_size_paragraphs covers the part up to .data and .data's file bytes in
  // whole 0x200-byte units, and the file ends there, zero after the part.
  const uint64_t data_start = symbol("_data_start");
  // Rounds up to a multiple of 0x200: 0x201 bytes of data count as 0x400, while exactly 0x200 stay
  // 0x200.
  const uint64_t data_file_size = (symbol("_file_end") - data_start + 0x1ff) / 0x200 * 0x200;
  EXPECT_LE(part_size, symbol("_file_end"));
  uint64_t paragraphs = field(0x1f4, 4);
  // A paragraph is 16 bytes, so the sum on the right has to be a multiple of 16 for this to hold.
  EXPECT_EQ(paragraphs * 16, data_start + data_file_size) << "pm_size_paragraphs";
  EXPECT_EQ(image.size(), part_start + paragraphs * 16);
  for (uint64_t at = part_start + part_size; at < image.size(); ++at) ASSERT_EQ(image[at], 0) << "padding " << at;
}

// Models the memory at boot with the output address as 0. The loader's copy sits at the top of the
// required area, the kernel is decoded from the bottom up, and the compressed frame lies inside
// that copy. The checks show that the writer never catches up with the reader, and that the area
// is not larger than those limits call for.
TEST_F(BuiltImage, RequiredMemoryMakesInPlaceUnpackingSafe) {
  const uint64_t compressed_offset = field(0x248, 4), compressed_length = field(0x24c, 4);
  const uint64_t required = field(0x260, 4);
  const uint8_t* frame = image.data() + part_start + compressed_offset;
  size_t frame_size = ZSTD_findFrameCompressedSize(frame, compressed_length);
  ASSERT_FALSE(ZSTD_isError(frame_size));
  // The payload is one zstd frame and a 4-byte decompressed length. The frame's size is found from
  // the frame itself, so this also excludes stray bytes between the two.
  ASSERT_EQ(frame_size + 4, compressed_length);
  uint64_t decompressed = field(part_start + compressed_offset + frame_size, 4);
  // zstd's own margin uses the real header size; the agreed one assumes 18 bytes.
  size_t library_margin = ZSTD_decompressionMargin(frame, frame_size);
  ASSERT_FALSE(ZSTD_isError(library_margin));
  // Replaces the frame's real header size with 18. With a 6-byte header, for example, the margin
  // grows by 12.
  uint64_t margin = library_margin - ZSTD_frameHeaderSize(frame, frame_size) + 18;

  std::vector<uint8_t> stream(decompressed);
  ASSERT_EQ(ZSTD_decompress(stream.data(), stream.size(), frame, frame_size), decompressed);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  EXPECT_EQ(std::memcmp(stream.data(), "\x7f" "ELF", 4), 0);

  const uint64_t loader_image_size = symbol("_loader_end");
  std::optional<GElf_Shdr> rodata = loader->section(".rodata");
  ASSERT_TRUE(rodata);
  const uint64_t span_at = symbol("kernel_image_span");
  // Turns an address in .rodata into a file offset. With .rodata at address 0x3000 and offset
  // 0x4000, a symbol at 0x3010 is read from 0x4010.
  const uint64_t span = test::le(loader->bytes, rodata->sh_offset + (span_at - rodata->sh_addr), 8);
  // Becomes the lowest address of a non-empty allocated section behind the payload; kernel
  // segments may grow up to there.
  uint64_t after_payload = UINT64_MAX;
  for (const auto& [name, header] : loader->sections())
    if ((header.sh_flags & SHF_ALLOC) && header.sh_size && header.sh_addr >= compressed_offset + compressed_length)
      after_payload = std::min(after_payload, header.sh_addr);

  EXPECT_EQ(required % 0x1000, 0u);
  // Guards the unsigned subtraction below, which would wrap to a huge base if required were
  // smaller.
  EXPECT_GE(required, loader_image_size);
  // Counted from the output address: the loader's copy starts at relocated_base.
  const uint64_t relocated_base = required - loader_image_size;
  // The left side is the end of the output plus the slack the decoder needs, and the right side
  // the end of the frame. For 0x900000 decoded bytes and a margin of 0x21000, the frame must end
  // at 0x921000 or later.
  EXPECT_LE(decompressed + margin, relocated_base + compressed_offset + frame_size)
      << "the decoded stream would overrun the frame still being read";
  EXPECT_LE(span, relocated_base + after_payload) << "the kernel's segments would overwrite the loader's code";
  const uint64_t zero_initialised = symbol("_bss_end") - symbol("_bss_start");
  EXPECT_GE(relocated_base, zero_initialised)
      << "the copy's boot stack could overlap the scratch areas of the image as loaded";
  // And not more than needed.
  EXPECT_TRUE(required == loader_image_size + zero_initialised ||
              decompressed + margin + 0x1000 > relocated_base + compressed_offset + frame_size ||
              span + 0x1000 > relocated_base + after_payload);
}

TEST(ImageCommand, VersionTextMustFitBefore0x4678) {
  struct version_case {
    size_t length;
    bool fits;
  };
  // The text has 0x178 bytes, 376, for itself and its final zero. So 375 characters fit, with the
  // zero at 0x4677, and 376 do not.
  for (version_case c : {version_case{0x4678 - 0x4500 - 1, true}, version_case{0x4678 - 0x4500, false}}) {
    std::filesystem::path out = test::fresh_directory("image_version");
    std::filesystem::path image_path = out / "zemri.img";
    test::command_result result =
        test::run_command(test::quoted(MKIMAGE_PATH) + " image --loader " + test::quoted(LOADER_PATH) +
                          " --version " + std::string(c.length, 'v') + " --out " + test::quoted(image_path.string()));
    if (c.fits) {
      EXPECT_EQ(result.exit_status, 0) << result.output;
      EXPECT_EQ(test::read_bytes(image_path)[0x4500 + c.length], 0);
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_NE(result.output.find("mkimage: " + image_path.string() + ": version text is"), std::string::npos)
          << result.output;
      EXPECT_TRUE(test::directory_entries(out).empty());
    }
  }
}

// The setup program must be the whole of file offsets 0x200-0x5000, leave the
// .compat list to the builder and end its data with the signature; otherwise
// nothing is written.
TEST(ImageCommand, SetupProgramIsCheckedBeforeItIsLaidIn) {
  // Each bad variant differs from the good program in one respect, so the expected complaint can
  // come from that check alone.
  std::vector<uint8_t> good = test::read_bytes(SETUP_BIN_PATH);
  std::vector<uint8_t> short_one(good.begin(), good.end() - 1);
  std::vector<uint8_t> unsigned_one = good;
  // Inverting one byte of the signature is enough. Subtracting 0x200 turns a file offset into an
  // index into setup.bin.
  unsigned_one[0x4678 - 0x200] ^= 0xff;
  std::vector<uint8_t> compat_taken = good;
  // 0x4008 is the last byte of the list, so a check that stops one byte early would miss it.
  compat_taken[0x4008 - 0x200] = 1;
  struct setup_case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    const char* complaint;
  } cases[] = {{"short", &short_one, "setup program is 0x4dff bytes, want 0x4e00"},
               {"unsigned", &unsigned_one, "no setup end signature at file offset 0x4678"},
               {"compat_taken", &compat_taken,
                "setup program's bytes at the .compat list (file offsets 0x4000-0x4008) are not zero"}};
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path out = test::fresh_directory("image_setup");
    std::filesystem::path setup_path = out / "setup.bin";
    {
      // The stream lives in its own block so that it is closed, and the file complete, before the
      // tool runs.
      std::ofstream file(setup_path, std::ios::binary);
      file.write(reinterpret_cast<const char*>(c.bytes->data()), std::streamsize(c.bytes->size()));
    }
    std::filesystem::path image_path = out / "zemri.img";
    test::command_result result = test::run_command(
        test::quoted(MKIMAGE_PATH) + " image --loader " + test::quoted(LOADER_PATH) + " --version v --out " +
        test::quoted(image_path.string()) + " --setup " + test::quoted(setup_path.string()));
    EXPECT_EQ(result.exit_status, 1);
    // A plain text search, so the parentheses in the complaints need no escaping.
    EXPECT_NE(result.output.find("mkimage: " + setup_path.string() + ": " + c.complaint), std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(image_path));
  }
}

}  // namespace
