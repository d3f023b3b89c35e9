// Pages and map snapshots from the firmware and the exit from boot services,
// against the fake firmware in both widths.
#include "efi/firmware_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/pci_dma.h"
#include "efi/stub_options.h"
#include "fake_firmware.h"
#include "memory_descriptors.h"

namespace {

// quiesce_pci_dma takes no arguments, so the firmware whose calls it counts is reached through
// this pointer. The fixture keeps it on the live firmware and clears it in TearDown.
fake::firmware* current_firmware = nullptr;
// Firmware calls made before quiesce_pci_dma ran (-1: it never ran).
int calls_before_quiesce = -1;
int quiesce_count = 0;

}  // namespace

namespace boot::efi {
// This definition is linked in for the routine that leave_boot_services calls. It touches no
// hardware and only notes how often it ran and how many firmware calls came before it.
void quiesce_pci_dma() {
  ++quiesce_count;
  calls_before_quiesce = current_firmware->total_calls();
}
}  // namespace boot::efi

namespace {

using namespace boot::efi;
using fake::firmware_width;
using bs = boot_service;
using namespace memory_descriptors;

// An optional keeps a missing entry apart from any table address. Comparing bytes is enough
// because a GUID has no padding.
std::optional<uint64_t> configuration_table(const fake::firmware& fw, const boot::efi_guid& guid) {
  for (const auto& entry : fw.configuration_tables())
    if (std::memcmp(&entry.guid, &guid, sizeof guid) == 0) return entry.table;
  return std::nullopt;
}

class firmware_memory : public testing::TestWithParam<firmware_width> {
 protected:
  // The stub's options and the counters are globals that outlive a test, so they are set back
  // before the firmware is made.
  void SetUp() override {
    stub_disable_pci_dma = 0;
    stub_nosoftreserve = 0;
    quiesce_count = 0;
    calls_before_quiesce = -1;
    fresh();
  }
  void TearDown() override {
    stub_disable_pci_dma = 0;
    stub_nosoftreserve = 0;
    current_firmware = nullptr;
  }
  bool wide() const { return GetParam() == firmware_width::native64; }
  fake::firmware& fw() { return *firmware_; }
  // A new firmware in place of the old one (only one exists at a time).
  fake::firmware& fresh() {
    // The old firmware is destroyed first, which restores the stub's globals and reports its leaks
    // before the new one takes over. References to the old firmware are invalid afterwards.
    firmware_.reset();
    firmware_.emplace(GetParam());
    // The pointer has to follow each replacement, or quiesce_pci_dma would count the calls of a
    // destroyed firmware.
    current_firmware = &*firmware_;
    return *firmware_;
  }

 private:
  std::optional<fake::firmware> firmware_;
};

INSTANTIATE_TEST_SUITE_P(widths, firmware_memory, testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

// --- alloc_pages_under and release_pages ---

TEST_P(firmware_memory, ceiling_is_lowered_to_the_last_byte_of_a_page_and_capped_on_32bit) {
  // The ceiling is the last byte that may be used. For 0x80000000 the page starting there would
  // end too high, so 0x7fffffff is passed on; for 0x7ffff800 the page around it is given up and
  // 0x7fffefff is passed. 32-bit firmware never gets more than 0xffffffff.
  struct row {
    uint64_t ceiling;
    uint64_t given64, given32;
  } rows[] = {
      {~0ull, ~0ull, 0xffffffffu},
      {0x123456fffull, 0x123456fffull, 0xffffffffu},
      {0x100000000ull, 0xffffffffull, 0xffffffffu},
      {0x7fffffff, 0x7fffffff, 0x7fffffff},  // already the last byte of a page
      {0x80000000, 0x7fffffff, 0x7fffffff},
      {0x7ffff800, 0x7fffefff, 0x7fffefff},
      {0x1fff, 0x1fff, 0x1fff},
      {0xfff, 0xfff, 0xfff},  // the first page
  };
  for (const row& r : rows) {
    fw().run([&] {
      uint64_t address = 0;
      efi_status status = alloc_pages_under(page, &address, r.ceiling);
      // The fake records a request even when it refuses it, so the ceiling can be checked before
      // the status is looked at.
      ASSERT_FALSE(fw().page_requests().empty());
      EXPECT_EQ(fw().page_requests().back().address_in, wide() ? r.given64 : r.given32) << std::hex << r.ceiling;
      EXPECT_EQ(fw().page_requests().back().allocate_type, uint32_t(AllocateMaxAddress));
      EXPECT_EQ(fw().page_requests().back().memory_type, uint32_t(EfiLoaderData));
      if (status != EFI_SUCCESS) return;  // the fake has no memory that low
      EXPECT_LE(address + page - 1, r.ceiling);
      release_pages(page, address);
    });
  }
}

TEST_P(firmware_memory, ceiling_below_the_first_page_asks_nothing_of_the_firmware) {
  // The first page ends at 0xfff, so 0xffe is the highest ceiling under which no page fits.
  // Rounding it down would go below zero, which is why it must be turned away before any request
  // is made.
  for (uint64_t ceiling : {0ull, 1ull, 0xffeull}) {
    fw().run([&] {
      uint64_t address = 0x5a5a;
      EXPECT_EQ(alloc_pages_under(page, &address, ceiling), EFI_OUT_OF_RESOURCES) << ceiling;
      EXPECT_EQ(address, 0x5a5au);
    });
  }
  EXPECT_EQ(fw().call_count(bs::allocate_pages), 0);
}

TEST_P(firmware_memory, size_rounds_up_to_pages_and_address_is_written_on_success_only) {
  fw().run([&] {
    // The rows lie on both sides of a page boundary: 4096 bytes take one page and 4097 take two.
    // release_pages gets the same byte size and has to round it in the same way.
    struct row {
      uint64_t size, pages;
    } rows[] = {{1, 1}, {page, 1}, {page + 1, 2}, {5 * page - 1, 5}};
    for (const row& r : rows) {
      uint64_t address = 0;
      ASSERT_EQ(alloc_pages_under(r.size, &address, ~0ull), EFI_SUCCESS);
      EXPECT_EQ(fw().page_requests().back().pages, r.pages) << r.size;
      release_pages(r.size, address);  // the fake fails the test unless exactly those pages go back
    }
    EXPECT_EQ(fw().live_page_allocations(), 0u);

    fw().fail_call(bs::allocate_pages, EFI_OUT_OF_RESOURCES);
    uint64_t address = 0x5a5a;
    EXPECT_EQ(alloc_pages_under(page, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x5a5au);
  });
}

TEST_P(firmware_memory, release_of_nothing_calls_nothing) {
  // A size of zero is zero pages, so the address is not used at all, even though nothing was
  // allocated there.
  fw().run([&] { release_pages(0, 0x100000); });
  EXPECT_EQ(fw().total_calls(), 0);
}

TEST_P(firmware_memory, release_passes_no_high_word_to_32bit_firmware) {
  if (wide()) GTEST_SKIP() << "64-bit firmware takes the whole address";
  uint64_t address = 0;
  fw().run([&] {
    ASSERT_EQ(alloc_pages_under(page, &address, ~0ull), EFI_SUCCESS);
    // A size of 1 rounds up to the whole page. The bits added above 4 GiB must not reach the
    // firmware, whose pages all lie below that, so the second word is expected to be 0.
    release_pages(1, address | 0xdead00000000ull);
  });
  EXPECT_EQ(fw().live_page_allocations(), 0u);
  auto calls = fw().thunk_calls();
  ASSERT_EQ(calls.back().function, "FreePages");
  EXPECT_EQ(calls.back().words, (std::vector<uint32_t>{uint32_t(address), 0, 1}));
}

// --- snapshot_memory_map ---

TEST_P(firmware_memory, published_snapshot_is_installed_before_the_map_is_read) {
  for (bool publish : {false, true}) {
    fw().run([&] {
      boot_memory_map* map = nullptr;
      ASSERT_EQ(snapshot_memory_map(&map, publish), EFI_SUCCESS);
      uint64_t buffer = reinterpret_cast<uint64_t>(map);
      // The table entry points at the snapshot itself, header included, and not at the descriptors
      // behind it.
      EXPECT_EQ(configuration_table(fw(), STUB_MEMMAP_TABLE_GUID), publish ? std::optional(buffer) : std::nullopt);
      // Installing the table changes the map: only a map read afterwards has the current key.
      EXPECT_EQ(map->map_key, fw().map_key());
      EXPECT_EQ(map->desc_size, 48u);
      EXPECT_EQ(map->desc_version, 1u);
      EXPECT_EQ(map->map_size, fw().memory_map().size() * 48);
      // buffer_size counts the room for descriptors only. The pool request is larger by the header
      // that sits in front of them.
      EXPECT_EQ(map->buffer_size, fw().pool_requests().back().size - sizeof(boot_memory_map));
      EXPECT_EQ(fw().pool_requests().back().memory_type, uint32_t(publish ? EfiACPIReclaimMemory : EfiLoaderData));
      // The map the stub holds shows its own block with that type.
      bool found = false;
      for (uint64_t at = 0; at < map->map_size; at += map->desc_size) {
        auto* d = reinterpret_cast<const efi_memory_descriptor*>(map->descriptors() + at);
        if (d->physical_start <= buffer && buffer < d->physical_start + d->page_count * page)
          found = d->type == (publish ? EfiACPIReclaimMemory : EfiLoaderData);
      }
      EXPECT_TRUE(found);
      if (publish) {
        // The entry goes before the block does, or the configuration table would point at freed
        // memory.
        EXPECT_EQ(efi_install_configuration_table(STUB_MEMMAP_TABLE_GUID, 0), EFI_SUCCESS);
      }
      EXPECT_EQ(efi_free_pool(buffer), EFI_SUCCESS);
    });
  }
}

TEST_P(firmware_memory, capacity_is_the_sized_map_and_32_descriptors_more) {
  fw().set_memory_map(separate_descriptors(10));
  // 56 bytes is neither the fake's usual 48 nor the size of the structure, so a capacity worked
  // out with a fixed size would show.
  fw().set_descriptor_size(56);
  fw().run([&] {
    boot_memory_map* map = nullptr;
    ASSERT_EQ(snapshot_memory_map(&map, false), EFI_SUCCESS);
    // The sizing call reports 10 descriptors, so the room is 42 * 56 = 2352 bytes, and the request
    // is 2392 with the 40-byte header.
    EXPECT_EQ(map->buffer_size, (10 + 32) * 56u);
    EXPECT_EQ(fw().pool_requests().back().size, 40 + (10 + 32) * 56u);
    EXPECT_EQ(map->map_size, 10 * 56u);
    EXPECT_EQ(map->desc_size, 56u);
    efi_free_pool(reinterpret_cast<uint64_t>(map));
  });
}

TEST_P(firmware_memory, growth_beyond_the_spare_room_fails_without_a_second_attempt) {
  // The spare room is 32 descriptors, so growth by 32 just fits and growth by 33 fails. Both are
  // run with and without publishing, since a published table has to be removed again on failure.
  struct row {
    uint32_t growth;
    bool publish;
    efi_status expected;
  } rows[] = {{32, false, EFI_SUCCESS}, {32, true, EFI_SUCCESS}, {33, false, EFI_BUFFER_TOO_SMALL},
              {33, true, EFI_BUFFER_TOO_SMALL}};
  for (const row& r : rows) {
    // The call counts checked at the end of each round are totals of one firmware, so each row
    // starts with a new one.
    fresh();
    fw().set_memory_map(separate_descriptors(20));
    fw().grow_memory_map_after(bs::get_memory_map, r.growth);  // between sizing and reading
    fw().run([&] {
      boot_memory_map* map = nullptr;
      ASSERT_EQ(snapshot_memory_map(&map, r.publish), r.expected) << r.growth << " " << r.publish;
      if (r.expected == EFI_SUCCESS) {
        EXPECT_EQ(map->map_size, (20 + r.growth) * 48u);
        if (r.publish) efi_install_configuration_table(STUB_MEMMAP_TABLE_GUID, 0);
        efi_free_pool(reinterpret_cast<uint64_t>(map));
      }
    });
    // One call sizes the map and one reads it. A third would mean that the failed read was tried
    // again.
    EXPECT_EQ(fw().call_count(bs::get_memory_map), 2);
    EXPECT_EQ(fw().call_count(bs::allocate_pool), 1);
    EXPECT_EQ(fw().live_pool_blocks(), 0u);
    // A failed read removes the table it published.
    EXPECT_EQ(fw().call_count(bs::install_configuration_table), r.publish ? 2 : 0);
    EXPECT_FALSE(configuration_table(fw(), STUB_MEMMAP_TABLE_GUID));
  }
}

TEST_P(firmware_memory, sizing_call_that_does_not_ask_for_a_buffer_is_a_load_error) {
  // The sizing call passes no buffer, so EFI_BUFFER_TOO_SMALL is the one useful answer. Even
  // success is an error here, because it gives no size to allocate by.
  for (efi_status answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}) {
    fw().fail_call(bs::get_memory_map, answer);
    fw().run([&] {
      boot_memory_map* map = nullptr;
      EXPECT_EQ(snapshot_memory_map(&map, true), EFI_LOAD_ERROR);
      EXPECT_EQ(map, nullptr);
    });
  }
  EXPECT_EQ(fw().call_count(bs::allocate_pool), 0);
}

TEST_P(firmware_memory, failed_publication_releases_the_buffer_and_removes_nothing) {
  fw().fail_call(bs::install_configuration_table, EFI_OUT_OF_RESOURCES);
  fw().run([&] {
    boot_memory_map* map = nullptr;
    EXPECT_EQ(snapshot_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
  });
  // A second call would be the removal of a table that was never installed.
  EXPECT_EQ(fw().call_count(bs::install_configuration_table), 1);
  EXPECT_EQ(fw().call_count(bs::get_memory_map), 1);  // the sizing call only
  EXPECT_EQ(fw().live_pool_blocks(), 0u);
}

TEST_P(firmware_memory, failed_allocation_of_the_snapshot_is_returned) {
  fw().fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES);
  fw().run([&] {
    boot_memory_map* map = nullptr;
    EXPECT_EQ(snapshot_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
  });
  // Publishing comes after the allocation, so a failed allocation must end the snapshot before the
  // configuration table is touched.
  EXPECT_EQ(fw().call_count(bs::install_configuration_table), 0);
}

// --- alloc_pages_lowest ---

TEST_P(firmware_memory, lowest_place_skips_ineligible_memory_and_honours_minimum_and_alignment) {
  // Scripted over the fake's real free memory, so the firmware can hand out what the map offers.
  uint64_t base = (fw().memory_map().front().physical_start + 0x1fffff) & ~0x1fffffull;
  // The base is rounded up to 2 MiB, so an offset is aligned just as its address is, for the
  // alignments used below. The first range is hot-pluggable and is passed over in every row; the
  // last one runs from offset 0x100000 to 0x140000.
  std::vector<efi_memory_descriptor> map = {
      descriptor(EfiConventionalMemory, base, 16, EFI_MEMORY_HOT_PLUGGABLE),
      descriptor(EfiConventionalMemory, base + 0x10000, 16, EFI_MEMORY_SP),
      descriptor(EfiLoaderData, base + 0x20000, 16),
      descriptor(EfiConventionalMemory, base + 0x30000, 2),  // too small for 3 pages
      descriptor(EfiConventionalMemory, base + 0x100000, 64),
  };
  fw().set_memory_map(map);
  // Three pages are asked for. From 0x13d000 they end exactly at 0x140000, while from 0x13e000
  // they would end at 0x141000. A minimum of 0x100001 rounds up to 0x110000 with an alignment of
  // 0x10000, to 0x101000 with page alignment, and to 0x200000, past the end, with 0x100000.
  struct row {
    uint64_t minimum, alignment;
    bool nosoftreserve, refuse_first;
    std::optional<uint64_t> offset;  // from BASE; none: EFI_NOT_FOUND
  } rows[] = {
      {0, 0, false, false, 0x100000},
      {0, 0, true, false, 0x10000},           // soft-reserved memory is ordinary memory then
      {0, 0, true, true, 0x100000},           // a refused place moves the walk on
      {base + 0x100001, 0x10000, false, false, 0x110000},
      {base + 0x100001, 0, false, false, 0x101000},
      {base + 0x13d000, 0, false, false, 0x13d000},  // exactly fits
      {base + 0x13e000, 0, false, false, std::nullopt},
      {base + 0x100001, 0x100000, false, false, std::nullopt},  // the aligned start lies past the end
      {~0ull - 0x1000, 0x10000, false, false, std::nullopt},    // the rounding must not wrap
  };
  for (const row& r : rows) {
    stub_nosoftreserve = r.nosoftreserve;
    // The refusal hits the first place tried, the soft-reserved range at 0x10000. The next range
    // that is large enough starts at 0x100000.
    if (r.refuse_first) fw().fail_call(bs::allocate_pages, EFI_NOT_FOUND);
    // The firmware is shared by all the rows and its request list keeps growing, so the count is
    // taken anew for each row.
    size_t requests_before = fw().page_requests().size();
    fw().run([&] {
      uint64_t address = 0x5a5a;
      // 3 * 4096 - 100 bytes is 12188, which is not a whole number of pages and has to be rounded
      // up to 3.
      efi_status status = alloc_pages_lowest(3 * page - 100, r.alignment, &address, r.minimum);
      SCOPED_TRACE(testing::Message() << std::hex << "minimum " << r.minimum << " alignment " << r.alignment);
      if (!r.offset) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(address, 0x5a5au);
        EXPECT_EQ(fw().page_requests().size(), requests_before);  // no place was even tried
        return;
      }
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, base + *r.offset);
      EXPECT_EQ(fw().page_requests().back().allocate_type, uint32_t(AllocateAddress));
      EXPECT_EQ(fw().page_requests().back().pages, 3u);
      release_pages(3 * page, address);
    });
    EXPECT_EQ(fw().live_pool_blocks(), 0u);  // the snapshot goes back in every case
  }
}

// --- leave_boot_services ---

struct callback_log {
  std::vector<boot_memory_map*> maps;
  // The key is copied at each callback because a retry reads the new map into the same buffer.
  // Through the saved pointers alone both entries would show the last key.
  std::vector<uint64_t> keys;
  efi_status answer = EFI_SUCCESS;
};

efi_status record_callback(boot_memory_map* map, void* context) {
  auto* log = static_cast<callback_log*>(context);
  log->maps.push_back(map);
  log->keys.push_back(map->map_key);
  // The answer decides whether the exit goes on: anything but success has to stop it before
  // ExitBootServices is called.
  return log->answer;
}

TEST_P(firmware_memory, exit_uses_the_key_of_the_published_snapshot) {
  callback_log log;
  fw().run([&] { ASSERT_EQ(leave_boot_services(fw().image_handle(), &log, record_callback), EFI_SUCCESS); });
  EXPECT_TRUE(fw().boot_services_exited());
  ASSERT_EQ(log.maps.size(), 1u);
  // The map given to the callback is the published block itself, so whoever finds the table later
  // sees the same data.
  EXPECT_EQ(configuration_table(fw(), STUB_MEMMAP_TABLE_GUID), reinterpret_cast<uint64_t>(log.maps[0]));
  // The option is off in this test, so the DMA step must be skipped altogether.
  EXPECT_EQ(quiesce_count, 0);
}

TEST_P(firmware_memory, stale_key_is_retried_once_in_the_same_buffer) {
  callback_log log;
  // One refusal together with a changed map is what a stale key looks like. The three added
  // descriptors fit in the spare room of the first buffer, so the retry needs no new allocation.
  fw().refuse_exit_boot_services(1);
  fw().grow_memory_map_after(bs::exit_boot_services, 3);  // the refusal: the firmware changed its map
  fw().run([&] { ASSERT_EQ(leave_boot_services(fw().image_handle(), &log, record_callback), EFI_SUCCESS); });
  ASSERT_EQ(log.maps.size(), 2u);
  EXPECT_EQ(log.maps[0], log.maps[1]);
  EXPECT_NE(log.keys[0], log.keys[1]);
  // The second callback has to see the map as read again, with the three new descriptors in it.
  EXPECT_EQ(log.maps[1]->map_size, fw().memory_map().size() * 48);
  EXPECT_EQ(fw().call_count(bs::allocate_pool), 1);
  EXPECT_EQ(fw().call_count(bs::exit_boot_services), 2);
}

TEST_P(firmware_memory, exit_failures_end_the_step_with_their_status) {
  // The last two numbers are how often the callback and ExitBootServices run. Only
  // EFI_INVALID_PARAMETER leads to a retry, and only once, so endless refusals give 2 and 2 while
  // any other refusal gives 1 and 1.
  struct row {
    const char* what;
    std::function<void(fake::firmware&, callback_log&)> script;
    efi_status expected;
    int callbacks, exits;
  } rows[] = {
      {"callback fails", [](auto&, auto& log) { log.answer = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED, 1, 0},
      {"other refusal, no retry", [](auto& f, auto&) { f.fail_call(bs::exit_boot_services, EFI_LOAD_ERROR); },
       EFI_LOAD_ERROR, 1, 1},
      {"two refusals", [](auto& f, auto&) { f.refuse_exit_boot_services(-1); }, EFI_INVALID_PARAMETER, 2, 2},
      {"the map cannot be read again",
       [](auto& f, auto&) {
         f.refuse_exit_boot_services(1);
         // Two calls are let through, the sizing call and the first read. The third is the read
         // after the refusal, so the retry stops before the callback runs again.
         f.fail_call(bs::get_memory_map, EFI_BUFFER_TOO_SMALL, 2);
       },
       EFI_BUFFER_TOO_SMALL, 1, 1},
      {"snapshot fails", [](auto& f, auto&) { f.fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A script may leave behind refusals that were not used up, so each row gets a new firmware.
    fresh();
    fw().allow_leaks();  // the published snapshot stays with the firmware
    callback_log log;
    r.script(fw(), log);
    fw().run([&] { EXPECT_EQ(leave_boot_services(fw().image_handle(), &log, record_callback), r.expected); });
    EXPECT_EQ(int(log.maps.size()), r.callbacks);
    EXPECT_EQ(fw().call_count(bs::exit_boot_services), r.exits);
    EXPECT_FALSE(fw().boot_services_exited());
  }
}

TEST_P(firmware_memory, dma_is_stopped_first_and_once_when_asked) {
  stub_disable_pci_dma = 1;
  // The refusal forces a second round, which shows that the DMA step is outside the part that is
  // repeated.
  fw().refuse_exit_boot_services(1);
  callback_log log;
  fw().run([&] { ASSERT_EQ(leave_boot_services(fw().image_handle(), &log, record_callback), EFI_SUCCESS); });
  EXPECT_EQ(quiesce_count, 1);
  // Zero means that it ran before the snapshot was taken, ahead of every firmware call of the
  // exit.
  EXPECT_EQ(calls_before_quiesce, 0);
}

// --- the fake itself: nothing is callable once boot services are gone ---

TEST_P(firmware_memory, every_firmware_slot_traps_after_the_exit) {
  callback_log log;
  fw().run([&] { ASSERT_EQ(leave_boot_services(fw().image_handle(), &log, record_callback), EFI_SUCCESS); });
  fw().record_faults();
  // The statuses are ignored on purpose, since the recorded faults are what is checked: one each
  // for a boot service, the console protocol and a runtime service.
  fw().run([&] {
    uint64_t buffer = 0;
    efi_allocate_pool(EfiLoaderData, 16, &buffer);
    efi_output_string(u"late");
    // The stub has no wrapper in use here for this service, so its slot is called directly, with
    // null for both arguments.
    uint64_t function = service_slot(runtime_services_table(), uint32_t(runtime_service::get_time));
    if (firmware_native())
      native_call(function, uint64_t(0), uint64_t(0));
    else
      thunk_call(function, 0u, 0u);
  });
  ASSERT_EQ(fw().faults().size(), 3u);
  for (const auto& fault : fw().faults()) EXPECT_EQ(fault.kind, fake::fault_kind::bad_call) << fault.what();
}

}  // namespace
