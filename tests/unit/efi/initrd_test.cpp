// The initrd under UEFI against the fake firmware, in both widths: the tagged
// measurement record, the LoadFile2 source, the "initrd=" file reader and the
// configuration table.
#include "efi/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/firmware_memory.h"
#include "efi/stub_console.h"
#include "efi/stub_options.h"
#include "efi/tpm_measure.h"
#include "fake_firmware.h"

namespace {

using namespace boot::efi;
using bytes = std::vector<uint8_t>;

// The expected console texts below spell this out as 0x8000000000000007 in both widths.
constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
constexpr uint64_t MiB = 0x100000;

// Writes the low byte of each unit first and adds no terminator: u"a" gives 61 00. A caller that
// needs a closing 0 unit appends it, as file_path_node does.
bytes utf16_bytes(std::u16string_view text) {
  bytes out;
  for (char16_t unit : text) {
    out.push_back(uint8_t(unit));
    out.push_back(uint8_t(unit >> 8));
  }
  return out;
}

// Builds one device-path node. Its little-endian length counts the four header bytes as well as
// the body, so a 16-byte GUID gives 20, stored as 0x14, 0x00.
bytes node(uint8_t type, uint8_t sub_type, const bytes& body) {
  uint16_t length = uint16_t(4 + body.size());
  bytes out = {type, sub_type, uint8_t(length), uint8_t(length >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Takes the left side by value, so chains such as volume_node + end_node build a new path and
// leave the named pieces as they were.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const bytes end_node = {0x7f, 0xff, 4, 0};
// Copies the GUID as it lies in memory, so a path built from it compares equal byte for byte with
// the constant.
bytes guid_bytes(const boot::efi_guid& guid) {
  bytes out(16);
  std::memcpy(out.data(), &guid, 16);
  return out;
}
bytes file_path_node(std::u16string_view path) { return node(4, 4, utf16_bytes(path) + bytes{0, 0}); }

// The i * 7 part repeats every 256 bytes; i >> 12 shifts it by one for each 4 KiB, so that data
// put a page off does not compare equal. With seed 3, byte 0 is 3 and byte 4096 is 4.
bytes pattern(size_t size, uint8_t seed) {
  bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 7 + (i >> 12));
  return out;
}

// Plays the firmware side of the initrd load. The helpers register lambdas as protocol functions;
// these answer from the volumes and payloads a test sets up and log what they were asked in the
// members at the end. A test prepares the sources, calls acquire() and then compares the logs, the
// console and the allocations.
class InitrdTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // The switches are globals that outlive a test, so they are set here and put back in the
  // destructor.
  InitrdTest() : holder(std::in_place, GetParam()), firmware(*holder) {
    stub_noinitrd = 0;
    stub_nochunk = 0;
    text_to_path_protocol = 0;
    // High enough for the informational lines, such as "Loaded initrd from command line option",
    // that the tests compare.
    stub_loglevel = 8;
  }
  ~InitrdTest() override {
    stub_noinitrd = 0;
    stub_nochunk = 0;
    text_to_path_protocol = 0;
    stub_loglevel = default_stub_loglevel;
  }

  // A new firmware for the next case of a table, without the last one's records.
  void restart() {
    // The new firmware takes the old one's place inside the optional, so the firmware reference
    // stays usable. References to volumes do not survive this. The hash, mapping and LoadFile2
    // logs, fail_read_at and the stub_ switches are left alone: a test that changes them between
    // cases has to set them itself.
    holder.reset();
    holder.emplace(GetParam());
    files.clear();
    volumes.clear();
    read_requests.clear();
    // The found converter protocol is kept in this global from one file to the next. Left over, it
    // would point into the firmware that has just gone.
    text_to_path_protocol = 0;
  }

  bool wide() const { return firmware.wide(); }
  uint64_t word_size() const { return wide() ? 8 : 4; }
  // Stores a pointer or size as wide as the firmware under test has it. In the 32-bit case the
  // upper half is dropped; writing 8 bytes there would run over the next slot.
  void put_word(uint64_t address, uint64_t value) {
    if (wide())
      std::memcpy(reinterpret_cast<void*>(address), &value, 8);
    else
      std::memcpy(reinterpret_cast<void*>(address), &value, 4);
  }
  uint64_t get_word(uint64_t address) const {
    // Starts at 0 because a 32-bit read fills just the low four bytes.
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), word_size());
    return value;
  }
  // A protocol record: PREFIX bytes (a 64-bit revision), then the slots.
  uint64_t record(const std::vector<uint64_t>& slots, uint64_t prefix = 0) {
    // Slots passed as 0 stay null, which keeps the later ones at their place in the table. With
    // PREFIX 8, slot 7 lies at 8 + 7 * 8 = 64 in the 64-bit layout and at 8 + 7 * 4 = 36 in the
    // 32-bit one.
    bytes zero(prefix + slots.size() * word_size() + 8, 0);
    uint64_t address = firmware.place(zero.data(), zero.size());
    for (size_t i = 0; i < slots.size(); ++i) put_word(address + prefix + i * word_size(), slots[i]);
    return address;
  }
  std::u16string read_utf16(uint64_t address) const {
    std::u16string text;
    // The comma expression first loads the next unit and then tests it, so the loop ends at the 0
    // unit without storing it. The growing text doubles as the read index. The text must be
    // terminated.
    for (char16_t unit; std::memcpy(&unit, reinterpret_cast<const void*>(address + 2 * text.size()), 2), unit;)
      text.push_back(unit);
    return text;
  }

  // --- A volume of files behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL ---
  struct volume {
    // Keyed by the exact name Open receives: "a.img" and "\\a.img" are different files here.
    std::map<std::u16string, bytes> files;
    std::vector<std::u16string> opened;  // every name Open was asked for
    uint64_t root = 0;
    uint64_t file_system = 0;
    // Copied into a new record at each successful Open, so a test can replace one function after
    // add_volume and have it take effect for files opened later.
    std::vector<uint64_t> slots;  // of the file records Open hands out
    // The root record is handed out again at each OpenVolume, so its use is counted here and not
    // tracked in files.
    int root_opens = 0, root_closes = 0;
  };
  // The state behind one file record. An entry stays in the map after Close, so that a test can
  // check at the end that each file was closed.
  struct open_file {
    volume* on;
    std::u16string name;
    size_t position = 0;
    bool closed = false;
  };
  // Builds the root directory's record, whose functions also serve the files opened from it. A
  // call finds its file by a[0], the address of the record it was made on. The lambdas look at
  // on->root when they run, since it is assigned after this returns.
  uint64_t file_template(volume* on) {
    // One letter for each argument, a[0] to a[4]. The open mode and the attributes are 64-bit
    // values in UEFI whatever the pointer width, hence the two q.
    uint64_t open = firmware.add_test_function("File.Open", "pppqq", [this, on](const uint64_t* a) -> uint64_t {
      std::u16string name = read_utf16(a[2]);
      // Logged before the lookup, so names that are not found show up as well.
      on->opened.push_back(name);
      EXPECT_EQ(a[3], EFI_FILE_MODE_READ);
      EXPECT_EQ(a[4], 0u);
      if (!on->files.count(name)) return EFI_NOT_FOUND;
      // Each Open gets a record of its own, and with it its own read position, even for a name
      // that is already open.
      uint64_t file = record(on->slots, 8);
      files[file] = open_file{on, name};
      put_word(a[1], file);
      return EFI_SUCCESS;
    });
    uint64_t close = firmware.add_test_function("File.Close", "p", [this, on](const uint64_t* a) -> uint64_t {
      if (a[0] == on->root) {
        ++on->root_closes;
      } else {
        // Closing an unknown record or closing a file twice fails the test here.
        EXPECT_TRUE(files.count(a[0]));
        EXPECT_FALSE(files[a[0]].closed);
        files[a[0]].closed = true;
      }
      return EFI_SUCCESS;
    });
    uint64_t read = firmware.add_test_function("File.Read", "ppp", [this](const uint64_t* a) -> uint64_t {
      open_file& file = files.at(a[0]);
      // The size is both input and output and is one firmware word wide: the caller puts in the
      // room it has and gets back the bytes delivered.
      uint64_t asked = get_word(a[1]);
      read_requests.push_back(asked);
      // fail_read_at counts requests from 0 across the files of a case: 1 fails the second
      // request. The default of -1 matches none, as the request has already been logged and the
      // index is at least 0.
      if (fail_read_at == int(read_requests.size()) - 1) return EFI_DEVICE_ERROR;
      const bytes& data = file.on->files.at(file.name);
      // At the end of the file this gives 0 bytes with EFI_SUCCESS, as UEFI does, and not an
      // error.
      uint64_t count = std::min<uint64_t>(asked, data.size() - file.position);
      std::memcpy(reinterpret_cast<void*>(a[2]), data.data() + file.position, count);
      file.position += count;
      put_word(a[1], count);
      return EFI_SUCCESS;
    });
    uint64_t get_info = firmware.add_test_function("File.GetInfo", "pppp", [this](const uint64_t* a) -> uint64_t {
      open_file& file = files.at(a[0]);
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a[1]), &EFI_FILE_INFO_ID, 16), 0);
      EXPECT_EQ(get_word(a[2]), 592u);
      efi_file_info info = {};
      // The name with its 0 unit follows straight behind the fixed part and is counted in the
      // size: 2 * (5 + 1) = 12 bytes more for "a.img".
      info.size = sizeof info + 2 * (file.name.size() + 1);
      info.file_size = file.on->files.at(file.name).size();
      std::memcpy(reinterpret_cast<void*>(a[3]), &info, sizeof info);
      std::u16string name = file.name + u'\0';
      std::memcpy(reinterpret_cast<uint8_t*>(a[3]) + sizeof info, name.data(), 2 * name.size());
      return EFI_SUCCESS;
    });
    return record({open, close, 0, read, 0, 0, 0, get_info}, 8);
  }
  // A volume whose file system sits on HANDLE.
  volume& add_volume(uint64_t handle) {
    // The lambdas below and in file_template keep the address of this element. A list does not
    // move its elements when another volume is added.
    volumes.emplace_back();
    volume& v = volumes.back();
    v.root = file_template(&v);
    // Reads the eight function slots back from the root record, behind its 8-byte revision, to use
    // them for the files.
    for (int i = 0; i < 8; ++i) v.slots.push_back(get_word(v.root + 8 + i * word_size()));
    uint64_t open_volume = firmware.add_test_function("Fs.OpenVolume", "pp", [this, &v](const uint64_t* a) {
      EXPECT_EQ(a[0], v.file_system);
      ++v.root_opens;
      put_word(a[1], v.root);
      return EFI_SUCCESS;
    });
    v.file_system = record({open_volume}, 8);
    firmware.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, v.file_system);
    return v;
  }
  // The image's own volume, on its DeviceHandle.
  volume& image_volume() {
    // Files named without a device path are looked for on this handle. The field's place and width
    // differ between the two layouts of the loaded image record.
    uint64_t handle = firmware.new_handle();
    if (wide())
      reinterpret_cast<efi_loaded_image_64*>(firmware.loaded_image())->device_handle = handle;
    else
      reinterpret_cast<efi_loaded_image_32*>(firmware.loaded_image())->device_handle = uint32_t(handle);
    return add_volume(handle);
  }

  // --- A LoadFile2 source on the initrd media device path ---
  void add_load_file2(const bytes& data, efi_status probe_answer = EFI_BUFFER_TOO_SMALL) {
    uint64_t handle = firmware.new_handle();
    // A vendor media node that carries the initrd GUID, then the end node. The lookup by device
    // path finds the handle through this; with the first node matched, just the end node remains
    // to be passed to LoadFile.
    bytes path = node(4, 3, guid_bytes(ZEMRI_EFI_INITRD_MEDIA_GUID)) + end_node;
    firmware.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, firmware.place(path.data(), path.size()));
    // DATA is captured by value because the lambda is called long after the caller's temporary has
    // gone.
    uint64_t load = firmware.add_test_function(
        "LoadFile2.LoadFile", "ppwpp", [this, data, probe_answer](const uint64_t* a) -> uint64_t {
          load_file_calls.push_back({get_word(a[3]), a[4], a[2]});
          // The remaining path: only the end node.
          EXPECT_EQ(*reinterpret_cast<const uint8_t*>(a[1]), 0x7f);
          // A null buffer is the size probe: it gets the size together with PROBE_ANSWER. UEFI
          // answers a probe with EFI_BUFFER_TOO_SMALL, so a test passes another status to play
          // firmware that misbehaves.
          if (a[4] == 0) {
            put_word(a[3], data.size());
            return probe_answer;
          }
          if (get_word(a[3]) < data.size()) return EFI_BUFFER_TOO_SMALL;
          std::memcpy(reinterpret_cast<void*>(a[4]), data.data(), data.size());
          put_word(a[3], data.size());
          return EFI_SUCCESS;
        });
    // This protocol has no revision field, so its single slot stands at offset 0.
    firmware.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, record({load}));
  }

  // --- Measuring protocols ---
  struct hash_request {
    // One HashLogExtendEvent call. The event is a copy, as the caller frees its own record after
    // the call.
    uint64_t flags, address, size;
    bytes event;
  };
  // Serves both measuring protocols, whose hash calls take the same arguments. The request is
  // logged before ANSWER is returned, so a failing call leaves an entry too.
  uint64_t hash_function(efi_status answer) {
    return firmware.add_test_function("HashLogExtendEvent", "pqqqp", [this, answer](const uint64_t* a) -> uint64_t {
      uint32_t size;
      // The event starts with its own total size, which tells how many bytes to copy.
      std::memcpy(&size, reinterpret_cast<const void*>(a[4]), 4);
      const auto* event = reinterpret_cast<const uint8_t*>(a[4]);
      hashes.push_back({a[1], a[2], a[3], bytes(event, event + size)});
      return answer;
    });
  }
  void add_tcg2(efi_status answer = EFI_SUCCESS) {
    // HashLogExtendEvent is the third function of the protocol, so two null slots come first.
    firmware.install_protocol(firmware.new_handle(), EFI_TCG2_PROTOCOL_GUID, record({0, 0, hash_function(answer)}));
  }
  void add_cc(uint32_t mr_index, efi_status map_answer = EFI_SUCCESS) {
    uint64_t map = firmware.add_test_function("MapPcrToMrIndex", "pwp", [this, mr_index, map_answer](const uint64_t* a) {
      mapped_pcrs.push_back(uint32_t(a[1]));
      // The index is written on success alone; after a failure the caller's variable keeps what it
      // held.
      if (map_answer == EFI_SUCCESS) std::memcpy(reinterpret_cast<void*>(a[2]), &mr_index, 4);
      return map_answer;
    });
    firmware.install_protocol(firmware.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID,
                              record({0, 0, hash_function(EFI_SUCCESS), map}));
  }

  // The installed initrd table, if any.
  std::optional<initrd_table_record> installed_table() const {
    // Returns a copy of the record, so the result stays valid after take_initrd has freed the
    // original.
    for (const auto& entry : firmware.configuration_tables())
      if (std::memcmp(&entry.guid, &ZEMRI_EFI_INITRD_MEDIA_GUID, 16) == 0)
        return *reinterpret_cast<const initrd_table_record*>(entry.table);
    return std::nullopt;
  }

  struct acquired {
    efi_status status;
    initrd_table_record* record;
  };
  // Runs the load inside the fake firmware. Without the image, 0 goes in its place, as on a road
  // that has no loaded image. The default limits prefer memory below 2 GiB and otherwise set no
  // bound.
  acquired acquire(bool with_image = true, uint64_t soft = 0x7fffffff, uint64_t hard = ~0ull) {
    acquired result{EFI_SUCCESS, nullptr};
    firmware.run([&] {
      result.status = acquire_initrd(with_image ? firmware.loaded_image() : 0, soft, hard, &result.record);
    });
    return result;
  }
  // What an installed initrd holds; releases it (and its record) afterwards.
  bytes take_initrd(const acquired& result) {
    EXPECT_NE(result.record, nullptr);
    // EXPECT_NE does not stop the test, so a missing record has to end the function before it is
    // read.
    if (!result.record) return {};
    const auto* base = reinterpret_cast<const uint8_t*>(result.record->base);
    bytes content(base, base + result.record->size);
    initrd_table_record copy = *result.record;
    firmware.run([&] {
      // The content has been copied by now, so the pages can go. The table entry is removed, by
      // installing 0, before the pool block it points to is freed. Without these calls the live
      // allocation counts would still include this initrd.
      release_pages(copy.size, copy.base);
      efi_install_configuration_table(ZEMRI_EFI_INITRD_MEDIA_GUID, 0);
      efi_free_pool(address_of(result.record));
    });
    return content;
  }

  // Has to be declared before the reference: members are initialised in this order, and firmware
  // binds to *holder.
  std::optional<fake::firmware> holder;
  fake::firmware& firmware;
  // Keyed by the address of the file record that Open handed out.
  std::map<uint64_t, open_file> files;
  // A list, because lambdas and open_file entries hold pointers to the volumes.
  std::list<volume> volumes;
  // The sizes asked for in File.Read, in call order over all files, failed requests included.
  std::vector<uint64_t> read_requests;
  int fail_read_at = -1;
  struct load_file_call {
    uint64_t size_in, buffer, boot_policy;
  };
  std::vector<load_file_call> load_file_calls;
  std::vector<hash_request> hashes;
  std::vector<uint32_t> mapped_pcrs;
};

std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

// --- tpm_measure_tagged_data ---

bytes expected_event(uint32_t index, uint32_t id, std::string_view text) {
  // The length counts the closing 0 byte: "Zemri initrd" has 12 characters, so n is 13.
  uint32_t n = uint32_t(text.size() + 1);
  auto u32 = [](uint32_t v) { return bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // The leading size covers the whole record: 4 bytes for itself, 14 of header, 8 for the id and
  // the text length, then the text. For n = 13 that is 39. The 14 are the header's own size field
  // (4), its version (2), the index (4) and the type (4).
  bytes out = u32(26 + n) + u32(14) + bytes{1, 0} + u32(index) + u32(6) + u32(id) + u32(n);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Both kinds of event go to PCR 9 and differ in id and text. The address needs more than 32 bits,
// so the 32-bit run shows that it passes through the narrower call uncut. A good measurement
// prints nothing and frees its event record.
TEST_P(InitrdTest, TaggedEventRecordsOfBothTemplates) {
  struct tagged_case {
    uint32_t event_index;
    uint32_t id;
    std::string_view text;
  } cases[] = {{tagged_event_initrd, 0x8f3b22ec, "Zemri initrd"},
               {tagged_event_load_options, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"}};
  add_tcg2();
  for (const tagged_case& c : cases) {
    hashes.clear();
    // Starts at a value that is not EFI_SUCCESS, so a call that did not set it would be seen.
    efi_status status = 1;
    firmware.run([&] { status = tpm_measure_tagged_data(0x123456789a, 0x4321, c.event_index); });
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].flags, 0u);
    EXPECT_EQ(hashes[0].address, 0x123456789aull);
    EXPECT_EQ(hashes[0].size, 0x4321u);
    EXPECT_EQ(hashes[0].event, expected_event(9, c.id, c.text)) << c.text;
  }
  EXPECT_EQ(firmware.live_pool_blocks(), 0u);
  EXPECT_EQ(firmware.console_text(), "");
}

// With the confidential computing protocol, PCR 9 is first translated. The event must then carry
// the translated index 2 in place of the 9, with the rest of the record unchanged.
TEST_P(InitrdTest, ConfidentialComputingMeasurementUsesTheMappedIndex) {
  add_cc(2);
  efi_status status = 1;
  firmware.run([&] { status = tpm_measure_tagged_data(0x1000, 16, tagged_event_initrd); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(mapped_pcrs, std::vector<uint32_t>{9});
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].event, expected_event(2, 0x8f3b22ec, "Zemri initrd"));
}

// The mapping has to come before the event record is allocated: its failure leaves no pool request
// and no hash call. The 1 in the message is the index of the load options event.
TEST_P(InitrdTest, AFailedPcrMappingWarnsBeforeAnyRecordExists) {
  add_cc(2, EFI_DEVICE_ERROR);
  efi_status status = 0;
  firmware.run([&] { status = tpm_measure_tagged_data(0x1000, 16, tagged_event_load_options); });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(hashes.empty());
  EXPECT_TRUE(firmware.pool_requests().empty());
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

// Goes through three ways to fail: no measuring protocol, a failing hash call and a failing
// allocation. The first is normal on machines without a TPM, so it returns EFI_UNSUPPORTED without
// a warning.
TEST_P(InitrdTest, MeasurementFailuresAndMissingProtocols) {
  efi_status status = 0;
  firmware.run([&] { status = tpm_measure_tagged_data(0x1000, 16, tagged_event_initrd); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.console_text(), "");

  // The hash call fails after the record was allocated, so the record must be freed on this path
  // too.
  add_tcg2(EFI_DEVICE_ERROR);
  firmware.run([&] { status = tpm_measure_tagged_data(0x1000, 16, tagged_event_initrd); });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
  EXPECT_EQ(firmware.live_pool_blocks(), 0u);

  firmware.clear_console();
  // The protocol from the previous step is still installed, so the call gets as far as the
  // allocation and fails there.
  firmware.fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  firmware.run([&] { status = tpm_measure_tagged_data(0x1000, 16, tagged_event_initrd); });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n");
}

// --- acquire_initrd: the LoadFile2 source ---

TEST_P(InitrdTest, LoadFile2SourceIsProbedReadMeasuredAndPublished) {
  // Both sources are on offer here: the LoadFile2 one must win, and the file named in the options
  // must stay unopened.
  bytes data = pattern(0x2345, 3);
  add_load_file2(data);
  add_tcg2();
  firmware.set_load_options(u"initrd=\\other.img");
  volume& own = image_volume();
  own.files[u"other.img"] = pattern(10, 1);

  acquired result = acquire();
  EXPECT_EQ(result.status, EFI_SUCCESS);
  // The first call asks for the size with a null buffer, the second reads into a buffer of that
  // size.
  ASSERT_EQ(load_file_calls.size(), 2u);
  EXPECT_EQ(load_file_calls[0].size_in, 0u);
  EXPECT_EQ(load_file_calls[0].buffer, 0u);
  EXPECT_EQ(load_file_calls[1].size_in, data.size());
  EXPECT_EQ(load_file_calls[1].boot_policy, 0u);
  ASSERT_NE(result.record, nullptr);
  // The published address is the buffer LoadFile filled: the data is not moved after reading, and
  // the measurement further down covers the same range.
  EXPECT_EQ(result.record->base, load_file_calls[1].buffer);
  EXPECT_EQ(result.record->size, data.size());
  auto table = installed_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->base, result.record->base);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].address, result.record->base);
  EXPECT_EQ(hashes[0].size, data.size());
  EXPECT_TRUE(own.opened.empty());  // "initrd=" is not examined
  EXPECT_EQ(firmware.console_text(),
            "EFI stub: Loaded initrd from ZEMRI_EFI_INITRD_MEDIA_GUID device path\r\nEFI stub: Measured initrd data into PCR 9\r\n");
  EXPECT_EQ(take_initrd(result), data);
}

// Success for a null buffer makes no sense as a probe answer, so it counts as a load error. A
// source that exists but fails does not make the loader fall back to the file in "initrd=".
TEST_P(InitrdTest, AProbeAnswerOtherThanBufferTooSmallFailsTheLoad) {
  add_load_file2(pattern(100, 0), EFI_SUCCESS);
  firmware.set_load_options(u"initrd=a.img");
  volume& own = image_volume();
  own.files[u"a.img"] = pattern(10, 1);
  acquired result = acquire();
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(result.record, nullptr);
  EXPECT_TRUE(own.opened.empty());
  EXPECT_EQ(firmware.live_page_allocations(), 0u);
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

// Having no initrd is not an error: both cases give EFI_SUCCESS with a null record and no table.
// With stub_noinitrd set, the decision falls before the first firmware call, though a source is
// there.
TEST_P(InitrdTest, NoInitrdWhenAskedOrWhenNoSourceExists) {
  add_load_file2(pattern(100, 0));
  stub_noinitrd = 1;
  acquired result = acquire();
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.record, nullptr);
  EXPECT_EQ(firmware.total_calls(), 0);
  EXPECT_FALSE(installed_table());

  // A hand-over road: no loaded image and no media device path.
  restart();
  // restart() leaves this switch as it is; still set, it would hide the case meant here.
  stub_noinitrd = 0;
  // These options belong to the loaded image, which acquire(false) does not pass on, so the name
  // in them must have no effect.
  firmware.set_load_options(u"initrd=a.img");
  result = acquire(false);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.record, nullptr);
  EXPECT_FALSE(installed_table());
  EXPECT_EQ(firmware.console_text(), "");
}

// --- acquire_initrd: files named by "initrd=" ---

TEST_P(InitrdTest, TwoFilesAreConcatenatedInPiecesOrWhole) {
  // 1.5 MiB followed by 0x1234 bytes gives three reads in pieces: 1 MiB, 0.5 MiB and 0x1234. With
  // nochunk each file is read in one request. The joined result must be the same.
  for (bool nochunk : {false, true}) {
    SCOPED_TRACE(nochunk ? "nochunk" : "1 MiB pieces");
    restart();
    stub_nochunk = nochunk;
    bytes first = pattern(MiB + MiB / 2, 5), second = pattern(0x1234, 9);
    // One name uses slashes, the other backslashes. Both lose the leading separator and reach Open
    // with backslashes.
    firmware.set_load_options(u"initrd=/boot/a.img initrd=\\boot\\b.img");
    volume& own = image_volume();
    own.files[u"boot\\a.img"] = first;
    own.files[u"boot\\b.img"] = second;

    acquired result = acquire();
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"boot\\a.img", u"boot\\b.img"}));
    // The volume is opened anew for each file and closed after it.
    EXPECT_EQ(own.root_opens, 2);
    EXPECT_EQ(own.root_closes, 2);
    for (const auto& [address, file] : files) EXPECT_TRUE(file.closed);
    if (nochunk)
      EXPECT_EQ(read_requests, (std::vector<uint64_t>{MiB + MiB / 2, 0x1234}));
    else
      EXPECT_EQ(read_requests, (std::vector<uint64_t>{MiB, MiB / 2, 0x1234}));
    EXPECT_EQ(firmware.console_text(), "EFI stub: Loaded initrd from command line option\r\n");
    EXPECT_EQ(firmware.live_page_allocations(), 1u);  // the first allocation was given back
    EXPECT_EQ(take_initrd(result), first + second);
  }
}

// Checks which names the search takes from the option text. The names are read off from what Open
// was asked for.
TEST_P(InitrdTest, OptionSearchAndFileNames) {
  std::u16string long_name(300, u'n');
  // With TERMINATED false the raw bytes are passed without a closing 0 unit, so the search has to
  // stop at the given size. A name holds at most 255 units, and the search resumes right behind
  // them: after 255 times n the next "initrd=b" is found, while of 300 times n the last 45 are
  // passed over, as they hold no option.
  struct search_case {
    const char* what;
    std::u16string options;
    bool terminated;
    std::vector<std::u16string> opened;
  } cases[] = {
      {"slashes turned", u"initrd=/efi/x/a.img", true, {u"efi\\x\\a.img"}},
      {"no word start needed", u"xinitrd=a.img", true, {u"a.img"}},
      {"case matters", u"INITRD=a.img", true, {}},
      {"line feed ends a name", u"initrd=a\ninitrd=b", false, {u"a", u"b"}},
      {"option at the very end", u"quiet initrd=", false, {}},
      {"empty name is opened", u"initrd= x", false, {u""}},
      {"the search goes on behind the 255th unit", u"initrd=" + long_name.substr(0, 255) + u"initrd=b", false,
       {long_name.substr(0, 255), u"b"}},
      {"300 units cut at 255", u"initrd=" + long_name, false, {long_name.substr(0, 255)}},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    if (c.terminated)
      firmware.set_load_options(c.options);
    else
      firmware.set_load_options(utf16_bytes(c.options));
    volume& own = image_volume();
    // The files have to exist so that the load goes on to the next name.
    for (const auto& name : c.opened) own.files[name] = {};  // empty: adds nothing
    acquired result = acquire();
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.record, nullptr);  // only empty files: no initrd
    EXPECT_EQ(own.opened, c.opened);
    EXPECT_FALSE(installed_table());
    EXPECT_EQ(firmware.live_page_allocations(), 0u);
  }
}

// A name that converts to a device path is opened on the volume this path leads to; one that does
// not is taken as a file on the image's own volume.
TEST_P(InitrdTest, DevicePathTextNamesAnotherVolume) {
  bytes volume_node = node(1, 4, guid_bytes({0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}}));
  uint64_t handle = firmware.new_handle();
  bytes volume_path = volume_node + end_node;
  firmware.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
                            firmware.place(volume_path.data(), volume_path.size()));
  // The file system goes on the same handle as the device path above, which is how the path's
  // first node leads to it.
  volume& other = add_volume(handle);
  // The name from a file path node keeps its leading separator, with slashes turned. A plain name,
  // such as "/boot/a.img" in the tests above, loses it.
  other.files[u"\\dir\\a.img"] = pattern(0x3000, 4);
  volume& own = image_volume();
  own.files[u"b.img"] = pattern(0x10, 8);

  // The converter knows one text; the second names a path ending in a node that
  // is no file path.
  bytes good = volume_node + file_path_node(u"/dir/a.img") + end_node;
  // The first node matches the volume's handle; the second has the same type but is what remains,
  // so it is the one the warning names as (1, 4).
  bytes bad = volume_node + node(1, 4, bytes(16, 0)) + end_node;
  uint64_t good_path = firmware.place(good.data(), good.size());
  uint64_t bad_path = firmware.place(bad.data(), bad.size());
  std::vector<std::u16string> converted;
  // Returns 0 for other texts, so "b.img" falls back to the image's own volume. The function sits
  // in the second slot, behind the one that converts a single node.
  uint64_t convert = firmware.add_test_function("ConvertTextToDevicePath", "p", [&](const uint64_t* a) -> uint64_t {
    converted.push_back(read_utf16(a[0]));
    if (converted.back() == u"VOL(1)/dir/a.img") return good_path;
    if (converted.back() == u"VOL(2)") return bad_path;
    return 0;
  });
  firmware.install_protocol(firmware.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, record({0, convert}));

  firmware.set_load_options(u"initrd=VOL(1)/dir/a.img initrd=b.img");
  acquired result = acquire();
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(converted, (std::vector<std::u16string>{u"VOL(1)/dir/a.img", u"b.img"}));
  EXPECT_EQ(other.opened, std::vector<std::u16string>{u"\\dir\\a.img"});
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"b.img"});
  EXPECT_EQ(take_initrd(result), pattern(0x3000, 4) + pattern(0x10, 8));
  // The converter is looked up once for both files; then the two measuring protocols.
  EXPECT_EQ(firmware.call_count(boot_service::locate_protocol), 3);

  firmware.clear_console();
  // Nothing is restarted here: the volumes, the converter and its looked-up address from the first
  // part serve this load as well.
  firmware.set_load_options(u"initrd=VOL(2)");
  result = acquire();
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(firmware.console_text(),
            "EFI stub: WARNING: Unexpected device path node type: (1, 4)\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

// The cases stop the load at later and later points. Whatever was taken by then, be it pages, pool
// blocks, the volume or files, must be given back, and no table may be installed.
TEST_P(InitrdTest, FailuresReleaseEverythingAndReportTheStatus) {
  struct failure_case {
    const char* what;
    std::u16string options;
    int fail_read_at;
    efi_status status;
    std::string messages;
  } cases[] = {
      {"missing file", u"initrd=a.img initrd=/boot/missing.img", -1, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: boot\\missing.img\r\nEFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
      // Nothing counted as loaded yet: the pages must go all the same.
      {"first read of the first file", u"initrd=a.img", 0, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
      {"second piece of the first file", u"initrd=a.img", 1, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
      {"read of the second file", u"initrd=a.img initrd=c.img", 2, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // Set for each case, since restart() does not put it back.
    fail_read_at = c.fail_read_at;
    firmware.set_load_options(c.options);
    volume& own = image_volume();
    // Larger than 1 MiB by 0x800, so it takes requests 0 and 1, and c.img starts with request 2.
    // The indices in the table rest on this.
    own.files[u"a.img"] = pattern(MiB + 0x800, 1);
    own.files[u"c.img"] = pattern(0x5000, 2);
    acquired result = acquire();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.record, nullptr);
    EXPECT_EQ(firmware.live_page_allocations(), 0u);
    EXPECT_EQ(firmware.live_pool_blocks(), 0u);
    EXPECT_EQ(own.root_opens, own.root_closes);
    for (const auto& [address, file] : files) EXPECT_TRUE(file.closed);
    EXPECT_FALSE(installed_table());
    EXPECT_EQ(firmware.console_text(), c.messages);
  }
}

// The file is announced with 0x200 bytes but holds 0x100. The first read asks for 0x200 and gets
// 0x100; the second asks for the remaining 0x100 and gets 0 bytes with success. That must end the
// load with an error, as a loop waiting for the rest would go on forever.
TEST_P(InitrdTest, AReadThatStallsEndsTheLoad) {
  firmware.set_load_options(u"initrd=a.img");
  volume& own = image_volume();
  own.files[u"a.img"] = pattern(0x100, 1);
  // GetInfo announces more than the file holds.
  own.slots[7] = firmware.add_test_function("File.GetInfo", "pppp", [this](const uint64_t* a) -> uint64_t {
    efi_file_info info = {};
    info.file_size = 0x200;
    std::memcpy(reinterpret_cast<void*>(a[3]), &info, sizeof info);
    return EFI_SUCCESS;
  });
  acquired result = acquire();
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(read_requests, (std::vector<uint64_t>{0x200, 0x100}));
  EXPECT_EQ(firmware.live_page_allocations(), 0u);
}

// The limits show as the highest address in each page request. A full soft range leads to a second
// request below the hard limit; a soft limit that is not lower than the hard one is skipped.
TEST_P(InitrdTest, FilesGoBelowTheSoftLimitElseBelowTheHardLimit) {
  // A 32-bit firmware cannot be given a higher address than this, so the open limit is cut to it.
  uint64_t hard_ceiling = wide() ? ~0ull : 0xffffffffull;
  // A ceiling has to end a whole page. 0x7fffffff already does; 0xfffffffe lies inside the last
  // page below 4 GiB, so the end of the page before it, 0xffffefff, is used.
  struct limit_case {
    const char* what;
    uint64_t soft, hard;
    bool soft_full;
    std::vector<uint64_t> ceilings;
  } cases[] = {
      {"soft limit has room", 0x7fffffff, ~0ull, false, {0x7fffffff}},
      {"soft limit full", 0x7fffffff, ~0ull, true, {0x7fffffff, hard_ceiling}},
      {"soft limit not below the hard one", ~0ull, 0xfffffffe, false, {0xffffefff}},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    firmware.set_load_options(u"initrd=a.img");
    volume& own = image_volume();
    own.files[u"a.img"] = pattern(0x1800, 1);
    // Just the first request fails. It is logged all the same, which is why two ceilings are
    // expected.
    if (c.soft_full) firmware.fail_call(boot_service::allocate_pages, EFI_OUT_OF_RESOURCES);
    acquired result = acquire(true, c.soft, c.hard);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    std::vector<uint64_t> ceilings;
    for (const auto& request : firmware.page_requests()) {
      EXPECT_EQ(request.allocate_type, uint32_t(AllocateMaxAddress));
      // 0x1800 bytes need one full 4 KiB page and half of a second.
      EXPECT_EQ(request.pages, 2u);
      ceilings.push_back(request.address_in);
    }
    EXPECT_EQ(ceilings, c.ceilings);
    EXPECT_EQ(take_initrd(result), pattern(0x1800, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(BothWidths, InitrdTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

}  // namespace
