// The firmware-call layer against the fake firmware, in both widths: the stub's
// service wrappers, the 32-bit word lists, status widening and narrowing, and
// the fake's own checks (pointers above 4 GiB, frees, leaks, unmodelled slots).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_globals.h"
#include "fake_firmware.h"

namespace {

using namespace boot::efi;
using fake::firmware_width;

// Services the stub has no wrapper for yet, called by the convention.
efi_status free_pages(uint64_t address, uint64_t pages) {
  // The slot is read from the boot services table on each call, so these helpers follow whichever
  // fake firmware is current and need no set-up of their own.
  uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::free_pages));
  if (firmware_native()) return native_call(function, address, pages);
  // The address is a UINT64 and takes two words on 32-bit firmware, low half first, while the page
  // count is a UINTN and takes one. Freeing 3 pages at 0x123456000 therefore passes 0x23456000,
  // 0x1, 3.
  return thunk_call(function, low_word(address), high_word(address), low_word(pages));
}

efi_status allocate_pages(uint32_t how, uint64_t pages, uint64_t* address) {
  uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::allocate_pages));
  if (firmware_native()) return native_call(function, how, uint32_t(EfiLoaderData), pages, address_of(address));
  // Only the pointer to the address is narrowed. The address it points at is 64 bits wide in both
  // widths, so unlike a UINTN out-parameter it needs no clearing of its high half beforehand.
  return thunk_call(function, how, uint32_t(EfiLoaderData), low_word(pages), low_word(address_of(address)));
}

efi_status get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* descriptor_size, uint32_t* version) {
  uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::get_memory_map));
  if (firmware_native())
    return native_call(function, address_of(size), address_of(map), address_of(key), address_of(descriptor_size),
                       address_of(version));
  *key = *descriptor_size = 0;
  *size &= 0xffffffffu;
  // 32-bit firmware writes just the low 4 bytes of a UINTN, so the high halves have to be zero
  // before this call. The size is also an input and keeps its low half. The version is a UINT32 in
  // both widths and is passed as it stands.
  return thunk_call(function, low_word(address_of(size)), low_word(address_of(map)), low_word(address_of(key)),
                    low_word(address_of(descriptor_size)), low_word(address_of(version)));
}

efi_status exit_boot_services(uint64_t handle, uint64_t key) {
  uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::exit_boot_services));
  if (firmware_native()) return native_call(function, handle, key);
  // A handle and a map key are both one word on 32-bit firmware, so each is cut to its low half
  // and nothing is split in two.
  return thunk_call(function, low_word(handle), low_word(key));
}

// A call whose arguments are all one word on 32-bit firmware (no UINT64).
template <typename... Args>
efi_status call_words(uint64_t function, Args... args) {
  // Each argument is widened to uint64_t first, so a plain literal such as 0 goes through as a
  // full-width word. A UINT64 parameter must not be passed this way: the thunk branch would drop
  // its high half and shift the words after it.
  if (firmware_native()) return native_call(function, uint64_t(args)...);
  return thunk_call(function, low_word(uint64_t(args))...);
}
uint64_t boot_service_slot(boot_service service) { return service_slot(boot_services_table(), uint32_t(service)); }
uint64_t runtime_service_slot(runtime_service service) {
  return service_slot(runtime_services_table(), uint32_t(service));
}

// Each test gets a fake firmware of its own. Constructing it points the stub's globals at the
// fake's tables, so the tests can call the stub's wrappers at once, and its destruction at the end
// of the test is when leaks are reported.
class firmware_call : public testing::TestWithParam<firmware_width> {
 protected:
  bool wide() const { return GetParam() == firmware_width::native64; }
  // GetParam() can be used in a member initialiser because the test framework sets the parameter
  // before it constructs the fixture.
  fake::firmware fw{GetParam()};
};

// The last argument turns the parameter into a readable suffix, as in
// widths/firmware_call.pool_round_trip/thunk32.
INSTANTIATE_TEST_SUITE_P(widths, firmware_call,
                         testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

TEST_P(firmware_call, tables_are_found_in_the_firmware_width) {
  EXPECT_EQ(firmware_is_64bit, wide() ? 1 : 0);
  EXPECT_EQ(stub_system_table, fw.system_table());
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(stub_system_table), EFI_SYSTEM_TABLE_SIGNATURE);
  // The vendor pointer is 8 bytes in a 64-bit table and 4 in a 32-bit one, so it is read through
  // EFI_WORD and not through a struct member.
  const char16_t* vendor = reinterpret_cast<const char16_t*>(EFI_WORD(stub_system_table, efi_system_table, firmware_vendor));
  EXPECT_EQ(std::u16string(vendor), u"Fake firmware");
  EXPECT_EQ(console_out_protocol(), fw.console_out());
  // This holds in the 64-bit run as well: the fake puts its boot services table below 4 GiB in
  // both widths.
  EXPECT_LT(boot_services_table(), 1ull << 32);
  EXPECT_NE(runtime_services_table(), 0u);
}

TEST_P(firmware_call, pool_round_trip) {
  fw.run([&] {
    // The start value has bits set in both halves. If the wrapper left the high half alone on
    // 32-bit firmware, the result would be 0x5a5a5a5a followed by the low word, and the check
    // against 4 GiB would fail.
    uint64_t block = 0x5a5a5a5a5a5a5a5aull;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 100, &block), EFI_SUCCESS);
    EXPECT_LT(block, 1ull << 32);
    EXPECT_EQ(fw.live_pool_blocks(), 1u);
    // Writing all of the 100 bytes shows that the block is real memory of the requested size. One
    // byte more would be reported as an overrun when the block is freed.
    std::memset(reinterpret_cast<void*>(block), 0, 100);
    EXPECT_EQ(efi_free_pool(block), EFI_SUCCESS);
  });
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_EQ(fw.call_count(boot_service::allocate_pool), 1);
  EXPECT_EQ(fw.call_count(boot_service::free_pool), 1);
}

TEST_P(firmware_call, handle_protocol_finds_the_loaded_image) {
  fw.run([&] {
    uint64_t interface = 0xdeadbeef00000000ull;  // garbage the stub must clear on 32-bit firmware
    EXPECT_EQ(efi_handle_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, fw.loaded_image());
    // No protocol is installed under this GUID. The interface still holds the address from the
    // call before, so the zero expected after the failure shows that an old pointer does not
    // survive.
    constexpr boot::efi_guid absent = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(efi_handle_protocol(fw.image_handle(), absent, &interface), EFI_UNSUPPORTED);
    EXPECT_EQ(interface, 0u);
    // The handle is checked before the protocol: an unknown handle with the same absent GUID gives
    // EFI_INVALID_PARAMETER and not EFI_UNSUPPORTED.
    EXPECT_EQ(efi_handle_protocol(fw.image_handle() + 8, absent, &interface), EFI_INVALID_PARAMETER);
  });
}

// The fake writes only the low half of a pointer-width out-parameter on 32-bit
// firmware, so a caller that forgot to zero the high half sees its garbage.
TEST(firmware_call_thunk, out_parameters_are_written_32_bits_wide) {
  fake::firmware fw(firmware_width::thunk32);
  fw.run([&] {
    uint64_t interface = 0xdeadbeef00000000ull;
    uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::handle_protocol));
    // Calling the thunk directly goes round efi_handle_protocol, which would have cleared the
    // variable. The garbage in the high word must survive, and since the low word starts as zero
    // the expected value is the plain OR of the two.
    EXPECT_EQ(thunk_call(function, low_word(fw.image_handle()), low_word(address_of(&EFI_LOADED_IMAGE_PROTOCOL_GUID)),
                         low_word(address_of(&interface))),
              EFI_SUCCESS);
    EXPECT_EQ(interface, 0xdeadbeef00000000ull | fw.loaded_image());
  });
}

TEST_P(firmware_call, scripted_statuses_are_widened) {
  // An error status has its top bit set, which is bit 63 in the stub and bit 31 in 32-bit
  // firmware. EFI_BUFFER_TOO_SMALL leaves the firmware as 0x80000005 and must reach the caller as
  // 0x8000000000000005, while success is 0 in both.
  struct case_ {
    uint64_t status;
    uint32_t word;  // what 32-bit firmware returns
  };
  for (case_ c : {case_{EFI_BUFFER_TOO_SMALL, 0x80000005u}, case_{EFI_SUCCESS, 0}, case_{EFI_NOT_FOUND, 0x8000000eu}}) {
    fw.fail_call(boot_service::stall, c.status);
    fw.run([&] { EXPECT_EQ(efi_stall(10), c.status) << std::hex << c.status; });
    if (!wide()) {
      // A scripted status is used up by one call, so it is set again for the raw call below.
      fw.fail_call(boot_service::stall, c.status);
      // call_firmware_32 returns the firmware's word before it is widened, which shows that the
      // fake really narrowed the status and did not hand back 64 bits. The unused argument words
      // are zero.
      uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::stall));
      fw.run([&] { EXPECT_EQ(call_firmware_32(low_word(function), 10, 0, 0, 0, 0, 0, 0, 0), c.word); });
    }
  }
  EXPECT_TRUE(fw.stalls().empty());  // scripted calls do nothing
  fw.run([&] { EXPECT_EQ(efi_stall(25), EFI_SUCCESS); });
  EXPECT_EQ(fw.stalls(), std::vector<uint64_t>{25});
}

TEST_P(firmware_call, a_scripted_failure_waits_for_its_call) {
  // The last argument is the number of calls to let through first. With 1, the first allocation
  // succeeds and the second gets the scripted status.
  fw.fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES, 1);
  fw.run([&] {
    uint64_t first = 0, second = 0;
    EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 8, &first), EFI_SUCCESS);
    EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 8, &second), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(efi_free_pool(first), EFI_SUCCESS);
  });
}

TEST_P(firmware_call, exit_passes_the_status_in_the_firmware_width) {
  try {
    // Exit does not return, so the fake throws firmware_exited from inside the call and the
    // exception travels out through run(). Reaching the next line means that the call came back.
    fw.run([&] { efi_exit(fw.image_handle(), EFI_INVALID_PARAMETER); });
    FAIL() << "Exit returned";
  } catch (const fake::firmware_exited& exited) {
    EXPECT_EQ(exited.image_handle, fw.image_handle());
    EXPECT_EQ(exited.status, EFI_INVALID_PARAMETER);
  }
  ASSERT_EQ(fw.exits().size(), 1u);
  // The fake records the widened status, so the number is the same in both widths although 32-bit
  // firmware was passed 0x80000002.
  EXPECT_EQ(fw.exits()[0].status, 0x8000000000000002ull);
  if (!wide()) {
    ASSERT_EQ(fw.thunk_calls().size(), 1u);
    EXPECT_EQ(fw.thunk_calls()[0].service, boot_service::exit);
    // The four words are the image handle, the narrowed status, and a zero size and null pointer
    // for the exit data.
    EXPECT_EQ(fw.thunk_calls()[0].words, (std::vector<uint32_t>{uint32_t(fw.image_handle()), 0x80000002u, 0, 0}));
  }
  // From here the fake lets Exit return, so the path behind the call in efi_exit can be run too.
  fw.exit_returns();
  fw.run([&] { EXPECT_EQ(efi_exit(fw.image_handle(), EFI_SUCCESS), EFI_SUCCESS); });
}

TEST_P(firmware_call, a_64_bit_argument_is_two_words_low_first) {
  fw.run([&] {
    uint64_t address = ~0ull;  // AllocateMaxAddress: anywhere
    ASSERT_EQ(allocate_pages(AllocateMaxAddress, 2, &address), EFI_SUCCESS);
    // 64-bit firmware hands out memory above 4 GiB when the ceiling allows it.
    EXPECT_EQ(address >= (1ull << 32), wide());
    EXPECT_EQ(fw.live_page_allocations(), 1u);
    EXPECT_EQ(free_pages(address, 2), EFI_SUCCESS);
  });
  EXPECT_EQ(fw.live_page_allocations(), 0u);
  if (wide()) return;
  // The free below is wrong on purpose. In this mode the fake keeps its faults in a list for the
  // test to read and gives the caller an error status.
  fw.record_faults();
  fw.run([&] { EXPECT_EQ(free_pages(0x123456000ull, 3), EFI_NOT_FOUND); });
  auto calls = fw.thunk_calls();
  EXPECT_EQ(calls.back().words, (std::vector<uint32_t>{0x23456000u, 0x1u, 3u}));
  ASSERT_EQ(fw.faults().size(), 1u);
  EXPECT_EQ(fw.faults()[0].kind, fake::fault_kind::unknown_block);
  // The message has to name the whole address, which shows that the fake joined 0x23456000 and 0x1
  // again in the right order.
  EXPECT_NE(std::string(fw.faults()[0].what()).find("0x123456000"), std::string::npos) << fw.faults()[0].what();
}

TEST_P(firmware_call, allocate_address_takes_that_address_or_fails) {
  fw.run([&] {
    uint64_t anywhere = 0;
    ASSERT_EQ(allocate_pages(AllocateAnyPages, 1, &anywhere), EFI_SUCCESS);
    // The failed request below has to leave this variable alone, because the same value is the
    // address asked for again once the page is free.
    uint64_t same = anywhere;
    EXPECT_EQ(allocate_pages(AllocateAddress, 1, &same), EFI_NOT_FOUND);
    ASSERT_EQ(free_pages(anywhere, 1), EFI_SUCCESS);
    EXPECT_EQ(allocate_pages(AllocateAddress, 1, &same), EFI_SUCCESS);
    EXPECT_EQ(same, anywhere);
    // The ceiling is the last byte that may be used, and the same variable receives the address. A
    // page at 0x7ffff000 would just fit, as it ends at 0x7fffffff.
    uint64_t ceiling = 0x7fffffff;
    EXPECT_EQ(allocate_pages(AllocateMaxAddress, 1, &ceiling), EFI_SUCCESS);
    EXPECT_LE(ceiling + 4095, 0x7fffffffu);
    EXPECT_EQ(free_pages(same, 1), EFI_SUCCESS);
    EXPECT_EQ(free_pages(ceiling, 1), EFI_SUCCESS);
  });
}

TEST_P(firmware_call, memory_map_and_exit_boot_services) {
  fw.run([&] {
    uint64_t size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    // With a size of zero the call fails but still fills in the size needed and the descriptor
    // size, and both are used below to size the buffer.
    ASSERT_EQ(get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    // The firmware's descriptors are 48 bytes apart, more than the 40 bytes of the structure, so a
    // walk has to step by this value and not by sizeof.
    EXPECT_EQ(descriptor_size, 48u);
    ASSERT_GT(size, 0u);
    uint64_t buffer = 0;
    // The allocation can itself split a range and add descriptors to the map, so there is room for
    // four more than the sizing call reported.
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, size + 4 * descriptor_size, &buffer), EFI_SUCCESS);
    // The size is an input as well: it has to state the capacity of the buffer, or the firmware
    // would judge the fit by the old figure.
    size += 4 * descriptor_size;
    ASSERT_EQ(get_memory_map(&size, reinterpret_cast<void*>(buffer), &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(size % descriptor_size, 0u);
    // The pool block just allocated shows in the map as loader data.
    bool found = false;
    for (uint64_t at = 0; at < size; at += descriptor_size) {
      auto* descriptor = reinterpret_cast<const efi_memory_descriptor*>(buffer + at);
      if (descriptor->type == EfiLoaderData && descriptor->physical_start <= buffer &&
          buffer < descriptor->physical_start + descriptor->page_count * 4096)
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(exit_boot_services(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_free_pool(buffer), EFI_SUCCESS);  // changes the map: the key is stale
    EXPECT_EQ(exit_boot_services(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    // map_key() gives the key of the map as it is now, so no further map read into a new buffer is
    // needed.
    EXPECT_EQ(exit_boot_services(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  });
  EXPECT_TRUE(fw.boot_services_exited());
  fw.record_faults();
  // Once boot services are gone, a call to one is a fault of the caller and not an ordinary
  // failure, and the wrapper still returns with a status.
  fw.run([&] { EXPECT_EQ(efi_stall(1), EFI_UNSUPPORTED); });
  ASSERT_EQ(fw.faults().size(), 1u);
  EXPECT_EQ(fw.faults()[0].kind, fake::fault_kind::bad_call);
}

TEST_P(firmware_call, protocols_and_configuration_tables) {
  // Its address goes to 32-bit firmware in one word and so has to lie below 4 GiB. Static storage
  // keeps it off the test's own stack, which is above that limit outside run().
  static constexpr boot::efi_guid protocol = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
  uint64_t handle = fw.new_handle();
  uint64_t record = fw.place("protocol", 8);
  fw.install_protocol(handle, protocol, record);
  fw.run([&] {
    uint64_t found = 0xdeadbeef00000000ull;
    // call_words clears nothing, so for 32-bit firmware the test zeroes the high half itself.
    // 64-bit firmware overwrites the whole garbage value.
    if (!firmware_native()) found = 0;
    EXPECT_EQ(call_words(boot_service_slot(boot_service::locate_protocol), address_of(&protocol), 0, address_of(&found)),
              EFI_SUCCESS);
    EXPECT_EQ(found, record);

    uint64_t count = 0, buffer = 0;
    // Search type 2 is ByProtocol in the UEFI specification, which leaves the search key after the
    // GUID unused. Count and buffer start at zero, so their high halves are right on 32-bit
    // firmware.
    EXPECT_EQ(call_words(boot_service_slot(boot_service::locate_handle_buffer), 2, address_of(&protocol), 0,
                         address_of(&count), address_of(&buffer)),
              EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(firmware_word(buffer, 0, 0), handle);  // an array of handles in the firmware's width
    // The handle array is a pool block that the caller owns. If it were kept, it would be reported
    // as a leak at the end of the test.
    EXPECT_EQ(efi_free_pool(buffer), EFI_SUCCESS);

    uint64_t install = boot_service_slot(boot_service::install_configuration_table);
    EXPECT_EQ(call_words(install, address_of(&protocol), record), EFI_SUCCESS);
    EXPECT_EQ(EFI_WORD(stub_system_table, efi_system_table, table_count), 1u);
    // The array pointer is read from the system table after the installation, since that is when
    // the entry is known to be there.
    uint64_t array = EFI_WORD(stub_system_table, efi_system_table, configuration_table);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(array), &protocol, 16), 0);
    // An entry is a 16-byte GUID followed by a pointer, so the pointer is at offset 16 in both
    // widths and only its size differs.
    EXPECT_EQ(firmware_word(array, 16, 16), record);
    // Installing a null pointer removes the entry. Doing it once more finds nothing to remove.
    EXPECT_EQ(call_words(install, address_of(&protocol), 0), EFI_SUCCESS);
    EXPECT_EQ(call_words(install, address_of(&protocol), 0), EFI_NOT_FOUND);
  });
  EXPECT_TRUE(fw.configuration_tables().empty());
}

TEST_P(firmware_call, variables) {
  static constexpr boot::efi_guid vendor = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
  fw.set_variable(u"RandomSeed", vendor, {1, 2, 3, 4, 5});
  fw.run([&] {
    uint64_t get = runtime_service_slot(runtime_service::get_variable);
    uint64_t size = 0;
    // A size of zero asks how much room is needed. The answer of 5 stays in the variable and
    // serves as the capacity for the read below.
    EXPECT_EQ(call_words(get, address_of(u"RandomSeed"), address_of(&vendor), 0, address_of(&size), 0),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    uint8_t data[8] = {};
    uint32_t attributes = 0;
    EXPECT_EQ(call_words(get, address_of(u"RandomSeed"), address_of(&vendor), address_of(&attributes),
                         address_of(&size), address_of(data)),
              EFI_SUCCESS);
    EXPECT_EQ(data[4], 5);
    // 6 is access from boot services (2) plus access at run time (4), which is what the fake gives
    // a variable set without attributes.
    EXPECT_EQ(attributes, 6u);
    // Setting a variable with no attributes and no data deletes it.
    EXPECT_EQ(call_words(runtime_service_slot(runtime_service::set_variable), address_of(u"RandomSeed"),
                         address_of(&vendor), 0, 0, 0),
              EFI_SUCCESS);
    size = sizeof data;
    EXPECT_EQ(call_words(get, address_of(u"RandomSeed"), address_of(&vendor), 0, address_of(&size), address_of(data)),
              EFI_NOT_FOUND);
  });
  EXPECT_FALSE(fw.has_variable(u"RandomSeed", vendor));
  EXPECT_EQ(fw.call_count(runtime_service::get_variable), 3);
}

// A wait for a key with a time-out: a queued key wins, else the timer fires.
TEST_P(firmware_call, waiting_for_a_key_or_a_timer) {
  fw.run([&] {
    uint64_t timer = 0;
    ASSERT_EQ(call_words(boot_service_slot(boot_service::create_event), 0x80000000u, 0, 0, 0, address_of(&timer)),
              EFI_SUCCESS);
    uint64_t set_timer = boot_service_slot(boot_service::set_timer);
    uint64_t trigger = 50000000;  // 5 s in 100 ns units
    // The trigger time is a UINT64, so call_words cannot be used here: 32-bit firmware takes it as
    // two words. 50000000 fits in the low one and the high one is 0.
    ASSERT_EQ(firmware_native() ? native_call(set_timer, timer, 2u, trigger)
                                : thunk_call(set_timer, low_word(timer), 2u, low_word(trigger), high_word(trigger)),
              EFI_SUCCESS);
    uint64_t con_in = EFI_WORD(stub_system_table, efi_system_table, con_in);
    // The event for a key press follows two function pointers in the input protocol, so it is at
    // offset 16 in 64-bit firmware and at 8 in 32-bit firmware.
    uint64_t events_64[2] = {firmware_word(con_in, 16, 8), timer};
    // The firmware reads an array of events in its own width, so 32-bit firmware needs a packed
    // array of 4-byte entries.
    uint32_t events_32[2] = {uint32_t(events_64[0]), uint32_t(timer)};
    uint64_t events = firmware_native() ? address_of(events_64) : address_of(events_32);
    // The index starts at 7, which is neither of the possible answers 0 and 1.
    uint64_t wait = boot_service_slot(boot_service::wait_for_event), index = 7;
    EXPECT_EQ(call_words(wait, 2, events, address_of(&index)), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // The key event comes first in the array, so with a key waiting the index changes from 1 to 0.
    fw.queue_key(0, u'y');
    EXPECT_EQ(call_words(wait, 2, events, address_of(&index)), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    // A key is two 16-bit units, the scan code and then the character, so the letter is in the
    // second.
    uint16_t key[2] = {};
    EXPECT_EQ(call_words(protocol_slot(con_in, uint32_t(text_input_slot::read_key_stroke)), con_in, address_of(key)),
              EFI_SUCCESS);
    EXPECT_EQ(key[1], u'y');
    EXPECT_EQ(call_words(boot_service_slot(boot_service::close_event), timer), EFI_SUCCESS);
  });
  EXPECT_EQ(fw.timer_settings(), std::vector<uint64_t>{50000000});
}

TEST_P(firmware_call, console_writes_are_recorded_unit_for_unit) {
  fw.run([&] {
    efi_output_string(u"EFI stub: \u20ac\r\n");
    efi_output_string(u"\U0001F600");
  });
  // Each call gives one entry. The second string is one character but two UTF-16 units, and it
  // becomes the four bytes f0 9f 98 80 in the UTF-8 text.
  EXPECT_EQ(fw.console_writes(), (std::vector<std::u16string>{u"EFI stub: \u20ac\r\n", u"\U0001F600"}));
  EXPECT_EQ(fw.console_text(), "EFI stub: \xe2\x82\xac\r\n\xf0\x9f\x98\x80");
  fw.clear_console();
  EXPECT_EQ(fw.console_units(), u"");
}

TEST_P(firmware_call, faults_of_the_caller_are_caught) {
  fw.record_faults();
  fw.run([&] {
    uint64_t block = 0;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 24, &block), EFI_SUCCESS);
    // The valid offsets are 0 to 23. The write itself goes unnoticed; the overrun is found when
    // the block is freed, and that free still succeeds.
    reinterpret_cast<uint8_t*>(block)[24] = 0;  // one byte past the end
    EXPECT_EQ(efi_free_pool(block), EFI_SUCCESS);
    EXPECT_EQ(efi_free_pool(block), EFI_INVALID_PARAMETER);
    // The system table is memory of the fake but was never handed out as a pool block, so this is
    // an unknown block and not a double free.
    EXPECT_EQ(efi_free_pool(fw.system_table()), EFI_INVALID_PARAMETER);
    uint64_t function = service_slot(boot_services_table(), uint32_t(boot_service::load_image));
    EXPECT_EQ(firmware_native() ? native_call(function, 0, 0, 0, 0, 0, 0) : thunk_call(function, 0, 0, 0, 0, 0, 0),
              EFI_UNSUPPORTED);
  });
  std::vector<fake::fault_kind> kinds;
  for (const auto& fault : fw.faults()) kinds.push_back(fault.kind);
  // The faults are listed in the order of the calls above, one for each wrong step.
  EXPECT_EQ(kinds, (std::vector<fake::fault_kind>{fake::fault_kind::overrun, fake::fault_kind::double_free,
                                                  fake::fault_kind::unknown_block,
                                                  fake::fault_kind::unmodelled_service}));
  EXPECT_NE(std::string(fw.faults().back().what()).find("LoadImage"), std::string::npos);
}

// Leaks are reported when the firmware goes away, so this test owns its firmware
// and catches the report with a handler of its own.
std::vector<fake::firmware_fault> reported;
// The handler gets the fault and no context, so it stores a copy in a variable at namespace scope.
void keep_fault(const fake::firmware_fault& fault) { reported.push_back(fault); }

TEST(firmware_lifetime, leaks_are_reported_and_globals_restored) {
  for (firmware_width width : {firmware_width::native64, firmware_width::thunk32}) {
    uint64_t system_table_before = stub_system_table;
    uint8_t width_before = firmware_is_64bit;
    reported.clear();
    // The handler has to be in place until both firmwares below are destroyed, because a leak is
    // reported from the destructor.
    fake::fault_handler previous = fake::set_fault_handler(keep_fault);
    {
      fake::firmware fw(width);
      fw.run([&] {
        uint64_t block = 0, pages = 0;
        EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 8, &block), EFI_SUCCESS);
        EXPECT_EQ(allocate_pages(AllocateAnyPages, 3, &pages), EFI_SUCCESS);
      });
    }
    {
      // The same leak with allow_leaks() must add nothing to the list, so the one report checked
      // below comes from the first firmware.
      fake::firmware quiet(width);
      quiet.allow_leaks();
      quiet.run([&] {
        uint64_t block = 0;
        EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 8, &block), EFI_SUCCESS);
      });
    }
    fake::set_fault_handler(previous);
    // One report covers all that was left behind: the pool block and the pages are named in the
    // same message.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].kind, fake::fault_kind::leak);
    std::string message = reported[0].what();
    EXPECT_NE(message.find("pool block of 8 bytes"), std::string::npos) << message;
    EXPECT_NE(message.find("3 pages"), std::string::npos) << message;
    EXPECT_EQ(stub_system_table, system_table_before);
    EXPECT_EQ(firmware_is_64bit, width_before);
  }
}

// 32-bit firmware cannot reach memory at or above 4 GiB: such a pointer, cut to
// its low half by the thunk, is caught, and so is a call from a stack up there.
TEST(firmware_call_thunk, pointers_above_4gib_are_caught) {
  // The address is chosen so that its low half, 0xf0000000, looks like a plausible 32-bit pointer.
  // MAP_FIXED_NOREPLACE makes the call fail if the range is taken instead of replacing another
  // mapping.
  void* high = mmap(reinterpret_cast<void*>(0x5f0000000ull), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  auto* interface = static_cast<uint64_t*>(high);
  {
    fake::firmware fw(firmware_width::thunk32);
    fw.record_faults();
    fw.run([&] {
      EXPECT_EQ(efi_handle_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, interface),
                EFI_INVALID_PARAMETER);
    });
    // Outside run(): the call itself comes from a stack above 4 GiB.
    EXPECT_EQ(efi_handle_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, interface),
              EFI_INVALID_PARAMETER);
    std::vector<fake::fault_kind> kinds;
    for (const auto& fault : fw.faults()) kinds.push_back(fault.kind);
    EXPECT_EQ(kinds, (std::vector<fake::fault_kind>{fake::fault_kind::bad_pointer, fake::fault_kind::bad_pointer,
                                                    fake::fault_kind::bad_call}));
    ASSERT_FALSE(fw.faults().empty());
    // The interface pointer is the third word, after the handle and the GUID. The message shows it
    // as the firmware received it, with the leading 5 of 0x5f0000000 cut off.
    EXPECT_NE(std::string(fw.faults()[0].what()).find("HandleProtocol: argument word 3 (0xf0000000)"),
              std::string::npos)
        << fw.faults()[0].what();
  }
  EXPECT_EQ(*interface, 0u);  // cleared by the stub, never written by the firmware
  munmap(high, 4096);
}

}  // namespace
