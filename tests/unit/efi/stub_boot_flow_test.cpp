// The stub's boot flow on the fake firmware, in both widths, with the synthetic
// kernel as the payload: each way the boot can fail (its messages, the status
// Exit gets, what is given back), and whole boots on both roads ending in the
// jump to the kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot_flow_doubles.h"
#include "decompressor/heap.h"
#include "decompressor/payload.h"
#include "efi/efi_types.h"
#include "efi/load_options.h"
#include "efi/memory_acceptance.h"
#include "efi/stub_console.h"
#include "efi/stub_globals.h"
#include "efi/stub_options.h"
#include "efi/stub_placement.h"
#include "efi/stub_start.h"
#include "fake_firmware.h"
#include "fake_cpu.h"
#include "fake_kernel_entry.h"
#include "support/test_payload.h"
#include "synthetic_kernel.h"

namespace {

using namespace boot::efi;
using boot::boot_params;
using fake::firmware;
using fake::firmware_width;
using bs = boot_service;

// Serves as both the kernel's image span and its placement step, so the tests check bases and
// relocation deltas against it.
constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t text_size = 0x1000;
constexpr uint64_t inittext_offset = 0x2000;
constexpr uint64_t inittext_size = 0x800;
// The closing line of failures from the paging-switch preparation onwards; the failures before
// that step exit without it.
constexpr const char* tail = "ERROR: efi_stub_entry() failed!";

// One console line of the stub.
std::string line(const std::string& text) { return "EFI stub: " + text + "\r\n"; }

// The outcome stays "returned" unless one of the fake's exceptions says otherwise. Entry and block
// mean something only after "entered", and status only after "returned" or "exited".
struct boot_result {
  enum { returned, exited, entered, halted } how = returned;
  uint64_t status = 0;  // returned, or as Exit saw it
  uint64_t entry = 0;
  uint64_t block = 0;  // RSI at the jump
};

// Stub-wide state lives in zero-initialised data: each boot starts from zero.
void reset_stub_state() {
  // All tests share one process, so a table address, an option or a heap position left by one boot
  // would otherwise be seen by the next. A new global of the stub that a boot changes needs its
  // reset here too.
  stub_loaded_image = dxe_services_table = memory_attribute_protocol = 0;
  boot::boot_params_pointer = nullptr;
  kaslr_disabling_option = nullptr;
  stub_nokaslr = stub_noinitrd = stub_no5lvl = 0;
  stub_mem_encrypt = 0;
  stub_nochunk = stub_nosoftreserve = stub_disable_pci_dma = 0;
  stub_loglevel = default_stub_loglevel;
  load_option_bug_warned = optional_data_warned = 0;
  boot::heap_start = boot::heap_end = boot::heap_next = 0;
  boot::heap_live_count = 0;
}

class BootFlowTest : public ::testing::TestWithParam<firmware_width> {
 protected:
  test::synthetic_kernel kernel;
  std::vector<uint8_t> frame;

  void SetUp() override { prepare_boot(); }
  // The firmware is a local of the test body and is gone by now, so the doubles must not keep
  // pointing at it.
  void TearDown() override { flow_doubles::firmware = nullptr; }

  // Fresh stub state and an intact payload, before each boot.
  void prepare_boot() {
    reset_stub_state();
    fake::reset_processor();
    std::vector<uint8_t> stream = kernel.stream();
    // The frame is kept in the fixture because a failure case needs its length to find the last
    // byte of the installed payload.
    frame = test::zstd_frame(stream);
    test::install_payload({frame}, stream.size());
    // These describe the synthetic kernel to the stub; the whole-boot test expects the same text
    // and init text ranges in the calls that make them executable.
    kernel_image_span = two_mib;
    kernel_text_size = text_size;
    kernel_inittext_offset = inittext_offset;
    kernel_inittext_size = inittext_size;
    relocation_bound = test::image_end - 4;
  }

  bool wide() const { return GetParam() == firmware_width::native64; }

  // A fresh firmware with the doubles watching it.
  void start_firmware(firmware& fw) {
    // The doubles are reset with the new firmware, so a test has to fill in their script after
    // this call and before the boot.
    flow_doubles::reset(&fw);
    fw.allow_leaks();  // after Exit or the jump the memory is the firmware's or the kernel's
  }

  boot_result boot(firmware& fw, uint64_t block = 0) { return boot_with_table(fw, fw.system_table(), block); }
  boot_result boot_with_table(firmware& fw, uint64_t system_table, uint64_t block = 0) {
    boot_result result;
    // Exit, the jump to the kernel and a halt do not come back to the stub, so the fake ends each
    // by throwing. The exception unwinds the stub, and its type tells how the boot ended.
    try {
      fw.run([&] { result.status = stub_start(fw.image_handle(), system_table, block); });
    } catch (const fake::firmware_exited& exited) {
      result.how = boot_result::exited;
      result.status = exited.status;
    } catch (const fake::kernel_entered& entered) {
      result.how = boot_result::entered;
      result.entry = entered.entry;
      result.block = entered.block;
    } catch (const fake::halted&) {
      result.how = boot_result::halted;
    }
    return result;
  }

  // A boot loader's block with its command line, in firmware memory.
  uint64_t handover_block(firmware& fw, const std::string& command_line,
                          const std::function<void(boot_params&)>& edit = {}) {
    // The extra byte copies the terminating zero, which the block has no length field here to
    // replace.
    uint64_t text = fw.place(command_line.c_str(), command_line.size() + 1);
    boot_params block{};
    // The address is split over two 32-bit fields: 0x100002000 would be stored as 0x2000 with a
    // high half of 1.
    block.header_copy.cmdline_address = uint32_t(text);
    block.cmdline_address_high = uint32_t(text >> 32);
    block.header_copy.initrd_ceiling = 0x37ffffff;
    // The edit runs after the defaults, so a test can override them, and before the block is
    // placed in firmware memory.
    if (edit) edit(block);
    return fw.place(&block, sizeof block);
  }

  // Exit was called once with STATUS, which 32-bit firmware got narrowed.
  void expect_exit(const firmware& fw, const boot_result& result, efi_status status) {
    // A failed ASSERT leaves only this helper, so the caller's later checks still run. The check
    // comes first because the status and the exit record have no meaning for a boot that ended
    // another way.
    ASSERT_EQ(result.how, boot_result::exited);
    EXPECT_EQ(result.status, status);
    ASSERT_EQ(fw.exits().size(), 1u);
    EXPECT_EQ(fw.exits()[0].image_handle, fw.image_handle());
    // The caught status is the wide one, so the value 32-bit firmware received is read from the
    // recorded call. UEFI keeps the error flag in the top bit of its native word: EFI_NOT_FOUND
    // reaches such firmware as 0x8000000e.
    if (!wide()) {
      auto calls = fw.thunk_calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().function, "Exit");
      EXPECT_EQ(calls.back().words.at(1), narrow_status(status));
    }
  }

  static const boot_params& block_at(uint64_t address) { return *reinterpret_cast<const boot_params*>(address); }
};

// --- A system table that is none ---

TEST_P(BootFlowTest, SystemTableWithWrongSignatureReturnsInvalidParameterWithoutCallingIt) {
  firmware fw(GetParam());
  start_firmware(fw);
  efi_system_table_64 bogus{};
  // One flipped bit is enough to make the signature wrong while the rest of the table stays zero.
  bogus.header.signature = EFI_SYSTEM_TABLE_SIGNATURE ^ 1;
  uint64_t table = fw.place(&bogus, sizeof bogus);
  // The second candidate is a null table, which must be turned down without being read.
  for (uint64_t candidate : {table, uint64_t(0)}) {
    boot_result result = boot_with_table(fw, candidate);
    EXPECT_EQ(result.how, boot_result::returned);
    EXPECT_EQ(result.status, EFI_INVALID_PARAMETER);
  }
  // With no valid table there is nothing to call Exit through, so the stub can only return its
  // status and print nothing.
  EXPECT_EQ(fw.total_calls(), 0);
  EXPECT_EQ(fw.console_text(), "");
}

// --- Every way the boot fails, in the order of the flow ---

enum class road { pe, handover };

// The arrange step breaks one thing just before the boot; the other members say what must be seen
// after Exit.
struct failure_case {
  const char* name;
  road via;
  std::function<void(firmware&, const std::vector<uint8_t>& frame)> arrange;
  std::vector<std::string> messages;  // console lines, in order
  efi_status status;
  // Pages still allocated after Exit (the block on the PE road, unless released).
  size_t live_pages;
};

TEST_P(BootFlowTest, EachFailureExitsWithItsStatusAndMessages) {
  const std::string decompress = "ERROR: Failed to decompress kernel";
  // The road decides which call of a service meets the failure. A refused allocate_pages hits the
  // block page on the PE road but the kernel's memory on the handover road; a refused
  // allocate_pool hits the load options or the copied command line. Live allocations follow from
  // this: the PE block and the kernel memory count one each, so the initrd failure on the PE road
  // leaves two.
  const std::vector<failure_case> cases = {
      {"loaded-image protocol not available", road::pe,
       [](firmware& fw, const auto&) { fw.fail_call(bs::handle_protocol, EFI_UNSUPPORTED); },
       {"ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"}, EFI_UNSUPPORTED, 0},
      {"no page for the block", road::pe,
       [](firmware& fw, const auto&) { fw.fail_call(bs::allocate_pages, EFI_NOT_FOUND); }, {}, EFI_NOT_FOUND, 0},
      // The block page is given back.
      {"no command line from the load options", road::pe,
       [](firmware& fw, const auto&) { fw.fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES); }, {},
       EFI_OUT_OF_RESOURCES, 0},
      {"unsupported SEV-SNP features", road::pe,
       [](firmware&, const auto&) { flow_doubles::script.unsupported_snp_bits = 0x18; },
       {"ERROR: Unsupported SEV-SNP features detected: 0x18"}, EFI_UNSUPPORTED, 1},
      {"paging-switch preparation failed", road::pe,
       [](firmware&, const auto&) { flow_doubles::script.setup_5level_status = EFI_OUT_OF_RESOURCES; },
       {"ERROR: efi_setup_5level_paging() failed!", tail}, EFI_OUT_OF_RESOURCES, 1},
      // The boot loader's command line is copied into the first pool block.
      {"option parsing failed", road::handover,
       [](firmware& fw, const auto&) { fw.fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES); },
       {"ERROR: Failed to parse options", tail}, EFI_OUT_OF_RESOURCES, 0},
      {"kernel memory not allocated", road::handover,
       [](firmware& fw, const auto&) { fw.fail_call(bs::allocate_pages, EFI_NOT_FOUND); },
       {decompress, tail}, EFI_NOT_FOUND, 0},
      // The kernel memory is given back; the PE road keeps its block page.
      {"unpacking failed", road::pe,
       [](firmware&, const std::vector<uint8_t>& frame) { payload[frame.size() - 1] ^= 0x01; },  // its checksum
       {"WARNING: Decompression failed: ZSTD-compressed data is corrupt", decompress, tail}, EFI_LOAD_ERROR, 1},
      {"kernel text not made executable", road::handover,
       [](firmware&, const auto&) { flow_doubles::script.unprotect_statuses = {EFI_UNSUPPORTED}; },
       {decompress, tail}, EFI_UNSUPPORTED, 1},
      {"init text not made executable", road::handover,
       [](firmware&, const auto&) { flow_doubles::script.unprotect_statuses = {EFI_SUCCESS, EFI_NOT_FOUND}; },
       {decompress, tail}, EFI_NOT_FOUND, 1},
      {"initrd loading failed", road::pe,
       [](firmware&, const auto&) { flow_doubles::script.initrd_status = EFI_LOAD_ERROR; }, {tail},
       EFI_LOAD_ERROR, 2},
      {"exit from boot services failed", road::handover,
       [](firmware& fw, const auto&) { fw.fail_call(bs::exit_boot_services, EFI_UNSUPPORTED); },
       {"ERROR: exit_boot() failed!", tail}, EFI_UNSUPPORTED, 1},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also restores the payload, which the unpacking case damages and the cases after it need
    // intact.
    prepare_boot();
    firmware fw(GetParam());
    start_firmware(fw);
    fw.set_load_options(u"console=ttyS0");
    uint64_t block = c.via == road::handover ? handover_block(fw, "console=ttyS0") : 0;
    // Comes last because it alters the payload and the doubles' script, both of which the steps
    // above set up afresh.
    c.arrange(fw, frame);
    boot_result result = boot(fw, block);

    expect_exit(fw, result, c.status);
    std::string expected;
    for (const std::string& message : c.messages) expected += line(message);
    EXPECT_EQ(fw.console_text(), expected);
    EXPECT_EQ(fw.live_page_allocations(), c.live_pages);
    // Holds for the last case as well: a refused exit leaves boot services running, so Exit can
    // still be called.
    EXPECT_FALSE(fw.boot_services_exited());
  }
}

// --- Whole boots ---

TEST_P(BootFlowTest, PeRoadBuildsTheBlockAndJumpsToTheKernelWithRsiAtIt) {
  firmware fw(GetParam());
  start_firmware(fw);
  fw.record_faults();  // a firmware call after the exit from boot services would show here
  // With "nokaslr" the kernel keeps its link address, so the image can be compared below with one
  // relocated by 0.
  fw.set_load_options(u"nokaslr root=/dev/sda1");
  boot_result result = boot(fw);

  ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
  EXPECT_TRUE(fw.faults().empty()) << fw.faults().front().what();
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.exits().size(), 0u);
  EXPECT_EQ(fw.console_text(), "");

  const boot_params& block = block_at(result.block);
  // The stub's global and the register handed to the kernel must name the same block.
  EXPECT_EQ(reinterpret_cast<uint64_t>(boot::boot_params_pointer), result.block);
  EXPECT_EQ(block.header_copy.loader_kind, 0x21);
  EXPECT_EQ(block.header_copy.root_readonly, 1);
  EXPECT_EQ(block.header_copy.requested_video_mode, 0xffff);
  // The stub made this block itself, so the ceiling is its own default; the initrd step must
  // receive the same value.
  EXPECT_EQ(block.header_copy.initrd_ceiling, 0x7fffffffu);
  EXPECT_EQ(block.header_copy.capability_flags, 0);
  EXPECT_EQ(block.header_copy.load_mode_flags, 0);  // "nokaslr"
  EXPECT_EQ(std::memcmp(block.header_copy.header_magic, "\0\0\0\0", 4), 0);  // no header copy
  uint64_t command_line = boot::command_line_pointer(block);
  ASSERT_NE(command_line, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(command_line), "nokaslr root=/dev/sda1");
  EXPECT_EQ(std::memcmp(block.uefi.uefi_loader_signature, wide() ? "EL64" : "EL32", 4), 0);
  EXPECT_GT(block.memory_map_count, 0);

  // The kernel at a 2 MiB boundary of its own EfiLoaderCode memory, unrelocated.
  uint64_t base = result.entry - test::entry_offset;
  // The base is worked back from the jump target, so a wrong entry offset would fail here too. The
  // lower bound below is 16 MiB, the least address allowed for the kernel.
  EXPECT_EQ(base % two_mib, 0u);
  EXPECT_GE(base, 0x1000000u);
  if (!wide()) {
    EXPECT_LT(base, 1ull << 32);
  }
  // One single descriptor has to cover the full 2 MiB span; a base inside loader code whose span
  // runs past its end does not count.
  bool in_loader_code = false;
  for (const efi_memory_descriptor& d : fw.memory_map())
    if (d.type == EfiLoaderCode && d.physical_start <= base && base + two_mib <= d.physical_start + d.page_count * 4096)
      in_loader_code = true;
  EXPECT_TRUE(in_loader_code);
  std::vector<uint8_t> placed = kernel.placed_image(0);
  // Only the two segments are compared, not the bytes between them.
  for (uint64_t start : {test::text_destination, test::data_destination})
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base + start), &placed[start], test::segment_size), 0);

  // The steps after the unpacking, in order, with what they were given.
  EXPECT_EQ(flow_doubles::call_names(),
            (std::vector<std::string>{"efi_setup_5level_paging", "unprotect_exec_range", "unprotect_exec_range",
                                      "acquire_initrd", "probe_secure_boot", "publish_random_seed",
                                      "publish_tpm_event_log", "configure_framebuffer", "preserve_pci_roms",
                                      "switch_paging_depth"}));
  // Call 0 is the paging preparation, so calls 1 and 2 are the text and the init text. The second
  // range starts at base + 0x2000 and is 0x800 bytes long.
  EXPECT_EQ(flow_doubles::calls[1].args, (std::vector<uint64_t>{base, text_size}));
  EXPECT_EQ(flow_doubles::calls[2].args, (std::vector<uint64_t>{base + inittext_offset, inittext_size}));
  EXPECT_EQ(flow_doubles::find_call("acquire_initrd")->args,
            (std::vector<uint64_t>{fw.loaded_image(), 0x7fffffff, ~uint64_t(0)}));
  EXPECT_EQ(flow_doubles::find_call("configure_framebuffer")->args,
            (std::vector<uint64_t>{result.block, result.block + 0x140, 1}));
  // The paging switch is the one step that may run after boot services are gone; the others may
  // still need the firmware and must come before the exit.
  for (const flow_doubles::call& c : flow_doubles::calls)
    EXPECT_EQ(c.after_exit, c.name == "switch_paging_depth") << c.name;
}

TEST_P(BootFlowTest, RandomisedPlacementMarksTheBlockAndRelocatesTheKernel) {
  firmware fw(GetParam());
  start_firmware(fw);
  fw.set_load_options(u"console=ttyS0");
  boot_result result = boot(fw);
  ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
  // No "nokaslr" on the command line this time, so the block must tell the kernel that its
  // placement was randomised.
  EXPECT_NE(block_at(result.block).header_copy.load_mode_flags & boot::load_flag_randomized, 0);
  // The unpacker got the chosen virtual base: the kernel's own pointer to its
  // entry moved by as much, in whole 2 MiB steps.
  uint64_t base = result.entry - test::entry_offset;
  uint64_t relocated;
  // The pointer is read from the placed image itself, 0x10 bytes in. It was linked as
  // link_virtual_start + entry_offset, so the difference is the shift the relocations applied.
  std::memcpy(&relocated, reinterpret_cast<const void*>(base + 0x10), 8);
  uint64_t delta = relocated - (test::link_virtual_start + test::entry_offset);
  EXPECT_EQ(delta % two_mib, 0u);
  std::vector<uint8_t> placed = kernel.placed_image(delta);
  // The expected image is built with the delta just measured: a shift of 0x400000 is compared with
  // an image relocated by 0x400000, so a relocation that was skipped or applied twice in this
  // segment shows up.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base), placed.data(), test::segment_size), 0);
}

TEST_P(BootFlowTest, HandoverBlockIsUsedAsGivenWithoutLoadedImageOrBlockAllocation) {
  firmware fw(GetParam());
  start_firmware(fw);
  fw.record_faults();
  uint64_t block = handover_block(fw, "nokaslr mem_encrypt=on", [](boot_params& b) {
    b.secure_boot_mode = 3;
    std::memset(&b.screen, 0x5a, sizeof b.screen);  // cleared before the graphics set-up
    b.edid_block[7] = 1;
  });
  // Differs from the 3 in the block on purpose: if the stub probed anyway and stored the answer,
  // the mode would read 2.
  flow_doubles::script.secure_boot_mode = 2;
  // Both values need more than 32 bits, so losing a high half would show in the checks below.
  flow_doubles::script.initrd = boot::efi::initrd_table_record{0x123456789000ull, 0x100002000ull};
  boot_result result = boot(fw, block);

  ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
  EXPECT_TRUE(fw.faults().empty());
  EXPECT_EQ(result.block, block);
  EXPECT_EQ(fw.call_count(bs::handle_protocol), 0);
  EXPECT_EQ(fw.call_count(bs::allocate_pages), 1);  // the kernel's memory only
  // The handover road never asks for the loaded image, and the initrd step accordingly gets 0 in
  // its place.
  EXPECT_EQ(stub_loaded_image, 0u);
  const boot_params& b = block_at(block);
  EXPECT_EQ(b.header_copy.loader_kind, 0);
  EXPECT_EQ(b.header_copy.capability_flags, boot::capability_encryption_requested);  // "mem_encrypt=on"
  EXPECT_EQ(b.secure_boot_mode, 3);  // the boot loader's finding stands
  EXPECT_EQ(flow_doubles::find_call("probe_secure_boot"), nullptr);
  // The first limit is the ceiling from the boot loader's block, not the 0x7fffffff of a block the
  // stub builds.
  EXPECT_EQ(flow_doubles::find_call("acquire_initrd")->args,
            (std::vector<uint64_t>{0, 0x37ffffff, ~uint64_t(0)}));
  // 0x123456789000 splits into 0x56789000 and 0x1234, and the size 0x100002000 into 0x2000 and 1.
  EXPECT_EQ(b.header_copy.initrd_address, 0x56789000u);
  EXPECT_EQ(b.initrd_address_high, 0x1234u);
  EXPECT_EQ(b.header_copy.initrd_length, 0x2000u);
  EXPECT_EQ(b.initrd_length_high, 0x1u);
  // Still 1, as on the PE road, although this block arrived with its screen bytes filled with
  // 0x5a.
  EXPECT_EQ(flow_doubles::find_call("configure_framebuffer")->args.at(2), 1u);
}

TEST_P(BootFlowTest, EmptyInitrdAndUnsetSecureBootModeOfTheBlock) {
  firmware fw(GetParam());
  start_firmware(fw);
  uint64_t block = handover_block(fw, "nokaslr", [](boot_params& b) {
    b.header_copy.initrd_address = 0x1111;
    b.header_copy.initrd_length = 0x2222;
    b.initrd_address_high = 0x3333;
    b.initrd_length_high = 0x4444;
  });
  // The record has an address but a size of 0, which counts as no initrd. The four values from the
  // boot loader must then survive, so each has a pattern of its own.
  flow_doubles::script.initrd = boot::efi::initrd_table_record{0x800000, 0};
  flow_doubles::script.secure_boot_mode = 2;
  boot_result result = boot(fw, block);
  ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
  const boot_params& b = block_at(block);
  EXPECT_EQ(b.header_copy.initrd_address, 0x1111u);
  EXPECT_EQ(b.header_copy.initrd_length, 0x2222u);
  EXPECT_EQ(b.initrd_address_high, 0x3333u);
  EXPECT_EQ(b.initrd_length_high, 0x4444u);
  // The block came with mode 0, meaning not yet determined, so the stub probes and stores the
  // answer.
  EXPECT_EQ(b.secure_boot_mode, 2);
}

TEST_P(BootFlowTest, DxeServicesTableIsKeptOnlyWithItsSignature) {
  struct dxe_case {
    const char* signature;
    bool kept;
  };
  for (const dxe_case& c : {dxe_case{"DXE_SERV", true}, dxe_case{"DXE_SERW", false}}) {
    SCOPED_TRACE(c.signature);
    // The payload is still intact from SetUp, so only the globals need clearing; a table address
    // kept from the first case could otherwise pass for a result of the second.
    reset_stub_state();
    firmware fw(GetParam());
    start_firmware(fw);
    uint8_t table[0x40] = {};
    std::memcpy(table, c.signature, 8);
    uint64_t dxe = fw.place(table, sizeof table);
    fw.add_configuration_table(DXE_SERVICES_TABLE_GUID, dxe);
    // The same bytes at a second address, so the two globals can be told apart. This protocol is
    // kept in both cases, whatever happens to the DXE table.
    uint64_t attributes = fw.place(table, sizeof table);
    fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, attributes);
    boot_result result = boot(fw, handover_block(fw, "nokaslr"));

    ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
    EXPECT_EQ(dxe_services_table, c.kept ? dxe : 0);
    EXPECT_EQ(memory_attribute_protocol, attributes);
    // A bad signature costs only a warning and the table; the boot itself goes on to the kernel.
    EXPECT_EQ(fw.console_text(), c.kept ? "" : line("WARNING: Ignoring DXE services table: invalid signature"));
  }
}

TEST_P(BootFlowTest, AppleStepsRunOnlyForTheVendorApple) {
  struct vendor_case {
    std::u16string vendor;
    bool apple;
  };
  // One name continues past "Apple" and one stops short of it, so a comparison of just the
  // beginning, in either direction, would fail here.
  for (const vendor_case& c : {vendor_case{u"Apple", true}, vendor_case{u"Apple Inc.", false},
                               vendor_case{u"Appl", false}}) {
    SCOPED_TRACE(std::string(c.vendor.begin(), c.vendor.end()));
    reset_stub_state();
    firmware fw(GetParam());
    start_firmware(fw);
    uint64_t vendor = fw.place_utf16(c.vendor);
    // The field sits at a different offset in each layout, and the 32-bit table holds a 32-bit
    // pointer, so the string has to lie below 4 GiB.
    if (wide())
      reinterpret_cast<efi_system_table_64*>(fw.system_table())->firmware_vendor = vendor;
    else
      reinterpret_cast<efi_system_table_32*>(fw.system_table())->firmware_vendor = uint32_t(vendor);
    boot_result result = boot(fw, handover_block(fw, "nokaslr"));

    ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
    EXPECT_EQ(flow_doubles::find_call("collect_apple_device_properties") != nullptr, c.apple);
    // The set-OS protocol exists on 64-bit firmware only.
    EXPECT_EQ(flow_doubles::find_call("announce_os_to_apple_firmware") != nullptr, c.apple && wide());
  }
}

// The protocol's first function, as 64-bit firmware would call it.
uint64_t acceptance_protocol_seen = 0;
// 64-bit UEFI firmware uses the Microsoft calling convention, with the first argument in RCX.
// Without the attribute the function would read its argument from another register and record a
// wrong protocol address.
efi_status __attribute__((ms_abi)) failing_acceptance(uint64_t protocol) {
  acceptance_protocol_seen = protocol;
  return EFI_UNSUPPORTED;
}

TEST_P(BootFlowTest, FailingMemoryAcceptanceProtocolIsOnlyLogged) {
  if (!wide()) GTEST_SKIP() << "the fake's 32-bit protocols have no functions of the test's own";
  firmware fw(GetParam());
  start_firmware(fw);
  uint64_t function = reinterpret_cast<uint64_t>(&failing_acceptance);
  // The protocol is a single function pointer, and its address doubles as the argument the stub
  // must pass.
  uint64_t protocol = fw.place(&function, sizeof function);
  fw.install_protocol(fw.new_handle(), MEMORY_ACCEPTANCE_PROTOCOL_GUID, protocol);
  // Cleared so that the later check proves a call made by this boot.
  acceptance_protocol_seen = 0;
  boot_result result = boot(fw, handover_block(fw, "nokaslr"));

  ASSERT_EQ(result.how, boot_result::entered) << fw.console_text();
  EXPECT_EQ(acceptance_protocol_seen, protocol);
  EXPECT_EQ(fw.console_text(), line("ERROR: Memory acceptance protocol failed"));
}

TEST_P(BootFlowTest, MapThatNoLongerFitsAfterTheExitHaltsWithoutCallingTheFirmware) {
  firmware fw(GetParam());
  start_firmware(fw);
  fw.record_faults();
  // Between the first snapshot and the exit the map grows past what the block
  // holds (alternating types, so nothing merges), with no extension sized for it.
  flow_doubles::before_exit = [&fw] {
    std::vector<efi_memory_descriptor> map;
    // Entry i is one page at 0x100000 + i * 0x1000, so the 300 pages run without gaps up to
    // 0x22c000 and differ only in type.
    for (uint64_t i = 0; i < 300; ++i)
      map.push_back({i % 2 ? uint32_t(EfiConventionalMemory) : uint32_t(EfiACPIReclaimMemory), 0,
                     0x100000 + i * 0x1000, 0, 1, 0});
    fw.set_memory_map(map);
  };
  boot_result result = boot(fw, handover_block(fw, "nokaslr"));

  // Once boot services have ended, Exit may no longer be called and there is nothing to return to,
  // so stopping the processor is the only way left to fail.
  EXPECT_EQ(result.how, boot_result::halted);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_TRUE(fw.exits().empty());
  EXPECT_TRUE(fw.faults().empty()) << fw.faults().front().what();
  // The console belongs to the firmware as well, so even the error message has to be left out.
  EXPECT_EQ(fw.console_text(), "");
  // The stub stops before the paging switch, so the kernel is never entered with an incomplete
  // map.
  EXPECT_EQ(flow_doubles::find_call("switch_paging_depth"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Widths, BootFlowTest,
                         ::testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "w64" : "w32"; });

}  // namespace
