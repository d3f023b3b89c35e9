// What the setup program asks the BIOS about the machine, stored in its block:
// memory map and sizes, keyboard state, SpeedStep information, disks.
#pragma once

namespace boot::setup {

// E820 map, E801 size and the 88h extended-memory size.
void probe_memory_sizes();
// Shift flags, then the fastest typematic rate and shortest delay.
void probe_keyboard();
// The SpeedStep query, on processors of level 6 and above.
void probe_speedstep();
// EDD records and MBR signatures of drives 0x80-0x8f, as "edd=" allows.
void probe_edd_disks();

}  // namespace boot::setup
