// An SEV-ES guest's run through the loader on the simulated machine, every
// CPUID and port access raising the communication exception: detection with
// the early handler answering its CPUIDs through the MSR protocol, console
// output through the GHCB handler's port I/O (the page set up on the first
// exception), and the exception table's removal retiring the page. The
// exception goes to whatever gate 29 of the loaded table names.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "fake_port_bus.h"
#include "fake_sev_machine.h"
#include "fake_sev_ports.h"
#include "page_table_walk.h"
#include "paging/boot_idt.h"
#include "paging/boot_regs.h"
#include "paging/identity_tables.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/instruction_attributes.h"
#include "sev/paging_hooks.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev/sev_status.h"
#include "sev_fixtures.h"
#include "sev_test_support.h"

namespace {

using boot::boot_regs;
using strings = std::vector<std::string>;
using test::addr_of;

constexpr uint32_t cbit = 51;
constexpr uint64_t c_bit = 1ull << cbit;
constexpr uint16_t serial_base = 0x3f8;

uint64_t ghcb_page_address() { return addr_of(boot::boot_ghcb_page); }

uint64_t gate_handler(unsigned vector) {
  const boot::idt_gate& gate = boot::boot_idt[vector];
  return uint64_t(gate.offset_low) | uint64_t(gate.offset_middle) << 16 | uint64_t(gate.offset_high) << 32;
}

struct SevEsGuestRun : fake::sev_machine_test {
  test::console_harness console;
  test::paging_depth_scope depth{false};
  test::host_pool pool{8};
  uint64_t saved_physical_mask = boot::physical_mask;
  fake::boot_params_block block;
  fake::aligned_pages code;
  uint64_t cpuid_rip = 0, in_rip = 0, out8_rip = 0, out16_rip = 0;
  fake::port_bus trapping_bus;

  void SetUp() override {
    fake::sev_machine_test::SetUp();
    fake::install_sev_devices();
    reset_loader_state();
    // What the processor's instructions look like in memory.
    const uint8_t instructions[] = {0x0f, 0xa2, 0xec, 0xee, 0x66, 0xef};
    memcpy(code.data(), instructions, sizeof instructions);
    cpuid_rip = code.address(), in_rip = cpuid_rip + 2, out8_rip = cpuid_rip + 3, out16_rip = cpuid_rip + 4;

    // An SEV-ES guest: the hypervisor knows the SEV leaf, RDRAND and little else.
    fake::sev.set_sev_status(boot::sev_status_sev | boot::sev_status_es);
    fake::sev.hv.cpuid[{0x0, 0}] = {0x1, 0, 0, 0};
    fake::sev.hv.cpuid[{0x1, 0}] = {0, 0, 1u << 30, 0};
    fake::sev.hv.cpuid[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
    fake::sev.hv.cpuid[{0x8000001f, 0}] = {0xb, cbit, 0, 0};
    fake::processor.cpuid_trap = [this](uint32_t leaf, uint32_t subleaf) {
      boot_regs regs = frame(cpuid_rip);
      regs.rax = leaf;
      regs.rcx = subleaf;
      raise(regs, boot::exit_cpuid);
      EXPECT_EQ(regs.rip, cpuid_rip + 2);
      return arch::cpuid_result{uint32_t(regs.rax), uint32_t(regs.rbx), uint32_t(regs.rcx), uint32_t(regs.rdx)};
    };
    // Port instructions trap as well.
    trapping_bus.read8 = [this](uint16_t port) {
      boot_regs regs = frame(in_rip);
      regs.rax = 0x5a5a5a5a5a5a5a5aull;
      regs.rdx = port;
      raise(regs, boot::exit_ioio);
      EXPECT_EQ(regs.rax >> 8, 0x5a5a5a5a5a5a5aull);
      return uint8_t(regs.rax);
    };
    trapping_bus.write = [this](fake::port_op op, uint16_t port, uint16_t value) {
      boot_regs regs = frame(op == fake::port_op::out16 ? out16_rip : out8_rip);
      regs.rax = value;
      regs.rdx = port;
      raise(regs, boot::exit_ioio);
    };
  }
  void TearDown() override {
    fake::install_port_bus(nullptr);
    reset_loader_state();
    boot::physical_mask = saved_physical_mask;
    fake::sev_machine_test::TearDown();
  }
  static void reset_loader_state() {
    test::reset_sev_guest_state();
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    boot::group_tables[4][0] = nullptr;  // the decoder tables are not ready
    memset(boot::boot_idt, 0, sizeof boot::boot_idt);
  }
  static boot_regs frame(uint64_t rip) {
    boot_regs regs{};
    regs.rip = rip;
    regs.rflags = 1u << 1;
    return regs;
  }
  // Delivers the exception through gate 29 of the table as installed.
  static void raise(boot_regs& regs, uint64_t exit_code) {
    regs.error_code = exit_code;
    uint64_t handler = gate_handler(boot::vector_vmm_communication);
    if (handler == addr_of(reinterpret_cast<const void*>(boot::early_vc_entry_stub)))
      boot::vc_handler_early(&regs, exit_code);
    else if (handler == addr_of(reinterpret_cast<const void*>(boot::vc_entry_stub)))
      boot::vc_handler_ghcb(&regs, exit_code);
    else
      FAIL() << "gate 29 leads to " << std::hex << handler;
  }
  // The identity tables the relocated loader builds: every leaf encrypted.
  void build_identity_tables() { test::map_encrypted_page(pool, boot::sme_me_mask, ghcb_page_address()); }
  uint64_t ghcb_pte() const { return test::walk(boot::top_level_table_pointer(), ghcb_page_address()).back(); }
};

TEST_F(SevEsGuestRun, DetectionPrintingAndRetirementEachTakeTheirExitsInOrder) {
  // The 64-bit entry, before the self-copy.
  boot::install_early_idt();
  boot::sev_detect_and_init(block.get());
  ASSERT_EQ(boot::guest_encryption_status, boot::sev_status_sev | boot::sev_status_es);
  EXPECT_EQ(boot::ghcb_protocol_version, 2);
  EXPECT_EQ(boot::sme_me_mask, c_bit);
  strings detection;
  for (int look = 0; look < 2; ++look) {  // the SEV leaf is read twice
    for (uint32_t leaf : {0x80000000u, 0x8000001fu}) {
      detection.push_back(fake::ev::cpuid(leaf, 0));
      arch::cpuid_result r = fake::sev.hv.cpuid[{leaf, 0}];
      const uint32_t values[] = {r.eax, r.ebx, r.ecx, r.edx};
      for (uint32_t reg = 0; reg < 4; ++reg)
        detection.push_back(
            fake::ev::vmgexit_msr(fake::cpuid_request(leaf, reg), uint64_t(values[reg]) << 32 | 0x005));
    }
  }
  detection.push_back(fake::ev::vmgexit_msr(0x002, fake::sev_info_response(2, 1, cbit)));
  EXPECT_EQ(fake::sev.events({"cpuid", "vmgexit"}), detection);

  // The relocated copy: its tables and its second-stage exception table.
  build_identity_tables();
  boot::install_boot_idt();
  fake::sev.clear_log();

  // The console on the serial port, as the main entry sets it up.
  fake::sev_ports.attach_uart(serial_base);
  console.use_port_table();
  boot::early_serial_port = serial_base;
  fake::install_port_bus(&trapping_bus);
  boot::console_write("SEV-ES\n");
  EXPECT_EQ(fake::sev_ports.serial.transmitted, "SEV-ES\r\n");
  EXPECT_EQ(boot::boot_ghcb, ghcb_page_address()) << "set up on the first exception";
  EXPECT_EQ(ghcb_pte() & c_bit, 0u) << "shared with the hypervisor";
  strings printing;
  const uint64_t line_status_in = uint64_t(serial_base + 5) << 16 | 0x211;
  const uint64_t transmit_out = uint64_t(serial_base) << 16 | 0x210;
  for (int i = 0; i < 8; ++i) {
    printing.push_back(fake::ev::vmgexit_page(boot::exit_ioio, line_status_in, 0));
    printing.push_back(fake::ev::vmgexit_page(boot::exit_ioio, transmit_out, 0));
  }
  EXPECT_EQ(fake::sev.events({"cpuid", "vmgexit"}), printing);
  fake::sev.clear_log();

  // Before the hand-over: the RDRAND test reads the features (each CPUID an
  // exception served through the page), then the page is retired.
  fake::cpu.idt_loads.clear();
  boot::remove_boot_idt();
  strings retirement;
  for (uint32_t leaf : {0x0u, 0x1u, 0x80000000u, 0x80000001u}) {
    retirement.push_back(fake::ev::cpuid(leaf, 0));
    retirement.push_back(fake::ev::vmgexit_page(boot::exit_cpuid, 0, 0));
  }
  EXPECT_EQ(fake::sev.events({"cpuid", "vmgexit"}), retirement);
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_rdrand));
  EXPECT_EQ(boot::boot_ghcb, 0u);
  EXPECT_EQ(ghcb_pte(), ghcb_page_address() | c_bit | 0x162) << "encrypted again, not present";
  ASSERT_FALSE(fake::cpu.idt_loads.empty());
  EXPECT_EQ(fake::cpu.idt_loads.back().limit, 0);
  EXPECT_EQ(fake::sev.last_termination, std::nullopt);
}

}  // namespace
