// The device test application: a 64-bit EFI application that the shell starts
// before the image. It dresses the firmware up as the boot cases need, then
// loads \zemri.efi from its own volume and starts it with the rest of its
// command line as load options:
//
//   \device_app.efi [edid=N] [apple] [vendor=TEXT] [revision=N] [pci] [mok=N]
//                   [unaccepted_table=N] -- IMAGE OPTIONS
//
// edid=N      an EDID protocol (active) with SizeOfEdid N on every graphics
//             handle; the bytes are edid_pattern(i) for i < 256
// apple       fake Apple device-properties (version 0x10000) and set-OS
//             (version 2) protocols
// vendor=TEXT the system table's firmware vendor becomes TEXT
// revision=N  and its firmware revision N (decimal or 0x hexadecimal)
// pci         lists the PCI I/O handles with their ROM sizes (a diagnostic)
// mok=N       sets the volatile variable MokSBStateRT to the byte N
// unaccepted_table=N
//             installs an unaccepted-memory configuration table of version N
//             (2 MiB units from 0, one bitmap byte, nothing marked)
//
// Started without "--" in its load options (by the boot manager, which passes
// none), it reads the same words from the file \device_app.options on its volume.
//
// Every call the image makes into the fake protocols is printed on ConOut as it
// happens, lines "uefi-device-app: ...".
#include <stddef.h>
#include <stdint.h>

#include "efi/efi_types.h"

namespace device_app {

namespace {

using namespace boot::efi;
using boot::efi_guid;

// --- What the application calls of the firmware ------------------------------

struct boot_services_table {
  efi_table_header header;
  // Indexed by the enumerator's value, so the enumerators must follow the firmware table's order
  // without a gap; one wrong value would make at() return a neighbouring service.
  void* slots[size_t(boot_service::count)];

  // The caller names the signature and nothing checks it against the slot. The function types
  // state no calling convention, so the compiler's default must be the one the firmware uses.
  template <typename Function>
  Function* at(boot_service service) const {
    return reinterpret_cast<Function*>(slots[size_t(service)]);
  }
};

using handle_protocol_fn = efi_status(void* handle, const efi_guid* protocol, void** interface);
using install_protocol_fn = efi_status(void** handle, const efi_guid* protocol, uint32_t type, void* interface);
using locate_handle_buffer_fn = efi_status(uint32_t search, const efi_guid* protocol, void* key, uint64_t* count,
                                           void*** buffer);
using allocate_pool_fn = efi_status(uint32_t type, uint64_t size, void** buffer);
using free_pool_fn = efi_status(void* buffer);
using install_configuration_table_fn = efi_status(const efi_guid* guid, void* table);
using load_image_fn = efi_status(uint8_t boot_policy, void* parent, const void* path, void* source, uint64_t size,
                                 void** image);
using start_image_fn = efi_status(void* image, uint64_t* exit_data_size, char16_t** exit_data);
using calculate_crc32_fn = efi_status(const void* data, uint64_t size, uint32_t* crc);
using output_string_fn = efi_status(void* protocol, const char16_t* text);
using set_variable_fn = efi_status(const char16_t* name, const efi_guid* vendor, uint32_t attributes, uint64_t size,
                                   const void* data);
using open_volume_fn = efi_status(void* file_system, void** root);
using file_open_fn = efi_status(void* file, void** opened, const char16_t* name, uint64_t mode, uint64_t attributes);
using file_read_fn = efi_status(void* file, uint64_t* size, void* buffer);
using file_close_fn = efi_status(void* file);

inline constexpr uint32_t EFI_NATIVE_INTERFACE = 0;
inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

efi_system_table_64* system_table;
// Both pointers are set by device_app_main before run; the functions below use them without a null
// check.
const boot_services_table* services;

// --- Console ------------------------------------------------------------------

struct line {
  // Room for 199 characters and the terminator. The array starts without a value, so a line needs
  // one add before it is read; note() does that.
  char text[200];
  size_t length = 0;
  // Stops silently when the line is full, so an overlong message loses its tail, closing line
  // break included. The text stays terminated after each call.
  line& add(const char* part) {
    while (*part && length + 1 < sizeof(text)) text[length++] = *part++;
    text[length] = 0;
    return *this;
  }
  line& hex(uint64_t value) {
    // "0x", up to sixteen digits and the terminator: 2 + 16 + 1 = 19.
    char digits[19] = "0x";
    // Skips leading zero digits but stops at shift 0, so that 0 still prints as 0x0. For 0x1f4 the
    // shift falls from 60 to 8, and the digits 1, f and 4 follow.
    int shift = 60;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    int at = 2;
    for (; shift >= 0; shift -= 4) digits[at++] = "0123456789abcdef"[(value >> shift) & 0xf];
    digits[at] = 0;
    return add(digits);
  }
};

void say(const line& message) {
  // con_out plus the slot's offset is the address of a function pointer, hence the extra level of
  // indirection and the load through it.
  auto* output = *reinterpret_cast<output_string_fn**>(system_table->con_out +
                                                       protocol_slot_offset(uint32_t(text_output_slot::output_string), true));
  // ConOut takes UTF-16, so the ASCII text is widened in pieces of at most 63 characters plus a
  // terminator: a line of 150 goes out as 63, 63 and 24.
  char16_t chunk[64];
  const char* text = message.text;
  while (*text) {
    size_t length = 0;
    while (*text && length < 63) chunk[length++] = static_cast<unsigned char>(*text++);
    chunk[length] = 0;
    output(reinterpret_cast<void*>(system_table->con_out), chunk);
  }
}

line note() { return line().add("uefi-device-app: "); }

// --- The EDID protocol ----------------------------------------------------------

constexpr size_t edid_capacity = 256;
uint8_t edid_data[edid_capacity];
// One instance serves all graphics handles. The firmware stores the pointer rather than a copy, so
// the instance and its data have static storage and last while the image runs.
efi_edid_protocol_64 edid_protocol;

// Also computed by the boot cases (uefi_device_cases.py).
uint8_t edid_pattern(size_t i) { return uint8_t(i * 7 + 3); }

void install_edid(uint32_t size) {
  // The whole array is filled whatever size is reported. The pattern wraps at a byte: index 36
  // gives 255, index 37 gives 262 - 256 = 6.
  for (size_t i = 0; i < edid_capacity; ++i) edid_data[i] = edid_pattern(i);
  // Reported as given, independent of edid_capacity: edid=128 announces half of the bytes that are
  // there.
  edid_protocol.size_of_edid = size;
  edid_protocol.edid = reinterpret_cast<uintptr_t>(edid_data);
  void** handles = nullptr;
  uint64_t count = 0;
  efi_status status = services->at<locate_handle_buffer_fn>(boot_service::locate_handle_buffer)(
      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (efi_failed(status)) {
    say(note().add("no graphics handles (").hex(status).add(")\r\n"));
    return;
  }
  uint64_t installed = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The install service takes the address of a handle and may write to it, so it gets a copy. As
    // the handle is not null, the protocol is added to it instead of to a new handle.
    void* handle = handles[i];
    if (!efi_failed(services->at<install_protocol_fn>(boot_service::install_protocol_interface)(
            &handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &edid_protocol)))
      ++installed;
  }
  // LocateHandleBuffer allocates the array for its caller, who has to free it; the failure path
  // above has nothing to free.
  services->at<free_pool_fn>(boot_service::free_pool)(handles);
  say(note().add("EDID of ").hex(size).add(" bytes on ").hex(installed).add(" of ").hex(count)
          .add(" graphics handles\r\n"));
}

// --- The Apple protocols ------------------------------------------------------------

// The properties blob; the first size query reports a smaller size than the
// blob has, so that the image must retry after EFI_BUFFER_TOO_SMALL.
constexpr uint32_t properties_size = 120;
// Must stay below properties_size. An image that trusts the first answer comes back with 100
// bytes, is told 120, and succeeds with its next buffer.
constexpr uint32_t properties_first_report = 100;
uint8_t properties_blob[properties_size];
bool properties_size_reported;

// Also computed by the boot cases.
uint8_t properties_pattern(size_t i) { return uint8_t(0xa5 ^ (i * 13)); }

// The size is in and out: the buffer's capacity on entry, the needed or written size on return.
// The expected sequence is null gives 100, a buffer of 100 gives 120, a buffer of 120 gets the
// data.
efi_status get_all_properties(void* protocol, void* buffer, uint32_t* size) {
  (void)protocol;
  // Kept for the log line, because every branch overwrites *size.
  uint32_t given = *size;
  efi_status status;
  if (buffer == nullptr && !properties_size_reported) {
    // Set once and not cleared, so later null queries report the full 120 bytes.
    properties_size_reported = true;
    *size = properties_first_report;
    status = EFI_BUFFER_TOO_SMALL;
  } else if (buffer == nullptr || given < properties_size) {
    *size = properties_size;
    status = EFI_BUFFER_TOO_SMALL;
  } else {
    __builtin_memcpy(buffer, properties_blob, properties_size);
    *size = properties_size;
    status = EFI_SUCCESS;
  }
  say(note().add("get_all_properties buffer=").add(buffer ? "set" : "null").add(" size=").hex(given)
          .add(" -> ").hex(status).add(" size=").hex(*size).add("\r\n"));
  return status;
}

// Fills the protocol's other entries, so that a call to one of them returns an error and does not
// jump through a null pointer.
efi_status unused_property_entry() { return EFI_UNSUPPORTED; }

struct apple_device_properties_protocol {
  // The version comes first and the function pointers follow; the image finds an entry by its
  // position, so the order of these members is fixed.
  uint64_t version;
  void* entries[4];
} properties_protocol;

void say_text_call(const char* name, const char* text) {
  line message = note().add(name).add(" \"");
  message.add(text).add("\"\r\n");
  say(message);
}

efi_status set_os_version(const char* text) {
  say_text_call("set_os_version", text);
  return EFI_SUCCESS;
}

efi_status set_os_vendor(const char* text) {
  say_text_call("set_os_vendor", text);
  return EFI_SUCCESS;
}

struct apple_set_os_protocol {
  uint64_t version;
  // Unlike get_all_properties, these entries take the text alone, with no protocol pointer in
  // front.
  efi_status (*set_os_version)(const char*);
  efi_status (*set_os_vendor)(const char*);
} set_os_protocol;

void install_apple() {
  for (size_t i = 0; i < properties_size; ++i) properties_blob[i] = properties_pattern(i);
  properties_protocol.version = 0x10000;
  for (auto& entry : properties_protocol.entries) entry = reinterpret_cast<void*>(&unused_property_entry);
  // Has to follow the loop, which puts the placeholder into all four entries.
  properties_protocol.entries[3] = reinterpret_cast<void*>(&get_all_properties);
  set_os_protocol = {2, &set_os_version, &set_os_vendor};
  auto* install = services->at<install_protocol_fn>(boot_service::install_protocol_interface);
  // A null handle makes the firmware create a new one, so each of the two protocols gets a handle
  // of its own.
  void* properties_handle = nullptr;
  void* set_os_handle = nullptr;
  efi_status first = install(&properties_handle, &APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                             &properties_protocol);
  efi_status second = install(&set_os_handle, &APPLE_SET_OS_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &set_os_protocol);
  say(note().add("Apple protocols installed (").hex(first).add(", ").hex(second).add(")\r\n"));
}

// --- The system table -----------------------------------------------------------------

char16_t vendor_text[32];

void patch_system_table(const char* vendor, bool set_revision, uint32_t revision) {
  if (vendor) {
    // The words are ASCII and the table wants UTF-16, so the text is widened into a static buffer
    // that outlives this call. At most 31 characters fit before the terminator; the rest is cut.
    size_t i = 0;
    for (; vendor[i] && i + 1 < sizeof(vendor_text) / 2; ++i) vendor_text[i] = static_cast<unsigned char>(vendor[i]);
    vendor_text[i] = 0;
    system_table->firmware_vendor = reinterpret_cast<uintptr_t>(vendor_text);
  }
  if (set_revision) system_table->firmware_revision = revision;
  // The header's checksum is defined with its own field taken as zero. The field is therefore
  // cleared after the other changes, the sum is taken over header_size bytes, and the result is
  // stored last; a later change to the table would make it stale.
  system_table->header.crc32 = 0;
  uint32_t crc = 0;
  services->at<calculate_crc32_fn>(boot_service::calculate_crc32)(system_table, system_table->header.header_size,
                                                                    &crc);
  system_table->header.crc32 = crc;
  say(note().add("firmware vendor \"").add(vendor ? vendor : "(unchanged)").add("\" revision ")
          .hex(system_table->firmware_revision).add("\r\n"));
}

// --- Variables --------------------------------------------------------------------------

inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// The volatile verdict a first-stage loader leaves for this boot; the image must honour it.
void set_mok_state(uint8_t value) {
  auto* runtime = reinterpret_cast<uint8_t*>(system_table->runtime_services);
  // The services table is addressed by byte offset, and the function pointer is loaded from the
  // slot found there.
  auto* set_variable = *reinterpret_cast<set_variable_fn**>(
      runtime + service_slot_offset(uint32_t(runtime_service::set_variable), true));
  // One byte of data, read from the parameter itself. Without the non-volatile attribute the
  // variable does not survive a reset.
  efi_status status = set_variable(u"MokSBStateRT", &MOK_VARIABLE_VENDOR_GUID,
                                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value);
  say(note().add(efi_failed(status) ? "error: " : "").add("MokSBStateRT=").hex(value).add(" set (").hex(status)
          .add(")\r\n"));
}

// --- The unaccepted-memory table ----------------------------------------------------------

inline constexpr efi_guid UNACCEPTED_MEMORY_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
inline constexpr uint32_t EfiACPIReclaimMemory = 9;

struct unaccepted_table {
  uint32_t version;
  uint32_t unit_size;
  uint64_t phys_base;
  uint64_t bitmap_size;
  // One byte has eight bits, one per unit, so with units of 2 MiB the table describes 16 MiB from
  // phys_base.
  uint8_t bitmap[1];
};

// As firmware that hands over unaccepted memory would, in pool memory the
// kernel keeps.
void install_unaccepted_table(uint32_t version) {
  void* buffer = nullptr;
  // The members take 25 bytes, and alignment to 8 rounds the structure up to 32.
  efi_status status = services->at<allocate_pool_fn>(boot_service::allocate_pool)(
      EfiACPIReclaimMemory, sizeof(unaccepted_table), &buffer);
  if (!efi_failed(status)) {
    auto* table = static_cast<unaccepted_table*>(buffer);
    *table = {version, 0x200000, 0, 1, {0}};
    // The firmware records the table's address, not its contents, so the pool buffer is not freed
    // once it is installed.
    status = services->at<install_configuration_table_fn>(boot_service::install_configuration_table)(
        &UNACCEPTED_MEMORY_TABLE_GUID, table);
  }
  // The status is that of the allocation if it failed, otherwise that of the installation; one
  // line reports both.
  say(note().add(efi_failed(status) ? "error: " : "").add("unaccepted-memory table of version ").hex(version)
          .add(" installed (").hex(status).add(")\r\n"));
}

// --- Diagnostic: the PCI I/O handles and their ROMs -------------------------------

inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
using get_location_fn = efi_status(void* pci_io, uint64_t* segment, uint64_t* bus, uint64_t* device, uint64_t* function);

void list_pci() {
  void** handles = nullptr;
  uint64_t count = 0;
  if (efi_failed(services->at<locate_handle_buffer_fn>(boot_service::locate_handle_buffer)(
          ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles)))
    return;
  for (uint64_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (efi_failed(services->at<handle_protocol_fn>(boot_service::handle_protocol)(handles[i], &EFI_PCI_IO_PROTOCOL_GUID,
                                                                                  &interface)))
      continue;
    // The protocol is read as an array of 64-bit slots: 14 is GetLocation, 18 the ROM size and 19
    // the address of the ROM image. This holds only with 64-bit firmware, where pointers fill a
    // slot each.
    auto* slots = static_cast<uint64_t*>(interface);
    // Zeroed first, because the result of get_location is not checked: a failed call then prints
    // zeros and no stray values.
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    reinterpret_cast<get_location_fn*>(slots[14])(interface, &segment, &bus, &device, &function);
    say(note().add("pci ").hex(bus).add(":").hex(device).add(".").hex(function).add(" rom_size ").hex(slots[18])
            .add(" rom_image ").hex(slots[19]).add("\r\n"));
  }
}

// --- Options -------------------------------------------------------------------------------

// Our own words, ASCII, split at spaces; the image's options stay UTF-16.
struct options {
  static constexpr size_t word_capacity = 64;
  // Eight words of at most 63 characters; split_options drops longer or further ones without a
  // message.
  char words[8][word_capacity];
  size_t count = 0;
  // Points into the text that was split, not to a copy, so that text has to stay in place until
  // the image has finished with its options.
  const char16_t* image_options = nullptr;  // behind "-- "; null: none
  uint32_t image_options_bytes = 0;          // terminator included
};

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // True only when both texts end together: "pci" and "pcix" stop at the terminator and the x,
  // which differ.
  return *a == *b;
}

// Sets *rest only on a match. "edid=128" with the prefix "edid=" leaves "128"; a bare "edid="
// leaves an empty text, which number() turns into 0.
bool starts(const char* text, const char* prefix, const char** rest) {
  while (*prefix && *text == *prefix) ++text, ++prefix;
  if (*prefix) return false;
  *rest = text;
  return true;
}

uint64_t number(const char* text) {
  uint64_t value = 0;
  if (text[0] == '0' && text[1] == 'x') {
    // Reads up to the terminator and expects hexadecimal digits throughout. Setting bit 0x20 folds
    // capitals to small letters, so 0x1F gives 1 * 16 + 15 = 31.
    for (text += 2; *text; ++text)
      value = value * 16 + uint64_t(*text <= '9' ? *text - '0' : (*text | 0x20) - 'a' + 10);
  } else {
    // Stops at the first character that is no digit, so "12k" gives 12.
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + uint64_t(*text - '0');
  }
  return value;
}

// The shell's line: the program path, our words, "--", the image's options.
void split_options(const char16_t* text, size_t units, options& parsed) {
  size_t at = 0;
  bool program = true;
  while (at < units && text[at]) {
    while (at < units && text[at] == u' ') ++at;
    // Only spaces were left, so there is no further word.
    if (at >= units || !text[at]) break;
    size_t start = at;
    while (at < units && text[at] && text[at] != u' ') ++at;
    size_t length = at - start;
    // The first word is the program's path and is dropped, which is why the options file's line
    // needs a placeholder there.
    if (program) {
      program = false;
      continue;
    }
    if (length == 2 && text[start] == u'-' && text[start + 1] == u'-') {
      // Skips a single space; any further ones belong to the image's options and are passed on.
      if (at < units && text[at] == u' ') ++at;
      size_t end = at;
      while (end < units && text[end]) ++end;
      parsed.image_options = text + at;
      // In bytes, with one unit added for the terminator. In "a.efi apple -- quiet" the options
      // start at unit 15 and end at 20, so the size is (20 - 15 + 1) * 2 = 12.
      parsed.image_options_bytes = uint32_t((end - at + 1) * 2);
      return;
    }
    if (parsed.count < 8 && length < options::word_capacity) {
      for (size_t i = 0; i < length; ++i) parsed.words[parsed.count][i] = char(text[start + i]);
      parsed.words[parsed.count][length] = 0;
      ++parsed.count;
    }
  }
}

// The words of \device_app.options (ASCII, one line) as UTF-16, led by a
// placeholder for the program path.
char16_t file_line[512];

// Returns the units in file_line without the terminator. 0 means that the volume or the file could
// not be opened or read; run then keeps what it parsed first.
size_t read_options_file(void* device) {
  void* interface = nullptr;
  if (efi_failed(services->at<handle_protocol_fn>(boot_service::handle_protocol)(
          device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface)))
    return 0;
  auto* file_system = static_cast<efi_simple_file_system_64*>(interface);
  void* root = nullptr;
  if (efi_failed(reinterpret_cast<open_volume_fn*>(file_system->open_volume)(file_system, &root))) return 0;
  auto* root_file = static_cast<efi_file_protocol_64*>(root);
  void* opened = nullptr;
  efi_status status = reinterpret_cast<file_open_fn*>(root_file->open)(root, &opened, u"\\device_app.options", 1, 0);
  size_t units = 0;
  if (!efi_failed(status)) {
    auto* file = static_cast<efi_file_protocol_64*>(opened);
    // Three units of file_line are set aside for the two placeholder units and the terminator: 509
    // + 3 = 512. A longer file is read only up to this size.
    char bytes[sizeof(file_line) / 2 - 3];
    // Capacity on entry; the read replaces it with the number of bytes it delivered, which bounds
    // the loop below.
    uint64_t size = sizeof(bytes);
    if (!efi_failed(reinterpret_cast<file_read_fn*>(file->read)(opened, &size, bytes))) {
      // A single dash, which split_options drops as the program path. It is written only after a
      // successful read, so an empty file still yields 2 units and a failed read yields 0.
      file_line[units++] = u'-';
      file_line[units++] = u' ';
      for (uint64_t i = 0; i < size && bytes[i] != '\r' && bytes[i] != '\n'; ++i)
        file_line[units++] = static_cast<unsigned char>(bytes[i]);
    }
    reinterpret_cast<file_close_fn*>(file->close)(opened);
  }
  reinterpret_cast<file_close_fn*>(root_file->close)(root);
  file_line[units] = 0;
  say(note().add("options file: ").hex(units).add(" units\r\n"));
  return units;
}

// --- Starting the image ------------------------------------------------------------------

constexpr char16_t image_name[] = u"\\zemri.efi";

// The device's path, then a file-path node for the image, then the end node.
uint8_t image_path[512];

// Builds the path in a static buffer, which the next call overwrites. Returns null when the device
// has no path or the path does not fit.
const void* image_device_path(void* device) {
  void* interface = nullptr;
  if (efi_failed(services->at<handle_protocol_fn>(boot_service::handle_protocol)(device, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                                &interface)))
    return nullptr;
  const uint8_t* node = static_cast<const uint8_t*>(interface);
  size_t used = 0;
  while (!(node[0] == 0x7f && node[1] == 0xff)) {
    // The length is little-endian and counts the node's own four header bytes.
    size_t length = node[2] | size_t(node[3]) << 8;
    // A length below 4 is malformed, and 0 would keep the loop on the same node for ever. The 64
    // spare bytes hold what is appended below: a file node of 4 + 22 bytes and an end node of 4,
    // together 30.
    if (length < 4 || used + length + 64 > sizeof(image_path)) return nullptr;
    __builtin_memcpy(image_path + used, node, length);
    used += length;
    node += length;
  }
  // sizeof counts the name's terminator, which a file-path node must contain: 11 units are 22
  // bytes, and the node is 26. That fits the low length byte, so the high one is 0.
  size_t file_node = 4 + sizeof(image_name);
  image_path[used] = 4;      // media
  image_path[used + 1] = 4;  // file path
  image_path[used + 2] = uint8_t(file_node);
  image_path[used + 3] = 0;
  __builtin_memcpy(image_path + used + 4, image_name, sizeof(image_name));
  used += file_node;
  const uint8_t end[4] = {0x7f, 0xff, 4, 0};
  __builtin_memcpy(image_path + used, end, 4);
  return image_path;
}

// The order matters: the firmware is dressed up before the image is loaded, and the image gets its
// options between loading and starting. Failures of single options are only printed; a failure to
// load the image ends the run.
efi_status run(void* own_handle) {
  void* interface = nullptr;
  efi_status status = services->at<handle_protocol_fn>(boot_service::handle_protocol)(
      own_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (efi_failed(status)) return status;
  auto* own = static_cast<efi_loaded_image_64*>(interface);
  options parsed;
  split_options(reinterpret_cast<const char16_t*>(own->load_options), own->load_options_size / 2, parsed);
  // The file is consulted whenever "--" was absent, even if the load options held other words.
  if (!parsed.image_options) {
    size_t units = read_options_file(reinterpret_cast<void*>(own->device_handle));
    if (units) {
      // Clears the first attempt, because split_options appends to the words already there and
      // they would otherwise be applied along with the file's.
      parsed = options();
      split_options(file_line, units, parsed);
    }
  }

  // Vendor and revision are collected here and applied after the loop, so that the table's
  // checksum is computed once. If one is repeated, the last value counts; the other options act at
  // once, in the order given.
  const char* vendor = nullptr;
  bool set_revision = false;
  uint32_t revision = 0;
  for (size_t i = 0; i < parsed.count; ++i) {
    const char* word = parsed.words[i];
    const char* value;
    if (starts(word, "edid=", &value)) install_edid(uint32_t(number(value)));
    else if (same(word, "apple")) install_apple();
    else if (same(word, "pci")) list_pci();
    else if (starts(word, "mok=", &value)) set_mok_state(uint8_t(number(value)));
    else if (starts(word, "unaccepted_table=", &value)) install_unaccepted_table(uint32_t(number(value)));
    else if (starts(word, "vendor=", &value)) vendor = value;
    else if (starts(word, "revision=", &value)) set_revision = true, revision = uint32_t(number(value));
    else say(note().add("error: unknown option ").add(word).add("\r\n"));
  }
  if (vendor || set_revision) patch_system_table(vendor, set_revision, revision);

  const void* path = image_device_path(reinterpret_cast<void*>(own->device_handle));
  if (!path) {
    say(note().add("error: no device path for the image\r\n"));
    return EFI_LOAD_ERROR;
  }
  void* image = nullptr;
  // With no source buffer the firmware reads the file itself from the path. Loading does not run
  // the image, which leaves room to set its options.
  status = services->at<load_image_fn>(boot_service::load_image)(0, own_handle, path, nullptr, 0, &image);
  if (efi_failed(status)) {
    say(note().add("error: LoadImage failed (").hex(status).add(")\r\n"));
    return status;
  }
  status = services->at<handle_protocol_fn>(boot_service::handle_protocol)(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                                          &interface);
  if (efi_failed(status)) return status;
  auto* loaded = static_cast<efi_loaded_image_64*>(interface);
  // The image reads the options in place, from this application's own load options or from
  // file_line; both remain while StartImage runs. Without "--" they are null and of size 0.
  loaded->load_options = reinterpret_cast<uintptr_t>(parsed.image_options);
  loaded->load_options_size = parsed.image_options ? parsed.image_options_bytes : 0;
  say(note().add("starting \\zemri.efi\r\n"));
  // Returns only when the image exits or returns. Until then this application stays loaded, and
  // with it the fake protocols' code and data.
  status = services->at<start_image_fn>(boot_service::start_image)(image, nullptr, nullptr);
  say(note().add("image returned ").hex(status).add("\r\n"));
  return status;
}

}  // namespace

}  // namespace device_app

extern "C" boot::efi::efi_status device_app_main(void* image_handle, boot::efi::efi_system_table_64* system_table) {
  // The parameter hides the variable of the same name, hence the qualification. Both globals must
  // be set before run, which calls the firmware through them straight away.
  device_app::system_table = system_table;
  device_app::services = reinterpret_cast<const device_app::boot_services_table*>(system_table->boot_services);
  return device_app::run(image_handle);
}
