// Memory protection on the fake firmware in both widths (the attribute
// protocol, the DXE walk), the trampoline page, and the paging-depth switch in
// both directions over real memory.
#include "efi/memory_protection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/firmware_call.h"
#include "efi/stub_globals.h"
#include "efi/stub_options.h"
#include "fake_cpu.h"
#include "fake_firmware.h"
#include "paging/ident_map.h"
#include "paging/paging_trampoline.h"
#include "sev/sev.h"

namespace fake {
// Found by argument-dependent lookup from the assertions.
bool operator==(const firmware::protection_request& a, const firmware::protection_request& b) {
  // All four fields take part, so comparing whole vectors checks which service was called, with
  // what arguments and in what order.
  return a.function == b.function && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}
void PrintTo(const firmware::protection_request& r, std::ostream* os) {
  *os << r.function << std::hex << "(0x" << r.base << ", 0x" << r.length << ", 0x" << r.attributes << ")";
}
}  // namespace fake

namespace {

using namespace boot::efi;
using fake::firmware_width;
using request = fake::firmware::protection_request;

constexpr uint32_t la57 = 1u << 16;
const std::string set_attributes = "MemoryAttribute.SetMemoryAttributes";
const std::string clear_attributes = "MemoryAttribute.ClearMemoryAttributes";
const std::string get_descriptor = "Dxe.GetMemorySpaceDescriptor";
const std::string set_space = "Dxe.SetMemorySpaceAttributes";

// Leaf 7 is filled in whatever MAX_LEAF says. With a maximum of 6 and the bit set, code that read
// leaf 7 without first checking leaf 0 would wrongly find five-level paging.
void offer_la57(uint32_t max_leaf, bool has_la57) {
  fake::processor.cpuid[{0, 0}] = {max_leaf, 0, 0, 0};
  fake::processor.cpuid[{7, 0}] = {0, 0, has_la57 ? la57 : 0, 0};
}

// The stub keeps its state in globals that outlive a test, so the fixture and the rig below call
// this both before and after. A protocol address left over would point into a firmware that is
// gone.
void reset_stub_state() {
  memory_attribute_protocol = dxe_services_table = 0;
  trampoline_copy = 0;
  stub_no5lvl = 0;
  boot::sme_me_mask = 0;
  boot::physical_mask = (1ull << 52) - 1;
  fake::reset_processor();
  fake::reset_paging();
}

class protection : public testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override { reset_stub_state(); }
  void TearDown() override { reset_stub_state(); }
  efi_status unprotect(fake::firmware& fw, uint64_t start, uint64_t size) {
    efi_status status = 0;
    fw.run([&] { status = unprotect_exec_range(start, size); });
    return status;
  }
};

// Read-only is set before execute-never is cleared, so the range is not left writable and
// executable in between. It grows outwards to whole pages: 0x1001 + 0x1000 ends at 0x2001, which
// rounds up to 0x3000, giving length 0x2000. In the last case the end, 0x123457000, is already
// aligned.
TEST_P(protection, TheAttributeProtocolMakesWholePagesReadOnlyThenExecutable) {
  struct range_case {
    uint64_t start, size, base, length;
  };
  const range_case cases[] = {
      {0x1001, 0x1000, 0x1000, 0x2000},  // both ends widened
      {0x200000, 0x1400000, 0x200000, 0x1400000},
      {0x123456001, 0xfff, 0x123456000, 0x1000},  // above 4 GiB: two words each on 32-bit firmware
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.start);
    fake::firmware fw(GetParam());
    memory_attribute_protocol = fw.install_memory_attribute_protocol();
    // With both services on offer the protocol wins: a DXE call would be recorded too and break
    // the exact list below.
    dxe_services_table = fw.install_dxe_services({{0, 1ull << 40, 0, EFI_MEMORY_XP, 2}});  // not used
    EXPECT_EQ(unprotect(fw, c.start, c.size), EFI_SUCCESS);
    EXPECT_EQ(fw.protection_requests(), (std::vector<request>{{set_attributes, c.base, c.length, EFI_MEMORY_RO},
                                                              {clear_attributes, c.base, c.length, EFI_MEMORY_XP}}));
    if (!fw.wide()) {
      auto calls = fw.thunk_calls();
      ASSERT_EQ(calls.size(), 2u);
      uint32_t protocol = uint32_t(memory_attribute_protocol);
      // A 64-bit argument travels as a low word and then a high word, after the one-word protocol
      // pointer: base 0x123456000 becomes 0x23456000, 0x1. That puts the low word of the
      // attributes at index 5.
      EXPECT_EQ(calls[0].words, (std::vector<uint32_t>{protocol, uint32_t(c.base), uint32_t(c.base >> 32),
                                                       uint32_t(c.length), 0, uint32_t(EFI_MEMORY_RO), 0}));
      EXPECT_EQ(calls[1].words[5], uint32_t(EFI_MEMORY_XP));
    }
    EXPECT_EQ(fw.console_text(), "");
  }
}

// The first refusal ends the work. With the set refused nothing is recorded, which shows that the
// clear was not tried: execute-never is not lifted from memory that is still writable.
TEST_P(protection, AnAttributeRefusalWarnsAndFailsTheCaller) {
  struct refusal_case {
    memory_attribute_slot slot;
    const char* warning;
    size_t recorded;  // a refused call is not recorded
  };
  const refusal_case cases[] = {
      {memory_attribute_slot::set_memory_attributes, "WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", 0},
      {memory_attribute_slot::clear_memory_attributes, "WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", 1},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.warning);
    fake::firmware fw(GetParam());
    memory_attribute_protocol = fw.install_memory_attribute_protocol();
    fw.fail_call(c.slot, EFI_UNSUPPORTED);
    EXPECT_EQ(unprotect(fw, 0x1000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.protection_requests().size(), c.recorded);
    EXPECT_NE(fw.console_text().find(c.warning), std::string::npos) << fw.console_text();
  }
}

// [0x10800, 0x13800) widened to [0x10000, 0x14000): only protected system
// memory is made write-back, cut to the widened range.
const std::vector<fake::firmware::gcd_descriptor> gcd_space = {
    {0x0, 0x11000, 0, EFI_MEMORY_WB | EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory},
    {0x11000, 0x800, 0, EFI_MEMORY_XP, 1},                      // reserved: left alone
    {0x11800, 0x800, 0, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},  // not protected
    {0x12000, 0x10000, 0, EFI_MEMORY_RO, EfiGcdMemoryTypeMoreReliable},
};

// The walk looks up the unrounded start, then the end of each descriptor it gets: 0x10800,
// 0x11000, 0x11800, 0x12000. The first change is cut to [0x10000, 0x11000); the last descriptor
// reaches 0x22000 and is cut at 0x14000, leaving 0x2000 bytes. Setting write-back alone drops the
// protection bits.
TEST_P(protection, WithoutTheProtocolTheDxeWalkUnprotectsSystemMemory) {
  fake::firmware fw(GetParam());
  dxe_services_table = fw.install_dxe_services(gcd_space);
  EXPECT_EQ(unprotect(fw, 0x10800, 0x3000), EFI_SUCCESS);
  EXPECT_EQ(fw.protection_requests(),
            (std::vector<request>{{get_descriptor, 0x10800, 0, 0}, {set_space, 0x10000, 0x1000, EFI_MEMORY_WB},
                                  {get_descriptor, 0x11000, 0, 0}, {get_descriptor, 0x11800, 0, 0},
                                  {get_descriptor, 0x12000, 0, 0}, {set_space, 0x12000, 0x2000, EFI_MEMORY_WB}}));
  EXPECT_EQ(fw.console_text(), "");
}

// Unlike a refusal by the attribute protocol, a DXE failure still returns success, so the caller
// carries on.
TEST_P(protection, DxeRefusalsOnlyWarnAndEndTheWalk) {
  {
    fake::firmware fw(GetParam());
    dxe_services_table = fw.install_dxe_services(gcd_space);
    fw.fail_call(dxe_service::set_memory_space_attributes, EFI_UNSUPPORTED);
    EXPECT_EQ(unprotect(fw, 0x10800, 0x3000), EFI_SUCCESS);
    // The first descriptor (its refused change is not recorded), and no further walk.
    EXPECT_EQ(fw.protection_requests(), (std::vector<request>{{get_descriptor, 0x10800, 0, 0}}));
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Unable to unprotect memory range [00010000,00011000]: 8000000000000003\r\n");
  }
  {
    // A hole in the memory space: the walk stops silently there.
    fake::firmware fw(GetParam());
    // Only [0x0, 0x11000) is described. Its look-up and change succeed and the look-up at 0x11000
    // finds nothing, which makes three requests; a look-up that finds no descriptor is still
    // recorded.
    dxe_services_table = fw.install_dxe_services({gcd_space[0]});
    EXPECT_EQ(unprotect(fw, 0x10800, 0x3000), EFI_SUCCESS);
    EXPECT_EQ(fw.protection_requests().size(), 3u);
    EXPECT_EQ(fw.protection_requests().back(), (request{get_descriptor, 0x11000, 0, 0}));
    EXPECT_EQ(fw.console_text(), "");
  }
}

TEST_P(protection, WithNeitherServiceNothingIsCalled) {
  fake::firmware fw(GetParam());
  EXPECT_EQ(unprotect(fw, 0x1001, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(fw.total_calls(), 0);
}

TEST_P(protection, TheTrampolinePageIsTheCodeThenNopsPatchedAndExecutable) {
  fake::firmware fw(GetParam());
  // The pages must outlive the set-up, because switch_paging_depth runs the code in them later, so
  // they are still allocated when the fake goes away.
  fw.allow_leaks();
  memory_attribute_protocol = fw.install_memory_attribute_protocol();
  offer_la57(7, true);
  // A refusal to make the page executable does not fail the set-up.
  fw.fail_call(memory_attribute_slot::clear_memory_attributes, EFI_UNSUPPORTED);
  efi_status status = 1;
  fw.run([&] { status = efi_setup_5level_paging(); });
  EXPECT_EQ(status, EFI_SUCCESS);
  if (!fw.wide()) {
    // 32-bit firmware keeps the 4-level tables of the mixed-mode start.
    EXPECT_EQ(trampoline_copy, 0u);
    EXPECT_TRUE(fw.page_requests().empty());
    return;
  }
  ASSERT_NE(trampoline_copy, 0u);
  auto pages = fw.page_requests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].allocate_type, uint32_t(AllocateMaxAddress));
  // The first page takes the code, the second is room for a top-level table. The paging depth can
  // only be changed with paging off, outside 64-bit mode, so both must lie within reach of 32-bit
  // addresses.
  EXPECT_EQ(pages[0].pages, 2u);
  EXPECT_EQ(pages[0].address_in, 0xffffffffu);
  EXPECT_LT(trampoline_copy, 1ull << 32);

  const auto* page = reinterpret_cast<const uint8_t*>(trampoline_copy);
  const uint8_t* t = boot::paging_switch_trampoline;
  // The code is 0x66 bytes long and is copied as it stands except for the four bytes at 0x60, an
  // absolute jump target that depends on where the page landed: for a copy at 0x7f000 it is
  // 0x7f01d.
  EXPECT_EQ(0, memcmp(page, t, 0x60));
  uint32_t jump;
  memcpy(&jump, page + 0x60, 4);
  EXPECT_EQ(jump, uint32_t(trampoline_copy) + 0x1d);
  EXPECT_EQ(0, memcmp(page + 0x64, t + 0x64, 2));
  EXPECT_TRUE(std::all_of(page + 0x66, page + 0x1000, [](uint8_t b) { return b == 0x90; }));
  // Only the first page is made read-only, since the second must stay writable for the table. The
  // refused clear is absent from the record.
  EXPECT_EQ(fw.protection_requests(), (std::vector<request>{{set_attributes, trampoline_copy, 0x1000, EFI_MEMORY_RO}}));
}

TEST_P(protection, NoTrampolineWithoutLa57OrWhenThePagesAreRefused) {
  struct setup_case {
    const char* name;
    uint32_t max_leaf;
    bool has_la57;
    bool refuse_pages;
    efi_status status;
  };
  const setup_case cases[] = {
      {"leaf 7 absent", 6, true, false, EFI_SUCCESS},
      {"no LA57", 0x20, false, false, EFI_SUCCESS},
      {"pages refused", 7, true, true, EFI_OUT_OF_RESOURCES},
  };
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware fw(GetParam());
    stub_no5lvl = 1;  // changes nothing here
    offer_la57(c.max_leaf, c.has_la57);
    if (c.refuse_pages) fw.fail_call(boot_service::allocate_pages, EFI_OUT_OF_RESOURCES);
    efi_status status = 1;
    fw.run([&] { status = efi_setup_5level_paging(); });
    EXPECT_EQ(status, fw.wide() ? c.status : EFI_SUCCESS);
    EXPECT_EQ(trampoline_copy, 0u);
    // A refused page request is recorded, unlike a refused protection request.
    EXPECT_EQ(fw.page_requests().size(), fw.wide() && c.refuse_pages ? 1u : 0u);
  }
}

TEST_P(protection, ImageSectionsCodeReadOnlyAndExecutableDataNonExecutable) {
  const std::string get_attributes = "MemoryAttribute.GetMemoryAttributes";
  constexpr uint64_t base = 0x400000, size = 0x30000, code = 0x10000;
  const request get{get_attributes, base, size, 0}, code_ro{set_attributes, base, code, EFI_MEMORY_RO};
  const request code_x{clear_attributes, base, code, EFI_MEMORY_XP};
  const request data_xp{set_attributes, base + code, size - code, EFI_MEMORY_XP};
  // The reported attributes choose the third call. If the image is execute-never, the code has to
  // be made executable; if not, the data has to be made execute-never instead. Making the code
  // read-only comes before either, and a refusal ends the sequence.
  struct image_case {
    uint64_t reported;
    int refused;  // -1: none; else the index of the refused call in `calls`
    std::vector<request> calls;
    const char* warning;
  };
  const image_case cases[] = {
      {EFI_MEMORY_XP, -1, {get, code_ro, code_x}, ""},
      {EFI_MEMORY_WB, -1, {get, code_ro, data_xp}, ""},
      {EFI_MEMORY_XP, 0, {get}, "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003"},
      {EFI_MEMORY_XP, 1, {get, code_ro}, "WARNING: Failed to remap code region read-only"},
      {EFI_MEMORY_XP, 2, {get, code_ro, code_x}, "WARNING: Failed to remap code region executable"},
      {0, 2, {get, code_ro, data_xp}, "WARNING: Failed to remap data region non-executable"},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.warning);
    fake::firmware fw(GetParam());
    fw.install_memory_attribute_protocol(c.reported);
    if (c.refused == 0) fw.fail_call(memory_attribute_slot::get_memory_attributes, EFI_UNSUPPORTED);
    if (c.refused == 1) fw.fail_call(memory_attribute_slot::set_memory_attributes, EFI_UNSUPPORTED);
    if (c.refused == 2 && c.calls[2].function == clear_attributes)
      fw.fail_call(memory_attribute_slot::clear_memory_attributes, EFI_UNSUPPORTED);
    // The data request is the second SetMemoryAttributes call, so the last argument lets the
    // read-only request through before the refusal.
    if (c.refused == 2 && c.calls[2].function == set_attributes)
      fw.fail_call(memory_attribute_slot::set_memory_attributes, EFI_UNSUPPORTED, 1);
    fw.run([&] { protect_image_sections(base, size, code); });
    if (!fw.wide()) {
      EXPECT_EQ(fw.total_calls(), 0);  // 64-bit firmware only
      continue;
    }
    std::vector<request> recorded = c.calls;
    if (c.refused >= 0) recorded.pop_back();  // a refused call is not recorded
    EXPECT_EQ(fw.protection_requests(), recorded);
    // An empty expected warning is found in any text, so the cases without a refusal need the
    // exact check that follows.
    EXPECT_NE(fw.console_text().find(c.warning), std::string::npos) << fw.console_text();
    if (c.refused < 0) {
      EXPECT_EQ(fw.console_text(), "");
    }
  }
  fake::firmware fw(GetParam());
  fw.run([&] { protect_image_sections(base, size, code); });  // no protocol: nothing but the look-up
  EXPECT_EQ(fw.total_calls(), fw.wide() ? 1 : 0);
  EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(widths, protection, testing::Values(firmware_width::native64, firmware_width::thunk32));

// --- The switch after the exit, over real memory ---

constexpr uint64_t encryption_bit = 1ull << 47;

// Supplies a prepared trampoline without any firmware: a code page and the table page after it.
// The 0xcc fill tells a table page that was never written from one that was cleared.
struct switch_rig {
  void* pages;
  switch_rig() {
    reset_stub_state();
    pages = aligned_alloc(4096, 0x2000);
    memset(pages, 0xcc, 0x2000);
    trampoline_copy = reinterpret_cast<uint64_t>(pages);
    boot::sme_me_mask = encryption_bit;
  }
  ~switch_rig() {
    // Frees through the saved pointer because a test may have zeroed trampoline_copy.
    free(pages);
    reset_stub_state();
  }
  uint64_t second_page() const { return trampoline_copy + 0x1000; }
  const uint64_t* second_table() const { return reinterpret_cast<const uint64_t*>(second_page()); }
  // TOP is the table the trampoline is to load. The limit is the last byte of three 8-byte
  // entries, 3 * 8 - 1 = 0x17, and selector 0x10 is entry 2, the 64-bit code segment.
  void expect_ran_with(uint64_t top) const {
    ASSERT_EQ(fake::paging.gdt_loads.size(), 1u);
    EXPECT_EQ(fake::paging.gdt_loads[0].base, reinterpret_cast<uint64_t>(stub_gdt));
    EXPECT_EQ(fake::paging.gdt_loads[0].limit, 0x17);
    EXPECT_EQ(fake::paging.gdt_loads[0].code_selector, 0x10);
    ASSERT_EQ(fake::paging.trampoline_runs.size(), 1u);
    EXPECT_EQ(fake::paging.trampoline_runs[0].code, trampoline_copy);
    EXPECT_EQ(fake::paging.trampoline_runs[0].top_table, top);
  }
};

// Both segments have base 0 and span 4 GiB. They differ in one digit: c marks 32-bit code, a marks
// 64-bit code. Entry 0 is the null descriptor.
TEST(PagingDepthSwitch, TheDescriptorTableHoldsFlatCodeSegments) {
  EXPECT_EQ(stub_gdt[0], 0u);
  EXPECT_EQ(stub_gdt[1], 0x00cf9b000000ffffu);
  EXPECT_EQ(stub_gdt[2], 0x00af9b000000ffffu);
}

// In the first two cases the current depth is already the wanted one. In the last two it is not,
// but without a trampoline page there is nothing to run, so even the descriptor table is left
// alone.
TEST(PagingDepthSwitch, OnlyTheOtherDepthWithATrampolineSwitches) {
  struct stay_case {
    bool at_five, no5lvl, prepared;
  };
  for (const stay_case& c : {stay_case{false, true, true}, stay_case{true, false, true},
                             stay_case{false, false, false}, stay_case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.at_five << c.no5lvl << c.prepared);
    switch_rig rig;
    fake::processor.five_level_paging = c.at_five;
    stub_no5lvl = c.no5lvl;
    if (!c.prepared) trampoline_copy = 0;
    switch_paging_depth();
    EXPECT_TRUE(fake::paging.trampoline_runs.empty());
    EXPECT_TRUE(fake::paging.gdt_loads.empty());
  }
}

// CR3 holds flag bits and the encryption bit beside the address, and both must go before the
// address is used. Entry 0 becomes the bare PML4 address with flags 0x67: present, writable, user,
// accessed and dirty. The other 511 entries must be cleared of the 0xcc fill, or they would be
// read as mappings.
TEST(PagingDepthSwitch, UpToFiveLevelsANewPml5NamesTheOldTable) {
  switch_rig rig;
  alignas(4096) static uint64_t pml4[512];
  fake::paging.cr3 = reinterpret_cast<uint64_t>(pml4) | encryption_bit | 0x18;
  switch_paging_depth();
  rig.expect_ran_with(rig.second_page());
  EXPECT_EQ(rig.second_table()[0], reinterpret_cast<uint64_t>(pml4) | 0x67);
  EXPECT_TRUE(std::all_of(rig.second_table() + 1, rig.second_table() + 512, [](uint64_t e) { return e == 0; }));
  EXPECT_TRUE(fake::processor.five_level_paging);
}

// The PML5's entry carries the encryption bit, as on an encrypted guest; it is
// no part of the address of the PML4.
TEST(PagingDepthSwitch, DownToFourLevelsThePml4BelowFourGibIsUsedInPlace) {
  switch_rig rig;
  stub_no5lvl = 1;
  fake::processor.five_level_paging = true;
  alignas(4096) static uint64_t pml5[512], pml4[512];  // below 4 GiB: the test is linked without PIE
  ASSERT_LT(reinterpret_cast<uint64_t>(pml4), 1ull << 32);
  pml5[0] = reinterpret_cast<uint64_t>(pml4) | encryption_bit | 0x67;
  fake::paging.cr3 = reinterpret_cast<uint64_t>(pml5) | encryption_bit;
  switch_paging_depth();
  rig.expect_ran_with(reinterpret_cast<uint64_t>(pml4));
  EXPECT_EQ(rig.second_table()[0], 0xccccccccccccccccu);  // untouched
  EXPECT_FALSE(fake::processor.five_level_paging);
}

TEST(PagingDepthSwitch, DownToFourLevelsAPml4AboveFourGibIsCopiedBelow) {
  switch_rig rig;
  stub_no5lvl = 1;
  fake::processor.five_level_paging = true;
  void* high = mmap(reinterpret_cast<void*>(0x7e0000000000ull), 0x1000, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  ASSERT_GE(reinterpret_cast<uint64_t>(high), 1ull << 32);
  auto* pml4 = static_cast<uint64_t*>(high);
  // Every entry differs, 0x83 then 0x40000083 and so on, so a copy that is short or out of order
  // fails the comparison.
  for (unsigned i = 0; i < 512; ++i) pml4[i] = 0x40000000ull * i | 0x83;
  alignas(4096) static uint64_t pml5[512];
  pml5[0] = reinterpret_cast<uint64_t>(pml4) | encryption_bit | 0x67;
  fake::paging.cr3 = reinterpret_cast<uint64_t>(pml5);
  switch_paging_depth();
  // The upper half of the PML4's address could not be loaded in 32-bit mode, so its copy in the
  // second trampoline page becomes the top table.
  rig.expect_ran_with(rig.second_page());
  EXPECT_EQ(0, memcmp(rig.second_table(), pml4, 0x1000));
  EXPECT_FALSE(fake::processor.five_level_paging);
  munmap(high, 0x1000);
}

}  // namespace
