// A fake UEFI firmware for host tests of the stub, in either width.
//
// 64-bit: real tables in the 64-bit layouts whose slots are ms_abi functions of
// the fake, so the stub's native calls run as written.
// 32-bit: the same tables in the 32-bit layouts, in memory below 4 GiB; the stub's
// calls arrive through the replacement `call_firmware_32` of this fake, which
// decodes the word lists, writes only 32 bits of pointer-width out-parameters
// and fails the test on any pointer argument at or above 4 GiB. Code that calls
// 32-bit firmware must run on a stack below 4 GiB: wrap it in run().
//
// A pointer word passes only when it points into memory in use below 4 GiB: the
// firmware's allocations and place()d data, the live part of run()'s stack, the
// executable's data and its heap. So variables whose addresses go to the
// firmware belong inside the run() body (or are static): locals of the test
// function itself lie above 4 GiB, and a 64-bit pointer cut to 32 bits lands on
// memory that is not in use.
//
// One firmware exists at a time; constructing it points stub_system_table and
// firmware_is_64bit at it, destroying it restores both and fails the test on
// pool blocks or pages that were never freed (unless allow_leaks(), or boot
// services were exited: the memory is then the operating system's).
//
// After a successful ExitBootServices every slot of the firmware's tables
// (boot services, runtime services, the consoles) is a trap: a call is a
// bad_call fault and fails the test.
//
// Faults of the stub (a bad pointer, a double free, a call of a service the fake
// does not model, a leak) go to the fault handler. The library's own handler
// prints the fault and aborts (right for a fuzz target); GoogleTest executables
// that link fake_firmware also get fake_firmware_gtest.cpp, whose handler fails
// the running test with the message (ADD_FAILURE) and lets the faulting call
// return an error status. In record_faults() mode faults are collected instead.
//
// Modelled: the boot services RaiseTPL, RestoreTPL, AllocatePages, FreePages,
// GetMemoryMap, AllocatePool, FreePool, CreateEvent (timers without notify
// functions), SetTimer, WaitForEvent, CloseEvent, CheckEvent, the protocol
// interface services (install, uninstall, and their Multiple forms),
// HandleProtocol, OpenProtocol, CloseProtocol, LocateHandle, LocateHandleBuffer
// (all handles or by protocol), LocateProtocol, LocateDevicePath (by the
// EFI_DEVICE_PATH_PROTOCOL installed on handles), InstallConfigurationTable, Exit,
// ExitBootServices, GetNextMonotonicCount, Stall, SetWatchdogTimer,
// CalculateCrc32, CopyMem, SetMem; the runtime services GetVariable and
// SetVariable; ConOut's functions and ConIn's Reset and ReadKeyStroke. Every
// other slot is an unmodelled_service fault naming it.
//
// Executables that use the 32-bit width are linked with -no-pie (the library's
// interface link option), so the stub's globals and constants lie below 4 GiB.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "efi/efi_types.h"

namespace fake {

enum class firmware_width { native64, thunk32 };

// Exit was called: the firmware has taken control back (thrown by the fake's Exit
// unless exit_returns() was asked for).
struct firmware_exited {
  uint64_t image_handle;
  uint64_t status;  // as the firmware saw it, widened back to 64 bits
};

enum class fault_kind {
  bad_pointer,         // a pointer argument into no memory the firmware can reach
  bad_call,            // a call the firmware cannot take (wrong width, wrong This, after ExitBootServices)
  unmodelled_service,  // a slot this fake does not implement
  double_free,
  unknown_block,  // a free of memory that was never allocated
  overrun,        // a pool block written past its end
  leak,
};

struct firmware_fault : std::logic_error {
  firmware_fault(fault_kind kind, const std::string& message) : std::logic_error(message), kind(kind) {}
  fault_kind kind;
};

// Called on each fault; when it returns, the faulting call fails with an error
// status without touching memory (or, at destruction, the leak is let go). It
// may throw from a call, not from the destructor (that throw is caught and
// printed). Returns the previous handler; nullptr restores the library's own.
using fault_handler = void (*)(const firmware_fault&);
fault_handler set_fault_handler(fault_handler handler);

class firmware {
 public:
  explicit firmware(firmware_width width);
  // Reports leaks (pool blocks, pages, events left open) through the fault handler.
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  bool wide() const;
  uint64_t system_table() const;
  uint64_t image_handle() const;

  // Runs BODY as firmware-called code: on a stack below 4 GiB in the 32-bit
  // width; exceptions (fake::halted, firmware_exited, test failures) propagate.
  void run(const std::function<void()>& body);

  // Memory the firmware owns (below 4 GiB in both widths), for test data the
  // stub must find through firmware records: returns its address.
  uint64_t place(const void* data, size_t size);
  uint64_t place_utf16(std::u16string_view text, bool terminate = true);

  // --- ConOut: every OutputString call, in order ---
  std::vector<std::u16string> console_writes() const;
  std::u16string console_units() const;  // all writes joined
  // The joined units as bytes for comparison: each unit below 0x100 as one byte,
  // larger ones as UTF-8 (so "\r\n" and plain text compare directly).
  std::string console_text() const;
  void clear_console();
  uint64_t console_out() const;  // the ConOut protocol record

  // --- The image's EFI_LOADED_IMAGE_PROTOCOL (on image_handle()) ---
  void set_load_options(const std::vector<uint8_t>& bytes);  // raw LoadOptions, size in bytes
  void set_load_options(std::u16string_view text);           // UTF-16 text plus its 0 unit
  uint64_t loaded_image() const;                             // the record's address
  void set_image(uint64_t base, uint64_t size);              // ImageBase and ImageSize

  // --- Handles and protocols ---
  uint64_t new_handle();
  void install_protocol(uint64_t handle, const boot::efi_guid& protocol, uint64_t interface);

  // --- Functions of protocols a test builds itself: returns the value for a slot
  // of the test's protocol record (an ms_abi function on 64-bit firmware, a thunk
  // token on 32-bit firmware). KINDS has one letter per argument as the thunk
  // passes it: 'w' one word (UINTN, UINT32, BOOLEAN, a handle), 'p' a pointer
  // word (checked for reachability like the fake's own), 'q' a UINT64 (two words,
  // low first). BODY gets the arguments at full width and returns the function's
  // result (a status, or the pointer of a function that returns one). The
  // functions live as long as this firmware. ---
  using test_function = std::function<uint64_t(const uint64_t* args)>;
  uint64_t add_test_function(const std::string& name, const std::string& kinds, test_function body);

  // --- EFI_RNG_PROTOCOL: absent until installed (on a handle of its own).
  // GetRNG answers STATUS; on success it fills the buffer with BYTES, repeated.
  // GetInfo is not modelled. ---
  void install_rng_protocol(const std::vector<uint8_t>& bytes, uint64_t status = 0);
  struct rng_request {
    uint64_t algorithm;  // the GUID's address; 0 for the default algorithm
    uint64_t size;
    uint64_t buffer;
  };
  std::vector<rng_request> rng_requests() const;
  // GetRNG calls that name an algorithm answer STATUS instead (0: as above).
  void set_rng_named_algorithm_status(uint64_t status);

  // --- Event-log protocols (EFI_TCG2_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL), each
  // on a handle of its own: ANSWER gives GetEventLog's reply for the format asked
  // (the outputs are written on success only). Returns the protocol record. ---
  struct event_log_answer {
    uint64_t status;
    uint64_t location;
    uint64_t last_entry;
    bool truncated;
  };
  uint64_t install_event_log_protocol(const boot::efi_guid& protocol,
                                      std::function<event_log_answer(uint32_t format)> answer);
  struct event_log_request {
    uint64_t protocol;
    uint32_t format;
  };
  std::vector<event_log_request> event_log_requests() const;

  // --- EFI_MEMORY_ATTRIBUTE_PROTOCOL (on a handle of its own) and the DXE
  // services table (a configuration table): absent until installed. Set and
  // Clear only record; GetMemoryAttributes answers REPORTED. fail_call() scripts
  // refusals. ---
  uint64_t install_memory_attribute_protocol(uint64_t reported = 0);
  struct gcd_descriptor {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;
  };
  // GetMemorySpaceDescriptor answers the descriptor of SPACE holding the
  // address (EFI_NOT_FOUND outside); SetMemorySpaceAttributes only records.
  uint64_t install_dxe_services(const std::vector<gcd_descriptor>& space);
  struct protection_request {
    std::string function;  // e.g. "MemoryAttribute.SetMemoryAttributes"
    uint64_t base, length, attributes;  // GetMemorySpaceDescriptor: the address, 0, 0
  };
  std::vector<protection_request> protection_requests() const;
  void fail_call(boot::efi::memory_attribute_slot slot, uint64_t status, int after = 0);
  void fail_call(boot::efi::dxe_service service, uint64_t status, int after = 0);

  // --- Configuration tables (InstallConfigurationTable edits the same list) ---
  struct configuration_entry {
    boot::efi_guid guid;
    uint64_t table;
  };
  void add_configuration_table(const boot::efi_guid& guid, uint64_t table);
  std::vector<configuration_entry> configuration_tables() const;

  // --- Variables (GetVariable / SetVariable) ---
  void set_variable(std::u16string_view name, const boot::efi_guid& vendor, const std::vector<uint8_t>& data,
                    uint32_t attributes = 0x6);  // boot-service and runtime access
  bool has_variable(std::u16string_view name, const boot::efi_guid& vendor) const;
  std::vector<uint8_t> variable(std::u16string_view name, const boot::efi_guid& vendor) const;

  // --- Memory map ---
  // By default the map describes the firmware's memory as it is: its own records,
  // every allocation with its type, the rest as conventional memory. A scripted
  // map replaces that (allocations then no longer show).
  std::vector<boot::efi::efi_memory_descriptor> memory_map() const;
  void set_memory_map(const std::vector<boot::efi::efi_memory_descriptor>& map);
  void set_descriptor_size(uint32_t bytes);  // the stride; 48 by default, as real firmware
  uint64_t map_key() const;
  // With a scripted map, AllocateAddress of a page run outside the fake's own
  // memory succeeds when one EfiConventionalMemory descriptor of that map holds
  // it (and no earlier such allocation overlaps it): the pages are not backed,
  // only recorded here. FreePages of exactly such a run gives it back.
  struct unbacked_allocation {
    uint64_t address;
    uint64_t pages;
    uint32_t memory_type;
  };
  std::vector<unbacked_allocation> unbacked_allocations() const;  // live ones, in order
  void change_map_key();  // as if the firmware had allocated something behind the stub's back
  bool boot_services_exited() const;
  // After the AFTER-th following call (0 = the next) of SERVICE returns, the map
  // gains DESCRIPTORS descriptors of reserved memory (apart from each other and
  // from all other memory, so they never merge) and its key changes: the
  // firmware allocating behind the stub's back.
  void grow_memory_map_after(boot::efi::boot_service service, uint32_t descriptors, int after = 0);
  // The next TIMES calls of ExitBootServices (-1: every call) answer
  // EFI_INVALID_PARAMETER, as if the key were stale, and exit nothing.
  void refuse_exit_boot_services(int times = 1);

  // --- Scripted failures: the N-th following call (0 = the next) of SERVICE
  // returns STATUS without doing anything ---
  void fail_call(boot::efi::boot_service service, uint64_t status, int after = 0);
  void fail_call(boot::efi::runtime_service service, uint64_t status, int after = 0);
  // Exit records its arguments and returns EFI_SUCCESS instead of throwing.
  void exit_returns();

  // --- What the stub did ---
  int call_count(boot::efi::boot_service service) const;
  int call_count(boot::efi::runtime_service service) const;
  int total_calls() const;
  size_t live_pool_blocks() const;
  size_t live_page_allocations() const;
  void allow_leaks();
  struct exit_record {
    uint64_t image_handle;
    uint64_t status;  // as the firmware saw it, widened to 64 bits
  };
  std::vector<exit_record> exits() const;
  std::vector<uint64_t> stalls() const;  // microseconds of each Stall
  // Every AllocatePages and AllocatePool call as it came in, scripted failures included.
  struct page_request {
    uint32_t allocate_type;
    uint32_t memory_type;
    uint64_t pages;
    uint64_t address_in;  // the ceiling or the address asked for (0 without an address)
  };
  struct pool_request {
    uint32_t memory_type;
    uint64_t size;
  };
  std::vector<page_request> page_requests() const;
  std::vector<pool_request> pool_requests() const;
  // Every FreePool block address and every InstallConfigurationTable call
  // (table 0 removes), as they came in, scripted failures included.
  std::vector<uint64_t> pool_frees() const;
  std::vector<configuration_entry> configuration_installs() const;

  // --- Keys and timers: time passes only when nothing else can happen, so
  // WaitForEvent reports a queued key first, else an armed timer ---
  void queue_key(uint16_t scan_code, char16_t character);  // read by ConIn.ReadKeyStroke
  std::vector<uint64_t> timer_settings() const;             // SetTimer trigger times (100 ns units)
  // Argument words of the thunk calls, in order (32-bit width only).
  struct thunk_call_record {
    boot::efi::boot_service service;  // boot_service::count for other functions
    std::vector<uint32_t> words;
    std::string function;  // e.g. "AllocatePool", "ConOut.OutputString", "GetVariable"
  };
  std::vector<thunk_call_record> thunk_calls() const;

  // Faults of calls are collected (and the faulting call fails) instead of going to
  // the handler; a leak found at destruction still goes to the handler.
  void record_faults();
  std::vector<firmware_fault> faults() const;

  struct state;  // the fake's internals

 private:
  state* self_;
};

}  // namespace fake
