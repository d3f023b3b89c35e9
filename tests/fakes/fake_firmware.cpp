// The fake firmware's tables and its test-facing interface.
#include "fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "efi/firmware_call.h"
#include "efi/stub_globals.h"
#include "fake_firmware_state.h"

namespace fake {

namespace {

using namespace boot::efi;

// The lowest byte is the first character: 0x42 is 'B', so a little-endian host stores the text in
// reading order.
constexpr uint64_t boot_services_signature = 0x56524553544f4f42ull;     // "BOOTSERV"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552ull;  // "RUNTSERV"
// The major version sits in the upper half and the minor one, in hundredths, in the lower:
// 0x00020046 for 2.70.
constexpr uint32_t uefi_revision = (2u << 16) | 70;                     // 2.70
constexpr uint32_t fake_firmware_revision = 0x00010000;
constexpr efi_guid simple_text_output_guid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid simple_text_input_guid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

void abort_on_fault(const firmware_fault& fault) {
  std::fprintf(stderr, "%s\n", fault.what());
  std::abort();
}
// Shared by the whole process rather than kept per firmware, so a handler stays in place when the
// firmware object goes.
fault_handler the_fault_handler = abort_on_fault;

// Firmware addresses are plain host addresses, so a record is reached by a cast. Nothing checks
// that the address is live or of type T.
template <typename T>
T& record_at(uint64_t address) {
  return *reinterpret_cast<T*>(address);
}

// A wide table holds real function addresses. A narrow one has no room for a 64-bit host pointer
// and holds a token for the same function number instead.
uint64_t slot_value(const firmware::state& firmware, int function) {
  return firmware.wide ? native_function_slot(function) : thunk_token(function);
}

// A service table: the header, then one slot per service.
uint64_t build_service_table(firmware::state& firmware, uint64_t signature, int first_function, int slots,
                             uint32_t type) {
  // This size also goes into the header and decides how far the CRC reaches. Ten eight-byte slots
  // after the 24-byte header give 104.
  uint32_t size = static_cast<uint32_t>(sizeof(efi_table_header) + slots * firmware.word_size());
  uint64_t table = firmware.take_records(size, type);
  efi_table_header& header = record_at<efi_table_header>(table);
  header = efi_table_header{signature, uefi_revision, size, 0, 0};
  for (int i = 0; i < slots; ++i)
    firmware.put_word(table + service_slot_offset(i, firmware.wide), slot_value(firmware, first_function + i));
  // The CRC covers the slots as well as the header, so it can only be computed once they are all
  // filled in.
  firmware.update_header_crc(table);
  return table;
}

// The records whose layout differs by width.
template <bool wide>
void build_width_records(firmware::state& firmware, uint64_t vendor) {
  using system_table = typename layout<wide>::system_table;
  using loaded_image = typename layout<wide>::loaded_image;

  // The loaded image and the system table are both allocated here, and the image's pointer to the
  // system table is filled in at the end, when that address is known.
  firmware.loaded_image = firmware.take_small_record(sizeof(loaded_image));
  loaded_image& image = record_at<loaded_image>(firmware.loaded_image);
  image.revision = 0x1000;
  image.image_code_type = EfiLoaderCode;
  image.image_data_type = EfiLoaderData;

  firmware.system_table = firmware.take_records(sizeof(system_table), EfiRuntimeServicesData);
  system_table& table = record_at<system_table>(firmware.system_table);
  // The CRC stays 0 here: publish_configuration still has to write the table count and pointer,
  // and computes it afterwards.
  table.header = efi_table_header{EFI_SYSTEM_TABLE_SIGNATURE, uefi_revision, sizeof(system_table), 0, 0};
  table.firmware_vendor = static_cast<decltype(table.firmware_vendor)>(vendor);
  table.firmware_revision = fake_firmware_revision;
  using word = decltype(table.con_out);
  // These words are copies of addresses already held in the state, so the console and both service
  // tables must be built before this function runs.
  table.console_in_handle = static_cast<word>(firmware.console_handle);
  table.con_in = static_cast<word>(firmware.con_in);
  table.console_out_handle = static_cast<word>(firmware.console_handle);
  table.con_out = static_cast<word>(firmware.con_out);
  table.standard_error_handle = static_cast<word>(firmware.console_handle);
  // Standard error shares the output protocol, so text written to either one goes through the same
  // record.
  table.std_err = static_cast<word>(firmware.con_out);
  table.runtime_services = static_cast<word>(firmware.runtime_services);
  table.boot_services = static_cast<word>(firmware.boot_services);
  image.system_table = static_cast<decltype(image.system_table)>(firmware.system_table);
}

// A protocol of function slots followed by SLOTS_AFTER further words.
uint64_t build_protocol(firmware::state& firmware, int first_function, int slots, int words_after) {
  // The further words are data members, such as the console's mode pointer. They get no value
  // here; the caller stores them with put_word.
  uint64_t protocol = firmware.take_small_record((slots + words_after) * firmware.word_size());
  for (int i = 0; i < slots; ++i)
    firmware.put_word(protocol + protocol_slot_offset(i, firmware.wide), slot_value(firmware, first_function + i));
  return protocol;
}

// EDIT applied to the loaded-image record in the firmware's layout.
template <typename edit_function>
void edit_loaded_image(firmware::state& firmware, edit_function edit) {
  // Both branches are compiled whatever the width, so the edit has to be a generic callable that
  // accepts either layout and casts to the field types it finds.
  if (firmware.wide)
    edit(record_at<efi_loaded_image_64>(firmware.loaded_image));
  else
    edit(record_at<efi_loaded_image_32>(firmware.loaded_image));
}

std::string to_utf8(std::u16string_view units) {
  std::string text;
  auto put = [&](uint32_t point) {
    if (point < 0x100) {
      text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text.push_back(static_cast<char>(0xc0 | (point >> 6)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else if (point < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes e2 82 ac.
      text.push_back(static_cast<char>(0xe0 | (point >> 12)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else {
      text.push_back(static_cast<char>(0xf0 | (point >> 18)));
      text.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t unit = units[i];
    // A high surrogate counts as half of a pair only if a low one follows; the length test keeps
    // the look-ahead inside the text. For d83d de00 the sum is 0x10000 + 0xf400 + 0x200 = 0x1f600.
    // The extra increment then skips the low half. A surrogate without a partner is passed to put
    // as it is.
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      put(0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else {
      put(unit);
    }
  }
  return text;
}

}  // namespace

// Returns the handler that was in place so the caller can put it back later. A null handler
// selects the aborting default, so the_fault_handler is callable at any time.
fault_handler set_fault_handler(fault_handler handler) {
  fault_handler previous = the_fault_handler;
  the_fault_handler = handler ? handler : abort_on_fault;
  return previous;
}

// Can return to its caller, either because faults are being recorded or because the installed
// handler returns, so code that reports a fault must still be able to carry on with a sensible
// result.
void firmware::state::fault(fault_kind kind, const std::string& message) {
  firmware_fault reported(kind, "fake firmware: " + message);
  if (recording_faults) {
    faults.push_back(reported);
    return;
  }
  the_fault_handler(reported);
}

// The checksum field lies inside the bytes it covers and counts as zero there, so it is cleared
// first. Otherwise a second update would hash the previous checksum and give a different result
// for the same contents. header_size must already be set.
void firmware::state::update_header_crc(uint64_t table) {
  efi_table_header& header = record_at<efi_table_header>(table);
  header.crc32 = 0;
  header.crc32 = firmware_crc32(reinterpret_cast<const uint8_t*>(table), header.header_size);
}

// Rewrites the whole firmware-visible array from the vector, then the count and pointer in the
// system table, and last that table's CRC, which covers both. Any change to the vector needs this
// call to become visible. The array's capacity is not checked here; add_configuration_table does
// that before it appends.
void firmware::state::publish_configuration() {
  for (size_t i = 0; i < configuration.size(); ++i) {
    if (wide)
      record_at<efi_configuration_entry_64>(configuration_array + i * sizeof(efi_configuration_entry_64)) =
          efi_configuration_entry_64{configuration[i].guid, configuration[i].table};
    else
      record_at<efi_configuration_entry_32>(configuration_array + i * sizeof(efi_configuration_entry_32)) =
          efi_configuration_entry_32{configuration[i].guid, static_cast<uint32_t>(configuration[i].table)};
  }
  // The count is a full 64-bit word in the wide layout but 32 bits in the narrow one, where the
  // array address also has to lie below 4 GiB to survive the cast.
  if (wide) {
    auto& table = record_at<efi_system_table_64>(system_table);
    table.table_count = configuration.size();
    table.configuration_table = configuration_array;
  } else {
    auto& table = record_at<efi_system_table_32>(system_table);
    table.table_count = static_cast<uint32_t>(configuration.size());
    table.configuration_table = static_cast<uint32_t>(configuration_array);
  }
  update_header_crc(system_table);
}

// The order of steps matters: service tables and console come first because the width-dependent
// records copy their addresses, the configuration array must exist before it is published, and the
// image handle needs the loaded-image record.
firmware::state::state(bool wide_firmware) : wide(wide_firmware), memory(wide_firmware) {
  std::u16string_view vendor_text = u"Fake firmware";
  // Sized in bytes with room for a terminator: 13 characters plus one make 28.
  uint64_t vendor = take_small_record(2 * (vendor_text.size() + 1));
  for (size_t i = 0; i < vendor_text.size(); ++i) record_at<char16_t>(vendor + 2 * i) = vendor_text[i];

  boot_services = build_service_table(*this, boot_services_signature, 0, int(boot_service::count),
                                      EfiBootServicesData);
  runtime_services = build_service_table(*this, runtime_services_signature, runtime_function_base,
                                         int(runtime_service::count), EfiRuntimeServicesData);

  con_out = build_protocol(*this, text_output_function_base, text_output_slots, 1);
  // The mode record consists of 32-bit integers and one trailing boolean, so the same offsets
  // serve both widths. The protocol's mode word, which follows the function slots, is pointed at
  // it below.
  con_out_mode = take_small_record(24);
  record_at<int32_t>(con_out_mode + 0) = 1;     // MaxMode
  record_at<int32_t>(con_out_mode + 8) = 0x07;  // Attribute: light grey on black
  record_at<uint8_t>(con_out_mode + 20) = 1;    // CursorVisible
  put_word(con_out + protocol_slot_offset(uint32_t(text_output_slot::mode), wide), con_out_mode);
  con_in = build_protocol(*this, text_input_function_base, text_input_slots, 1);
  // The record's address doubles as the event's key in the events map. It belongs to the firmware
  // itself, which is why the destructor leaves it out of the leak report.
  wait_for_key = take_small_record(16);
  events[wait_for_key].key_event = true;
  put_word(con_in + protocol_slot_offset(uint32_t(text_input_slot::wait_for_key), wide), wait_for_key);

  // One handle carries both text protocols and is the one named for input, output and standard
  // error in the system table.
  console_handle = add_handle();
  find_handle(console_handle)->protocols = {{simple_text_output_guid, con_out}, {simple_text_input_guid, con_in}};

  // Sized for the larger 64-bit entries, so the narrow ones fit too. The array is allocated once
  // and never moves, which keeps a pointer read from the system table valid as entries are added.
  configuration_array = take_records(configuration_capacity * sizeof(efi_configuration_entry_64),
                                     EfiRuntimeServicesData);
  if (wide)
    build_width_records<true>(*this, vendor);
  else
    build_width_records<false>(*this, vendor);
  // With no entries yet, this stores a count of zero and the array address, and gives the system
  // table its first CRC.
  publish_configuration();

  image_handle = add_handle();
  find_handle(image_handle)->protocols = {{EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image}};
}

// --- The firmware object ---

firmware::firmware(firmware_width width) {
  // Only one firmware can exist at a time, because the width flag, the stub's system table pointer
  // and the current firmware are all globals. A test must destroy one object before it builds the
  // next.
  if (current_firmware()) {
    std::fprintf(stderr, "fake firmware: a second firmware while one is in place\n");
    std::abort();
  }
  self_ = new state(width == firmware_width::native64);
  clear_test_functions();
  set_current_firmware(self_);
  // The previous values are kept before they are overwritten, so the destructor can leave the
  // globals as it found them.
  self_->saved_is_64bit = firmware_is_64bit;
  self_->saved_system_table = boot::efi::stub_system_table;
  firmware_is_64bit = self_->wide ? 1 : 0;
  boot::efi::stub_system_table = self_->system_table;
}

// Collects the leaks while the state still exists, restores the globals and frees the state, and
// only then reports. The handler therefore runs with no firmware in place. After a successful exit
// from boot services nothing counts as a leak, since the memory then belongs to the kernel.
firmware::~firmware() {
  std::string leaks;
  if (!self_->leaks_allowed && !self_->exited_boot_services) {
    char text[96];
    for (const auto& [block, entry] : self_->pool) {
      std::snprintf(text, sizeof text, " pool block of %llu bytes at %#llx;", (unsigned long long)entry.size,
                    (unsigned long long)block);
      leaks += text;
    }
    for (const auto& [start, run] : self_->memory.runs()) {
      // Runs with another owner, such as the firmware's own records, are not allocations the code
      // under test has to free.
      if (run.owner != page_owner::pages) continue;
      std::snprintf(text, sizeof text, " %llu pages at %#llx;", (unsigned long long)run.pages,
                    (unsigned long long)start);
      leaks += text;
    }
    for (const auto& [event, entry] : self_->events) {
      if (event == self_->wait_for_key) continue;
      std::snprintf(text, sizeof text, " event %#llx;", (unsigned long long)event);
      leaks += text;
    }
  }
  firmware_is_64bit = self_->saved_is_64bit;
  boot::efi::stub_system_table = self_->saved_system_table;
  set_current_firmware(nullptr);
  release_run_stacks(*self_);
  delete self_;
  if (leaks.empty()) return;
  firmware_fault leak(fault_kind::leak, "fake firmware: never freed:" + leaks);
  // During unwinding the leak is probably a result of the first failure, so it is printed and the
  // handler is not called.
  if (std::uncaught_exceptions() > 0) {
    std::fprintf(stderr, "%s\n", leak.what());  // already failing
    return;
  }
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  // Handlers may throw types derived from std::exception, which are printed here; another type
  // would still terminate.
  try {
    the_fault_handler(leak);
  } catch (const std::exception& thrown) {
    std::fprintf(stderr, "%s\n", thrown.what());
  }
}

bool firmware::wide() const { return self_->wide; }
uint64_t firmware::system_table() const { return self_->system_table; }
uint64_t firmware::image_handle() const { return self_->image_handle; }
uint64_t firmware::console_out() const { return self_->con_out; }
uint64_t firmware::loaded_image() const { return self_->loaded_image; }

// Empty data still takes one byte, so the caller gets an address of its own. The copy is skipped
// then, as the data pointer may be null.
uint64_t firmware::place(const void* data, size_t size) {
  uint64_t address = self_->take_records(size ? size : 1);
  if (size) std::memcpy(reinterpret_cast<void*>(address), data, size);
  return address;
}

// Without the terminator, the record ends right after the last character. With it, u"ab" takes
// three units, or 6 bytes.
uint64_t firmware::place_utf16(std::u16string_view text, bool terminate) {
  std::u16string units(text);
  if (terminate) units.push_back(0);
  return place(units.data(), units.size() * sizeof(char16_t));
}

std::vector<std::u16string> firmware::console_writes() const { return self_->console; }
// Joins the separate writes before any conversion, so a surrogate pair split across two writes is
// still decoded as one character by console_text.
std::u16string firmware::console_units() const {
  std::u16string joined;
  for (const std::u16string& write : self_->console) joined += write;
  return joined;
}
std::string firmware::console_text() const { return to_utf8(console_units()); }
void firmware::clear_console() { self_->console.clear(); }

// Under narrow firmware the body runs on a low stack, because the address of a local variable
// handed to a service has to fit in 32 bits.
void firmware::run(const std::function<void()>& body) {
  if (self_->wide)
    body();
  else
    run_on_low_stack(*self_, body);
}

// Empty options store a null pointer with size 0. Other options are copied into a new record, so
// the vector may go away after the call.
void firmware::set_load_options(const std::vector<uint8_t>& bytes) {
  uint64_t options = bytes.empty() ? 0 : place(bytes.data(), bytes.size());
  edit_loaded_image(*self_, [&](auto& image) {
    image.load_options_size = static_cast<uint32_t>(bytes.size());
    image.load_options = static_cast<decltype(image.load_options)>(options);
  });
}

// The recorded size is in bytes and includes the terminator: u"ab" gives 6. An empty text still
// gives 2 bytes and a non-null pointer, unlike an empty byte vector.
void firmware::set_load_options(std::u16string_view text) {
  std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
  set_load_options(bytes);
}

void firmware::set_image(uint64_t base, uint64_t size) {
  edit_loaded_image(*self_, [&](auto& image) {
    image.image_base = static_cast<decltype(image.image_base)>(base);
    image.image_size = size;
  });
}

uint64_t firmware::new_handle() { return self_->add_handle(); }

// An unknown handle is a mistake in the test rather than in the code under test, so it throws
// directly and bypasses the fault handler.
void firmware::install_protocol(uint64_t handle, const boot::efi_guid& protocol, uint64_t interface) {
  handle_entry* entry = self_->find_handle(handle);
  if (!entry) throw std::invalid_argument("fake firmware: install_protocol on an unknown handle");
  entry->protocols.push_back({protocol, interface});
}

// Only the first call creates the protocol and its handle. Later calls replace the bytes and
// status behind the same record, so a pointer already obtained stays usable.
void firmware::install_rng_protocol(const std::vector<uint8_t>& bytes, uint64_t status) {
  if (!self_->rng_protocol) {
    self_->rng_protocol = build_protocol(*self_, rng_function_base, rng_slots, 0);
    install_protocol(new_handle(), EFI_RNG_PROTOCOL_GUID, self_->rng_protocol);
  }
  self_->rng_bytes = bytes;
  self_->rng_status = status;
}
std::vector<firmware::rng_request> firmware::rng_requests() const { return self_->rng_requests; }
void firmware::set_rng_named_algorithm_status(uint64_t status) { self_->rng_named_algorithm_status = status; }

// Unlike the random-number protocol, each call builds another record on a new handle. The answers
// are stored by record address, which lets several protocols reply differently.
uint64_t firmware::install_event_log_protocol(const boot::efi_guid& protocol,
                                              std::function<event_log_answer(uint32_t format)> answer) {
  uint64_t record = build_protocol(*self_, event_log_function_base, event_log_slots, 0);
  self_->event_log_protocols[record] = std::move(answer);
  install_protocol(new_handle(), protocol, record);
  return record;
}
std::vector<firmware::event_log_request> firmware::event_log_requests() const { return self_->event_log_requests; }

// The AFTER-th following call of FUNCTION answers STATUS.
static void script_failure(firmware::state& firmware, int function, uint64_t status, int after) {
  // The target is an absolute call number: after 3 calls so far, an AFTER of 1 selects the fourth.
  // Calls made before the failure was scripted therefore don't count towards it.
  firmware.failures[function].push_back({firmware.counts[function] + after, status});
}

// A repeated call keeps the record and its handle and changes only the reported attributes.
uint64_t firmware::install_memory_attribute_protocol(uint64_t reported) {
  if (!self_->memory_attribute_protocol) {
    self_->memory_attribute_protocol =
        build_protocol(*self_, memory_attribute_function_base, memory_attribute_slots, 0);
    install_protocol(new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, self_->memory_attribute_protocol);
  }
  self_->memory_attributes_reported = reported;
  return self_->memory_attribute_protocol;
}
// These services are published through the configuration table, not as a protocol on a handle. A
// second call swaps the address space description and leaves the table where it is.
uint64_t firmware::install_dxe_services(const std::vector<gcd_descriptor>& space) {
  if (!self_->dxe_services) {
    constexpr uint64_t dxe_signature = 0x565245535f455844ull;  // "DXE_SERV"
    self_->dxe_services =
        build_service_table(*self_, dxe_signature, dxe_function_base, dxe_slots, EfiBootServicesData);
    add_configuration_table(DXE_SERVICES_TABLE_GUID, self_->dxe_services);
  }
  self_->gcd_space = space;
  return self_->dxe_services;
}
std::vector<firmware::protection_request> firmware::protection_requests() const {
  return self_->protection_requests;
}
void firmware::fail_call(boot::efi::memory_attribute_slot slot, uint64_t status, int after) {
  script_failure(*self_, function_of(slot), status, after);
}
void firmware::fail_call(boot::efi::dxe_service service, uint64_t status, int after) {
  script_failure(*self_, function_of(service), status, after);
}

// A GUID already listed keeps its position and gets the new table, which works even when the array
// is full. Only a new GUID can hit the capacity limit. Both paths republish, so the count, the
// array and the CRC agree afterwards.
void firmware::add_configuration_table(const boot::efi_guid& guid, uint64_t table) {
  for (configuration_entry& entry : self_->configuration)
    if (same_guid(entry.guid, guid)) {
      entry.table = table;
      self_->publish_configuration();
      return;
    }
  if (self_->configuration.size() == state::configuration_capacity)
    throw std::length_error("fake firmware: configuration table full");
  self_->configuration.push_back({guid, table});
  self_->publish_configuration();
}

std::vector<firmware::configuration_entry> firmware::configuration_tables() const { return self_->configuration; }

// Name and vendor together form the key, so one name can exist under several vendors. An existing
// variable loses its old data and attributes. Empty data is stored like any other and does not
// delete the variable.
void firmware::set_variable(std::u16string_view name, const boot::efi_guid& vendor, const std::vector<uint8_t>& data,
                            uint32_t attributes) {
  self_->variables[{std::u16string(name), guid_key(vendor)}] = stored_variable{attributes, data};
}
bool firmware::has_variable(std::u16string_view name, const boot::efi_guid& vendor) const {
  return self_->variables.count({std::u16string(name), guid_key(vendor)}) != 0;
}
// An absent variable and one with empty data both give an empty vector; has_variable tells them
// apart.
std::vector<uint8_t> firmware::variable(std::u16string_view name, const boot::efi_guid& vendor) const {
  auto found = self_->variables.find({std::u16string(name), guid_key(vendor)});
  return found == self_->variables.end() ? std::vector<uint8_t>{} : found->second.data;
}

std::vector<efi_memory_descriptor> firmware::memory_map() const { return self_->current_map(); }
std::vector<firmware::unbacked_allocation> firmware::unbacked_allocations() const { return self_->unbacked; }
// Ends in the same changed_map call as change_map_key, since replacing the map is a change the map
// key has to reflect.
void firmware::set_memory_map(const std::vector<efi_memory_descriptor>& map) {
  self_->scripted_map = map;
  self_->changed_map();
}
// Real firmware may report descriptors larger than the structure, so 48 is accepted while 32 and
// 44 are refused. Code walking the map must step by the reported size, not by sizeof.
void firmware::set_descriptor_size(uint32_t bytes) {
  if (bytes < sizeof(efi_memory_descriptor) || bytes % 8 != 0)
    throw std::invalid_argument("fake firmware: a descriptor size below 40 or not a multiple of 8");
  self_->descriptor_size = bytes;
}
uint64_t firmware::map_key() const { return self_->key; }
void firmware::change_map_key() { self_->changed_map(); }
bool firmware::boot_services_exited() const { return self_->exited_boot_services; }
// As in script_failure, AFTER is added to the calls made so far, so it counts from this moment.
void firmware::grow_memory_map_after(boot::efi::boot_service service, uint32_t descriptors, int after) {
  int function = function_of(service);
  self_->growths.push_back({function, self_->counts[function] + after, descriptors});
}
void firmware::refuse_exit_boot_services(int times) { self_->exit_refusals = times; }

void firmware::fail_call(boot::efi::boot_service service, uint64_t status, int after) {
  script_failure(*self_, function_of(service), status, after);
}
void firmware::fail_call(boot::efi::runtime_service service, uint64_t status, int after) {
  script_failure(*self_, function_of(service), status, after);
}
void firmware::exit_returns() { self_->exit_returns = true; }

int firmware::call_count(boot::efi::boot_service service) const { return self_->counts[function_of(service)]; }
int firmware::call_count(boot::efi::runtime_service service) const { return self_->counts[function_of(service)]; }
int firmware::total_calls() const { return self_->total; }
size_t firmware::live_pool_blocks() const { return self_->pool.size(); }
// Counts runs by the same owner that the destructor's leak check looks for.
size_t firmware::live_page_allocations() const { return self_->memory.live_runs(page_owner::pages); }
// Silences pool blocks, pages and events alike for the rest of this firmware's life.
void firmware::allow_leaks() { self_->leaks_allowed = true; }
// The record getters return copies, so a result doesn't grow with later calls and can outlive the
// firmware.
std::vector<firmware::exit_record> firmware::exits() const { return self_->exits; }
std::vector<uint64_t> firmware::stalls() const { return self_->stalls; }
std::vector<firmware::page_request> firmware::page_requests() const { return self_->page_requests; }
std::vector<firmware::pool_request> firmware::pool_requests() const { return self_->pool_requests; }
std::vector<uint64_t> firmware::pool_frees() const { return self_->pool_frees; }
std::vector<firmware::configuration_entry> firmware::configuration_installs() const {
  return self_->configuration_installs;
}
void firmware::queue_key(uint16_t scan_code, char16_t character) { self_->keys.push_back({scan_code, character}); }
std::vector<uint64_t> firmware::timer_settings() const { return self_->timer_triggers; }
std::vector<firmware::thunk_call_record> firmware::thunk_calls() const { return self_->thunk_calls; }
// From here on faults are collected rather than passed to the handler. The destructor's leak
// report calls the handler directly and is not affected.
void firmware::record_faults() { self_->recording_faults = true; }
std::vector<firmware_fault> firmware::faults() const { return self_->faults; }

}  // namespace fake
