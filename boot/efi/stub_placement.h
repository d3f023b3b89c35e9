// Where the kernel proper goes under UEFI: the seed, the virtual base, the rules
// that keep the physical address unrandomised, and a random 2 MiB slot of
// conventional memory allocated from the firmware.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/efi_types.h"

namespace boot::efi {

// The first of "mem=", "memmap=", "hugepages=" standing at the start of the
// command line or after a space; 0 when none does. Every occurrence is looked
// at, so "xmem=1 mem=2G" still finds "mem=". A NULL command line finds nothing.
extern const char* kaslr_disabling_option;
void scan_kaslr_disabling_options(const char* command_line);

efi_status rng_protocol_fill(uint64_t size, void* buffer);

// Draws the seed and returns the virtual base (boot flow, "nokaslr" absent):
// RNG protocol XOR boot_random("EFI"); the physical half of the seed cleared on
// old AMI firmware or with a disabling option; load_mode_flags bit 1 set.
struct kernel_placement {
  uint64_t seed;
  uint64_t virtual_base;
};
kernel_placement choose_kernel_placement(boot_params* block);

// The parts of the choice above, for their own tests.
// The virtual base from the seed's high half: a 2 MiB-aligned base from 16 MiB
// that keeps IMAGE_SPAN bytes inside the first GiB of the kernel mapping.
uint64_t randomized_virtual_base(uint64_t seed, uint64_t image_span);
// UEFI 2.0 or older firmware whose vendor is "American Megatrends": its
// AllocatePages cannot be trusted with an address of our choosing.
bool old_ami_firmware();

// Allocates SIZE bytes of MEMORY_TYPE pages at a 2 MiB (ALIGNMENT) place picked
// by RANDOM among all places in eligible conventional memory between MINIMUM
// and MAXIMUM (the last byte of the allocation), mirrored memory only when it
// offers a place. No place: EFI_OUT_OF_RESOURCES; a refused place: the
// firmware's status (no other place is tried).
efi_status alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                             uint32_t memory_type, uint64_t minimum, uint64_t maximum);

}  // namespace boot::efi
