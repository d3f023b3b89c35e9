// A simulated real-mode PC for the setup program's hosted build: 1 MiB of
// memory (plus the 64 KiB above it that A20 uncovers), the segment registers,
// a scripted BIOS that takes the register record, devices behind the I/O ports
// (keyboard controller, port 0x92, VGA registers, a UART), CPUID and MSRs.
// It defines the privileged operations that setup/machine.h declares for the
// hosted build; every call goes to the installed pc.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "fake_uart.h"
#include "setup/bios_call.h"
#include "setup/machine.h"

namespace realmode {

using boot::setup::bios_call_frame;
using boot::setup::descriptor_table_pointer;

// Thrown where the real program would stop: a halt, the switch to protected
// mode, a key read with no key left (a test that forgot to queue one).
struct halted {};
struct entered_protected_mode {
  uint32_t entry;
  uint32_t block;
  uint32_t stack;  // linear: SS * 16 + ESP
};
struct out_of_keys : std::runtime_error {
  out_of_keys() : std::runtime_error("the setup program waits for a key that no test queued") {}
};

// Memory reachable from real mode: up to 0xffff:0xffff.
inline constexpr uint32_t memory_size = 0x10fff0;
// Where the hosted build keeps the setup program's visible_data (the block, the
// probe buffers, the descriptor table), inside the zero-initialised range.
inline constexpr uint32_t visible_data_offset = 0x4780;

struct cpuid_leaf {
  uint32_t eax, ebx, ecx, edx;
};

enum class port_op : uint8_t { in8, out8, out16 };
struct port_access {
  port_op op;
  uint16_t port;
  uint16_t value;
  bool operator==(const port_access&) const = default;
};

struct bios_call_record {
  uint8_t vector;
  bios_call_frame in;
  bios_call_frame out;
  uint8_t ah() const { return uint8_t(in.eax >> 8); }
  uint16_t ax() const { return uint16_t(in.eax); }
};

// --- The scripted BIOS ---------------------------------------------------------

// One E820 answer as given, for maps that break the rules.
struct e820_answer {
  bool carry = false;
  uint32_t signature = 0x534d4150;
  boot::memory_map_entry entry{};
  uint32_t next = 0;  // EBX returned
};

struct disk {
  uint8_t drive = 0x80;
  bool edd = true;
  uint8_t edd_version = 0x30;
  uint16_t interface_support = 0x0007;
  bool legacy_ok = true;
  uint16_t max_cylinder = 1023;
  uint8_t max_head = 15;
  uint8_t sectors_per_track = 63;
  uint16_t sector_size = 512;  // in the EDD parameters
  std::vector<uint8_t> first_sector = std::vector<uint8_t>(512);
  bool read_ok = true;
};

struct vesa_mode {
  uint16_t number;
  uint16_t attributes;
  uint16_t x, y;
  uint8_t bits_per_pixel = 0;
  uint8_t memory_model = 0;
  uint8_t planes = 1;
  uint8_t image_pages = 0;
  uint16_t line_bytes = 0;
  uint32_t framebuffer = 0;
  uint8_t colour_fields[8] = {};
};

enum class adapter : uint8_t { cga, ega, vga };

struct video_bios {
  adapter kind = adapter::vga;
  uint8_t mode = 3;
  uint8_t cursor_row = 0, cursor_column = 0;
  uint8_t cursor_start = 0x0d, cursor_end = 0x0e;
  uint16_t scan_lines = 0;       // of the text mode now set; 0 = the adapter's usual
  uint16_t next_scan_lines = 0;  // chosen by AX=1201h BL=30h for the next mode set
  std::string teletype;       // every byte written through AH=0Eh
  // BIOS text modes beyond 3 and 7 that a mode set accepts: mode -> {columns, rows}.
  std::map<uint8_t, std::pair<uint16_t, uint16_t>> extra_text_modes;
  std::vector<uint8_t> mode_sets;  // AH=00h, in order

  bool vesa = true;
  uint16_t vesa_version = 0x0300;
  uint32_t vesa_capabilities = 0;
  uint16_t vesa_total_memory = 256;  // 64 KiB units
  std::vector<vesa_mode> vesa_modes;
  bool dac_switchable = false;        // 4F08h answers with an 8-bit DAC
  bool vesa_pm_interface = true;      // 4F0Ah
  uint16_t vesa_mode_set = 0;         // BX of the last successful 4F02h
};

struct scripted_bios {
  // INT 15h
  std::vector<boot::memory_map_entry> memory_map;  // answered in order, EBX = next index
  std::vector<e820_answer> e820_script;            // when not empty: answered instead, one per call
  bool e801 = true;
  uint16_t e801_ax = 0x3c00, e801_bx = 0x1f00, e801_cx = 0x3c00, e801_dx = 0x1f00;
  uint16_t extended_memory_kib = 0xfc00;
  bool a20_service_works = false;
  uint32_t speedstep[4] = {0x00008600, 0, 0, 0x47534943};
  // INT 16h: AH = scan code, AL = character.
  std::deque<uint16_t> keys;
  uint8_t shift_flags = 0x20;
  // INT 1Ah AH=02h: the seconds step after every rtc_calls_per_second reads.
  uint32_t rtc_calls_per_second = 3;
  uint32_t rtc_reads = 0;
  // INT 13h
  std::vector<disk> disks;
  std::vector<uint32_t> sector_reads;  // linear buffer address of each AH=02h read
  // INT 10h
  video_bios video;
  // A hook answers a call itself when it returns true.
  std::map<uint8_t, std::function<bool(bios_call_frame&)>> hooks;
};

// --- Devices behind the ports ----------------------------------------------------

struct keyboard_controller {
  bool present = true;
  bool a20_works = true;    // the output-port write moves A20
  uint32_t busy_reads = 0;  // status reads with the input buffer still full
  std::deque<uint8_t> output;
  bool expect_output_port = false;
  std::vector<uint8_t> commands;
};

struct fast_a20_port {
  bool works = true;
  uint8_t value = 0;
  bool reset_requested = false;
};

struct vga_registers {
  uint8_t misc_output = 0x67;  // colour: CRTC at 0x3d4
  uint8_t crtc_index = 0;
  uint8_t crtc[0x20] = {};
  uint8_t attribute_index = 0;
  uint8_t attribute[0x20] = {};
  uint8_t graphics_index = 0;
  uint8_t graphics[0x10] = {};
  std::vector<std::pair<uint8_t, uint8_t>> crtc_writes;  // {index, value}
};

// --- The machine ---------------------------------------------------------------

struct pc {
  pc();

  std::vector<uint8_t> memory = std::vector<uint8_t>(memory_size);
  bool a20 = false;

  uint16_t cs = 0x1000, ds = 0x1000, ss = 0x1000, fs = 0, gs = 0;
  uint32_t esp = 0xfff0;
  uint32_t cli_count = 0;

  std::map<uint32_t, cpuid_leaf> cpuid;  // by leaf (sub-leaf 0)
  std::map<uint32_t, uint64_t> msr;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  std::function<void(pc&, uint32_t msr, uint64_t value)> on_msr_write;
  uint16_t fpu_status = 0, fpu_control = 0x037f;
  uint32_t fpu_probes = 0;

  scripted_bios bios;
  std::vector<bios_call_record> bios_calls;

  keyboard_controller keyboard;
  fast_a20_port port92;
  vga_registers vga;
  fake::uart uart;
  std::vector<port_access> port_log;  // every access but the delay writes to port 0x80
  uint64_t delay_writes = 0;

  std::vector<descriptor_table_pointer> idt_loads, gdt_loads;
  std::vector<uint32_t> far_calls;  // far pointers called
  uint64_t halts = 0;

  // Linear memory as the processor sees it: without A20, bit 20 is dropped.
  uint8_t& at(uint32_t linear);
  uint32_t read32(uint32_t linear);
  void write32(uint32_t linear, uint32_t value);
  uint16_t read16(uint32_t linear);
  void write16(uint32_t linear, uint16_t value);
  void write_bytes(uint32_t linear, const void* data, size_t size);
  std::string read_string(uint32_t linear);
  uint32_t setup_base() const { return uint32_t(ds) * 16; }
  uint8_t* setup_bytes(uint32_t offset) { return &memory[setup_base() + offset]; }

  // The calls of one vector and function (AH), in order.
  std::vector<bios_call_record> calls(uint8_t vector, int ah = -1) const;
  // Port accesses to one port.
  std::vector<port_access> accesses(uint16_t port) const;

  void answer_bios(uint8_t vector, bios_call_frame& frame);
  uint8_t read_port(uint16_t port);
  void write_port(port_op op, uint16_t port, uint16_t value);
};

// The pc the privileged operations act on. Installing one puts every variable
// of the setup program back to its load-time value.
void install(pc* machine);
pc& current();

// A typical CPU: a 64-bit processor with everything the setup program needs.
void give_x86_64_cpu(pc& machine, const char* vendor = "GenuineIntel", uint32_t family = 6, uint32_t model = 0x0d);

}  // namespace realmode
