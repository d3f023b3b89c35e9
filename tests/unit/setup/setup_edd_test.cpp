// EDD records and MBR signatures of the hard disks, as "edd=" and "quiet" ask.
#include <gtest/gtest.h>

#include "setup_fixture.h"

namespace {

using realmode::disk;

constexpr const char* probing = "Probing EDD (edd=off to disable)... ok\r\n";

// Builds a disk whose first sector holds the signature at 0x1b8 and, unless told otherwise, ends
// in 0x55 0xaa. The closing bytes are optional because they decide on mbr_signature_count, not on
// whether the signature is stored.
disk drive(uint8_t number, uint32_t signature, bool boot_signature = true) {
  disk d;
  d.drive = number;
  d.max_cylinder = 0x3ff;
  d.max_head = 0xfe;
  d.sectors_per_track = 0x3f;
  std::memcpy(&d.first_sector[0x1b8], &signature, 4);
  if (boot_signature) d.first_sector[0x1fe] = 0x55, d.first_sector[0x1ff] = 0xaa;
  return d;
}

// The tests set up the disks and the header, then boot the whole setup program and read the
// records from its parameter block. The disks must be in place before boot_with, which runs to the
// switch at once.
struct EddTest : setup_test::SetupTest {
  void boot_with(const std::string& cmdline) {
    set_cmdline(cmdline);
    run_setup();
  }
  // Slot 0 belongs to drive 0x80; a lower number would index before the array.
  uint32_t signature(uint8_t drive) { return block().mbr_signatures[drive - 0x80]; }
};

TEST_F(EddTest, RecordsTheDrivesAndTheirSignatures) {
  machine.bios.disks = {drive(0x80, 0x11111111, false), drive(0x81, 0x22222222)};
  machine.bios.disks[1].edd_version = 0x21;
  machine.bios.disks[1].interface_support = 0x0003;
  machine.bios.disks[1].sector_size = 0;  // unreported: 512
  boot_with("vga=normal");

  EXPECT_NE(screen().find(probing), std::string::npos);
  ASSERT_EQ(block().edd_drive_count, 2);
  const boot::edd_drive_record& second = block().edd_drives[1];
  EXPECT_EQ(second.drive_number, 0x81);
  EXPECT_EQ(second.edd_version, 0x21);
  EXPECT_EQ(second.interface_support, 0x0003);
  EXPECT_EQ(second.legacy_max_cylinder, 0x3ff);
  EXPECT_EQ(second.legacy_max_head, 0xfe);
  EXPECT_EQ(second.legacy_sectors_per_track, 0x3f);
  uint16_t params_size;
  std::memcpy(&params_size, second.device_params, 2);
  EXPECT_EQ(params_size, 74) << "the buffer size goes to the BIOS with the record";
  // The sector size is read as a little-endian word at 0x18, put together as 0x00 | 0x02 << 8 =
  // 512.
  EXPECT_EQ(block().edd_drives[0].device_params[0x18] | block().edd_drives[0].device_params[0x19] << 8, 512);

  EXPECT_EQ(signature(0x80), 0x11111111u);
  EXPECT_EQ(signature(0x81), 0x22222222u);
  // The count is the slot of the last properly ended drive plus one, not the number of such
  // drives: only 0x81 qualifies, and 0x81 - 0x80 + 1 = 2.
  EXPECT_EQ(block().mbr_signature_count, 2) << "drive 0x81 ends in 0x55 0xaa";
  for (uint32_t buffer : machine.bios.sector_reads) EXPECT_EQ(buffer, setup_test::setup_base + 0x5a00);
}

TEST_F(EddTest, SixRecordsAtMostButSignaturesForEveryDrive) {
  for (uint8_t d = 0x80; d < 0x88; ++d) machine.bios.disks.push_back(drive(d, 0xa0000000u + d));
  boot_with("quiet");
  EXPECT_EQ(block().edd_drive_count, 6);
  EXPECT_EQ(block().edd_drives[5].drive_number, 0x85);
  for (uint8_t d = 0x80; d < 0x88; ++d) EXPECT_EQ(signature(d), 0xa0000000u + d);
  EXPECT_EQ(block().mbr_signature_count, 8);
  EXPECT_EQ(screen().find("Probing EDD"), std::string::npos) << "quiet";
}

TEST_F(EddTest, OptionValuesChooseWhatIsProbed) {
  // skip and skipmbr drop only the sector reads, off drops everything including the message, an
  // empty value acts like on, and quiet takes away just the message.
  struct {
    const char* cmdline;
    bool records, signatures, message;
  } cases[] = {
      {"edd=off", false, false, false},     {"edd=skipmbr", true, false, true}, {"edd=skip", true, false, true},
      {"edd=on", true, true, true},         {"edd=", true, true, true},         {"edd=off quiet", false, false, false},
      {"edd=skipmbr quiet", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    // Replaces the whole machine, so it has to come before the disks are set; sector reads and
    // screen text of the last round go with it.
    reset_machine();
    machine.bios.disks = {drive(0x80, 0x12345678)};
    boot_with(c.cmdline);
    EXPECT_EQ(block().edd_drive_count, c.records ? 1 : 0);
    EXPECT_EQ(signature(0x80), c.signatures ? 0x12345678u : 0u);
    EXPECT_EQ(!machine.bios.sector_reads.empty(), c.signatures);
    EXPECT_EQ(screen().find("Probing EDD") != std::string::npos, c.message);
  }
}

TEST_F(EddTest, UnreadableCommandLineProbesEverythingQuietly) {
  machine.bios.disks = {drive(0x80, 0x12345678)};
  // With A20 off, 0x100010 would wrap to 0x10, so the line is on only while the test writes the
  // text. During the run the program cannot reach it, and edd=off goes unseen.
  machine.a20 = true;
  set_cmdline("edd=off", 0x100010);
  machine.a20 = false;
  run_setup();
  EXPECT_EQ(block().edd_drive_count, 1);
  EXPECT_EQ(signature(0x80), 0x12345678u);
  EXPECT_EQ(screen().find("Probing EDD"), std::string::npos);
}

TEST_F(EddTest, DriveWithEddButNoLegacyParametersIsStillRecorded) {
  machine.bios.disks = {drive(0x80, 0x1), drive(0x81, 0x2)};
  // A failing legacy query leaves zeros in three fields and must cost neither this record nor the
  // next one.
  machine.bios.disks[0].legacy_ok = false;
  boot_with("quiet");
  ASSERT_EQ(block().edd_drive_count, 2);
  EXPECT_EQ(block().edd_drives[0].drive_number, 0x80);
  EXPECT_EQ(block().edd_drives[0].edd_version, 0x30);
  EXPECT_EQ(block().edd_drives[0].legacy_max_cylinder, 0);
  EXPECT_EQ(block().edd_drives[0].legacy_max_head, 0);
  EXPECT_EQ(block().edd_drives[0].legacy_sectors_per_track, 0);
  EXPECT_EQ(block().edd_drives[1].legacy_max_head, 0xfe);
}

TEST_F(EddTest, DriveWithoutEddHasNoRecordButItsSignature) {
  machine.bios.disks = {drive(0x80, 0x77)};
  machine.bios.disks[0].edd = false;
  boot_with("quiet");
  EXPECT_EQ(block().edd_drive_count, 0);
  EXPECT_EQ(signature(0x80), 0x77u);
}

TEST_F(EddTest, NoMbrReadsWithoutTheBootLoadersHeapPromise) {
  machine.bios.disks = {drive(0x80, 0x77)};
  // Leaves out 0x80, the flag that makes heap_limit_offset valid. The heap is then empty and has
  // no room for a sector, while the EDD record needs none.
  header().load_mode_flags = 0x01;
  boot_with("quiet");
  EXPECT_EQ(block().edd_drive_count, 1);
  EXPECT_TRUE(machine.bios.sector_reads.empty());
}

TEST_F(EddTest, LargeSectorsAreReadIntoASectorAlignedBuffer) {
  machine.bios.disks = {drive(0x80, 0x4096)};
  machine.bios.disks[0].sector_size = 4096;
  machine.bios.disks[0].first_sector.resize(4096);
  boot_with("quiet");
  ASSERT_EQ(machine.bios.sector_reads.size(), 1u);
  // 0x15a00 rounded up to a multiple of 0x1000 is 0x16000.
  EXPECT_EQ(machine.bios.sector_reads[0], 0x16000u) << "the first 4 KiB boundary above 0x1000:0x5a00";
  EXPECT_EQ(signature(0x80), 0x4096u);
}

TEST_F(EddTest, SectorBufferStaysBelowTheSetupHeapLimitAndSoOffTheStack) {
  machine.bios.disks = {drive(0x80, 0x77)};
  // heap_limit_offset 0xfe00 would allow 0x5a00-0x5c00; the stack at 0x5f00
  // leaves the heap only up to 0x5b00.
  machine.esp = 0x5f00;
  boot_with("quiet");
  EXPECT_TRUE(machine.bios.sector_reads.empty());
  EXPECT_EQ(signature(0x80), 0u);

  reset_machine();
  machine.bios.disks = {drive(0x80, 0x77)};
  // 0x6000 - 0x400 = 0x5c00, exactly 0x5a00 plus one 512-byte sector; with the stack at 0x5f00
  // only 0x100 bytes were left.
  machine.esp = 0x6000;  // heap up to 0x5c00: the sector fits
  boot_with("quiet");
  EXPECT_EQ(machine.bios.sector_reads.size(), 1u);
  EXPECT_EQ(signature(0x80), 0x77u);
}

TEST_F(EddTest, UnreadableFirstSectorLeavesItsSlotZero) {
  machine.bios.disks = {drive(0x80, 0x77), drive(0x81, 0x88)};
  machine.bios.disks[1].read_ok = false;
  boot_with("quiet");
  EXPECT_EQ(signature(0x80), 0x77u);
  EXPECT_EQ(signature(0x81), 0u);
  EXPECT_EQ(block().mbr_signature_count, 1);
}

}  // namespace
