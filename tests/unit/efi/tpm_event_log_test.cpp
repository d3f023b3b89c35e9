// Event sizing of crypto-agile logs and the copied TPM event log table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "firmware_data_support.h"

namespace {

using namespace boot::efi;
using firmware_data_support::table_under;
using bytes = std::vector<uint8_t>;

// sm3 is kept out of two_banks, so an event that carries it has a digest the header does not
// describe.
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000b, sm3 = 0x0012;

// Writes the least significant byte first, as the log formats require, whatever the host's byte
// order.
void put32(bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void put16(bytes& out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

// A TCG_PCR_EVENT with DATA_SIZE bytes of event data.
bytes pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size, uint8_t digest_byte = 0xd1) {
  // The fixed part takes 4 + 4 + 20 + 4 = 32 bytes, so an event with 5 data bytes is 37 long.
  bytes out;
  put32(out, pcr);
  put32(out, type);
  out.insert(out.end(), 20, digest_byte);
  put32(out, data_size);
  out.insert(out.end(), data_size, 0xee);
  return out;
}

// The header event of a crypto-agile log naming ALGORITHMS.
bytes header_event(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms) {
  // std::end of the literal lies behind its terminating zero, so the signature takes 16 bytes, not
  // 15.
  bytes data(std::begin("Spec ID Event03"), std::end("Spec ID Event03"));
  put32(data, 0);                    // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // version 2.0, errata 0, UINTN of 2 words
  // The count sits 24 bytes into the data and the list starts at 28. With two algorithms the data
  // is 28 + 8 + 1 = 37 bytes and the whole event 69.
  put32(data, uint32_t(algorithms.size()));
  for (auto [id, size] : algorithms) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // no vendor information
  bytes out;
  put32(out, 0);
  put32(out, EV_NO_ACTION);
  // The digest of the header event must be all zero; a test below changes one of these bytes to
  // have the header rejected.
  out.insert(out.end(), 20, 0);
  put32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// Serves both as the header's algorithm list and as the digest list of well-formed events, so the
// two agree unless a test passes another list.
const std::vector<std::pair<uint16_t, uint16_t>> two_banks = {{sha1, 20}, {sha256, 32}};

// A TCG_PCR_EVENT2 with one digest per (algorithm, digest size).
bytes event2(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests, uint32_t data_size) {
  // With both banks the size is 12 for the three leading fields, 22 + 34 for the digests with
  // their ids, and 4 for the data size: 72 bytes plus the data. The digests carry no length of
  // their own, which is why a reader needs the header event.
  bytes out;
  put32(out, 8);
  put32(out, type);
  put32(out, uint32_t(digests.size()));
  for (auto [id, size] : digests) {
    put16(out, id);
    out.insert(out.end(), size, 0xd2);
  }
  put32(out, data_size);
  out.insert(out.end(), data_size, 0xe2);
  return out;
}

TEST(CryptoAgileEventSize, SizesByTheHeadersAlgorithmList) {
  struct size_case {
    const char* name;
    bytes event;
    uint32_t size;
  };
  // A size of 0 means that the event cannot be sized or marks the end. Type 0 ends the log only
  // together with an empty data part: with 4 data bytes it is an ordinary event of 76. The digest
  // count must equal the number of algorithms in the header, so one known digest out of two is
  // refused.
  const size_case cases[] = {
      {"both digests", event2(13, two_banks, 10), 82},
      {"the list's order is not the event's", event2(13, {{sha256, 32}, {sha1, 20}}, 10), 82},
      {"no event data", event2(13, two_banks, 0), 72},
      {"type 0 with data", event2(0, two_banks, 4), 76},
      {"type 0, no data: the end", event2(0, two_banks, 0), 0},
      {"algorithm missing from the header", event2(13, {{sha1, 20}, {sm3, 32}}, 10), 0},
      {"fewer digests than banks", event2(13, {{sha1, 20}}, 10), 0},
  };
  bytes header = header_event(two_banks);
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto_agile_event_size(c.event.data(), header.data()), c.size);
  }
}

TEST(CryptoAgileEventSize, AHeaderThatIsNoSpecIdEventSizesNothing) {
  bytes event = event2(13, two_banks, 10);
  struct header_case {
    const char* name;
    size_t offset;  // the byte changed
    uint8_t value;
  };
  // The digest occupies bytes 8 to 27, the event size 28 to 31, and the data starts at 32. Offset
  // 32 + 14 is therefore the last character of the signature, which turns into "Spec ID Event04".
  const header_case cases[] = {
      {"PCR index 1", 0, 1},
      {"event type 4", 4, 4},
      {"non-zero digest", 8 + 19, 1},
      {"signature", 32 + 14, '4'},
      {"algorithm list beyond the event data", 28, 4},  // event size 4
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes header = header_event(two_banks);
    // Clears the upper three bytes of the size field, so that the value written next makes it
    // exactly 4. The algorithm list starts 28 bytes into the data and then lies outside it.
    if (c.offset == 28) std::fill(header.begin() + 29, header.begin() + 32, 0);
    header[c.offset] = c.value;
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), 0u);
  }
  SCOPED_TRACE("no algorithms");
  bytes empty_header = header_event({});
  // Zero digests match zero algorithms, so the count comparison alone would let this event
  // through; the result must still be 0.
  bytes no_digests = event2(13, {}, 10);
  EXPECT_EQ(crypto_agile_event_size(no_digests.data(), empty_header.data()), 0u);
}

// --- The table ---

struct log_view {
  // The record holds this size at offset 0, the final events' size at 4, the version at 8, and the
  // log from 9 on.
  uint32_t log_size;
  uint32_t final_events_size;
  uint8_t log_version;
  bytes log;
  // The three bytes behind the log: the record is allocated with log_size + 12 bytes, while the
  // log begins at offset 9.
  bytes padding;
};

class TpmEventLogTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  TpmEventLogTest() {
    stub_loglevel = 10;
    renew();
  }
  ~TpmEventLogTest() override { stub_loglevel = default_stub_loglevel; }

  // Gives a loop pass a fresh fake without the tables, protocols, requests and console text of the
  // previous one. Addresses placed in the old fake are invalid afterwards.
  void renew() {
    firmware_.reset();
    firmware_.emplace(GetParam());
  }
  fake::firmware& fw() { return *firmware_; }

  void publish() {
    fw().run([] { publish_tpm_event_log(); });
  }

  // A log of EVENTS placed in firmware memory: its location and each event's address.
  std::pair<uint64_t, std::vector<uint64_t>> place_log(const std::vector<bytes>& events) {
    bytes all;
    // Offsets are kept until the whole log is placed, because its address is known only then.
    std::vector<size_t> offsets;
    for (const bytes& event : events) {
      offsets.push_back(all.size());
      all.insert(all.end(), event.begin(), event.end());
    }
    uint64_t location = fw().place(all.data(), all.size());
    std::vector<uint64_t> addresses;
    for (size_t offset : offsets) addresses.push_back(location + offset);
    return {location, addresses};
  }

  // count is passed apart from the events so that a test can make the two disagree.
  uint64_t place_final_events(uint64_t count, const std::vector<bytes>& events) {
    bytes all;
    for (int i = 0; i < 8; ++i) all.push_back(i == 0 ? 1 : 0);  // version 1
    // The count fills eight bytes, least significant first, and the events follow directly at
    // offset 16.
    for (int i = 0; i < 8; ++i) all.push_back(uint8_t(count >> (8 * i)));
    for (const bytes& event : events) all.insert(all.end(), event.begin(), event.end());
    return fw().place(all.data(), all.size());
  }

  // The installed record, read and released; nullopt when none.
  std::optional<log_view> take_record() {
    uint64_t table = table_under(fw(), STUB_EVENT_LOG_TABLE_GUID);
    if (table == 0) return std::nullopt;
    const auto* at = reinterpret_cast<const uint8_t*>(table);
    log_view view;
    std::memcpy(&view.log_size, at, 4);
    std::memcpy(&view.final_events_size, at + 4, 4);
    view.log_version = at[8];
    view.log.assign(at + 9, at + 9 + view.log_size);
    view.padding.assign(at + 9 + view.log_size, at + 12 + view.log_size);
    // Looks at the latest pool request, so the record must be the last thing publish allocated.
    // Memory of this type is kept when the boot services end, which lets the kernel read the log
    // later.
    EXPECT_EQ(fw().pool_requests().back().memory_type, uint32_t(EfiACPIReclaimMemory));
    EXPECT_EQ(fw().pool_requests().back().size, view.log_size + 12u);
    // The test takes over the record and frees it, since the fake reports leaked blocks. The view
    // holds copies and stays valid.
    fw().run([&] { EXPECT_EQ(efi_free_pool(table), EFI_SUCCESS); });
    return view;
  }

  static fake::firmware::event_log_answer answer(uint64_t location, uint64_t last_entry) {
    return {EFI_SUCCESS, location, last_entry, false};
  }

 private:
  std::optional<fake::firmware> firmware_;
};

TEST_P(TpmEventLogTest, CryptoAgileLogWithItsFinalEvents) {
  const bytes good = event2(1, two_banks, 10);   // 82 bytes
  const bytes other = event2(2, two_banks, 3);   // 75 bytes
  const bytes bad = event2(1, {{sha1, 20}, {sm3, 32}}, 10);
  struct final_case {
    const char* name;
    std::optional<uint64_t> count;  // nullopt: no final-events table
    std::vector<bytes> events;
    uint32_t size;
  };
  // Sizing walks the events from the first and stops at the counted number or at the first one
  // without a size: in the first case other is not added, although it could be sized alone.
  // 0x80000000 is negative as a signed 32-bit number and must give 0, not a walk past the single
  // event.
  const final_case cases[] = {
      {"stops at an event that cannot be sized", 3, {good, bad, other}, 82},
      {"all events", 2, {good, other}, 82 + 75},
      {"only as many as counted", 1, {good, other}, 82},
      {"no events", 0, {good}, 0},
      {"a negative count", 0x80000000ull, {good}, 0},
      {"no table", std::nullopt, {}, 0},
  };
  for (const final_case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    const std::vector<bytes> events = {header_event(two_banks), event2(1, two_banks, 5), event2(7, two_banks, 40)};
    auto [location, addresses] = place_log(events);
    // The firmware names the start of the last event, not the end of the log, so the size is the
    // offset of that event plus its own size. Here the events take 69, 77 and 112 bytes: 146 + 112
    // = 258.
    uint64_t last = addresses.back();
    // The handler refers to locals of this loop pass, so the log may be requested only while the
    // pass runs.
    uint64_t tcg2 = fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t format) {
      return format == 2 ? answer(location, last) : fake::firmware::event_log_answer{EFI_UNSUPPORTED, 0, 0, false};
    });
    if (c.count) fw().add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place_final_events(*c.count, c.events));

    publish();

    bytes whole;
    for (const bytes& event : events) whole.insert(whole.end(), event.begin(), event.end());
    auto record = take_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->log_version, 2);
    EXPECT_EQ(record->log_size, whole.size());
    EXPECT_EQ(record->log, whole);
    EXPECT_EQ(record->padding, bytes(3, 0));
    EXPECT_EQ(record->final_events_size, c.size);
    // Format 2 was granted, so there must be no second request for the older format.
    ASSERT_EQ(fw().event_log_requests().size(), 1u);
    EXPECT_EQ(fw().event_log_requests()[0].protocol, tcg2);
    EXPECT_EQ(fw().event_log_requests()[0].format, 2u);
    EXPECT_EQ(fw().console_text(), "");
  }
}

// The last event names an algorithm missing from the header, so its size counts as 0 and the log
// ends where it begins: 69 + 77 = 146 bytes. The record is still published.
TEST_P(TpmEventLogTest, ALastEntryThatCannotBeSizedEndsTheLogAtItsStart) {
  const std::vector<bytes> events = {header_event(two_banks), event2(1, two_banks, 5),
                                     event2(1, {{sha1, 20}, {sm3, 32}}, 10)};
  auto [location, addresses] = place_log(events);
  fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t) { return answer(location, addresses[2]); });
  publish();
  auto record = take_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->log_size, addresses[2] - location);
}

// An error status and a success with location 0 both mean that there is no crypto-agile log, and
// both must lead to a second request, for format 1.
TEST_P(TpmEventLogTest, Tcg12LogWhenNoCryptoAgileLogIsOffered) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "format 2 refused" : "format 2 without a log");
    renew();
    auto [location, addresses] = place_log({pcr_event(0, 8, 12), pcr_event(4, 5, 5)});
    fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t format) {
      if (format == 1) return answer(location, addresses[1]);
      return refused ? fake::firmware::event_log_answer{EFI_UNSUPPORTED, 0, 0, false} : answer(0, 0);
    });
    // Present, yet it belongs to the crypto-agile log.
    fw().add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place_final_events(1, {event2(1, two_banks, 10)}));

    publish();

    auto record = take_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->log_version, 1);
    // The first event takes 32 + 12 = 44 bytes and the last 32 + 5 = 37, so the log has 81. Events
    // of this format are sized without a header event.
    EXPECT_EQ(record->log_size, (addresses[1] - location) + 32 + 5);
    EXPECT_EQ(record->final_events_size, 0u);
    auto requests = fw().event_log_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].format, 2u);
    EXPECT_EQ(requests[1].format, 1u);
  }
}

TEST_P(TpmEventLogTest, ConfidentialComputingLogWithoutTcg2) {
  const std::vector<bytes> events = {header_event(two_banks), event2(1, two_banks, 5)};
  auto [location, addresses] = place_log(events);
  fw().install_event_log_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID,
                                  [&](uint32_t) { return answer(location, addresses[1]); });
  // Both final-events tables are present, and the TCG2 one is empty. The expected 73 bytes, 72
  // plus one data byte, can only come from the table that belongs to the confidential computing
  // protocol.
  fw().add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place_final_events(0, {}));
  fw().add_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, place_final_events(1, {event2(3, two_banks, 1)}));

  publish();

  auto record = take_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->log_version, 2);
  EXPECT_EQ(record->log_size, events[0].size() + events[1].size());
  EXPECT_EQ(record->final_events_size, 73u);
  ASSERT_EQ(fw().event_log_requests().size(), 1u);
  EXPECT_EQ(fw().event_log_requests()[0].format, 2u);
}

// A last entry of 0 means that nothing was logged yet. Subtracting the location from it would
// wrap, so the size must be set to 0 instead; the record is still installed.
TEST_P(TpmEventLogTest, AnEmptyLastEntryGivesAnEmptyLog) {
  auto [location, addresses] = place_log({header_event(two_banks)});
  fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t) { return answer(location, 0); });
  publish();
  auto record = take_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->log_size, 0u);
  EXPECT_EQ(record->log_version, 2);
}

TEST_P(TpmEventLogTest, NoUsableLogPublishesNothingSilently) {
  enum class setup { none, tcg2_refuses, cc_refuses, tcg2_no_location, last_before_log };
  for (setup s : {setup::none, setup::tcg2_refuses, setup::cc_refuses, setup::tcg2_no_location,
                  setup::last_before_log}) {
    SCOPED_TRACE(int(s));
    renew();
    auto [location, addresses] = place_log({header_event(two_banks), event2(1, two_banks, 5)});
    const fake::firmware::event_log_answer refusal{EFI_UNSUPPORTED, 0, 0, false};
    if (s == setup::tcg2_refuses) fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t) { return refusal; });
    if (s == setup::cc_refuses)
      fw().install_event_log_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, [&](uint32_t) { return refusal; });
    if (s == setup::tcg2_no_location)
      fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t) { return answer(0, 0); });
    // The reported log starts at the second event while the last entry lies before it, so the
    // difference of the two would be negative.
    if (s == setup::last_before_log)
      fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID,
                                      [&, at = addresses[1]](uint32_t) { return answer(at, location); });

    publish();

    EXPECT_EQ(table_under(fw(), STUB_EVENT_LOG_TABLE_GUID), 0u);
    // These cases must be recognised before any memory is requested, and without a message even at
    // the debug level.
    EXPECT_TRUE(fw().pool_requests().empty());
    EXPECT_EQ(fw().console_text(), "");
  }
}

// The two failures leave different traces. A failed allocation prints an error and has nothing to
// release; a failed installation stays silent, but the record already allocated must be freed
// exactly once.
TEST_P(TpmEventLogTest, FailuresToAllocateOrInstallLeaveNoRecord) {
  for (boot_service failing : {boot_service::allocate_pool, boot_service::install_configuration_table}) {
    bool allocation = failing == boot_service::allocate_pool;
    SCOPED_TRACE(allocation ? "allocation" : "installation");
    renew();
    auto [location, addresses] = place_log({header_event(two_banks), event2(1, two_banks, 5)});
    fw().install_event_log_protocol(EFI_TCG2_PROTOCOL_GUID, [&](uint32_t) { return answer(location, addresses[1]); });
    fw().fail_call(failing, EFI_OUT_OF_RESOURCES);

    publish();

    EXPECT_EQ(table_under(fw(), STUB_EVENT_LOG_TABLE_GUID), 0u);
    EXPECT_EQ(fw().live_pool_blocks(), 0u);  // an uninstalled record is released
    EXPECT_EQ(fw().call_count(boot_service::free_pool), allocation ? 0 : 1);
    EXPECT_EQ(fw().console_text(), allocation ? "EFI stub: ERROR: Unable to allocate memory for event log\r\n" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothWidths, TpmEventLogTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         firmware_data_support::width_name);

}  // namespace
