#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/firmware_call.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

constexpr char16_t seed_variable_name[] = u"RandomSeed";

// GetRNG with ALGORITHM (null: the firmware's default).
efi_status get_rng(uint64_t protocol, const efi_guid* algorithm, uint64_t size, uint8_t* buffer) {
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(rng_protocol_slot::get_rng));
  if (firmware_native()) return native_call(function, protocol, address_of(algorithm), size, address_of(buffer));
  return thunk_call(function, low_word(protocol), low_word(address_of(algorithm)), low_word(size),
                    low_word(address_of(buffer)));
}

// Seed material must not outlive its use: wipe, then give the memory back.
void discard_seed(uint64_t record, uint64_t allocation_size) {
  memset(reinterpret_cast<void*>(record), 0, allocation_size);
  efi_free_pool(record);
}

void warn_previous_seed_kept(bool loader_table) {
  if (loader_table) stub_log(STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

efi_status publish_random_seed() {
  uint64_t rng = 0;
  efi_status status = efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
  if (efi_failed(status)) rng = 0;
  else if (rng == 0) status = EFI_NOT_FOUND;

  // Only the size: the status does not matter, an absent variable leaves 0.
  uint64_t variable_size = 0;
  get_firmware_variable(seed_variable_name, STUB_SEED_TABLE_GUID, nullptr, &variable_size, 0);
  // A size the record's 32-bit count could not hold is no seed variable.
  if (variable_size > 0xffffffffull - rng_seed_bytes - previous_seed_limit - seed_bytes_offset) variable_size = 0;

  if (rng == 0 && variable_size == 0) return status;

  uint64_t previous = lookup_config_table(STUB_SEED_TABLE_GUID);
  // The retained-seed warning concerns any table a boot loader left, used or not.
  bool loader_table = previous != 0;
  uint32_t previous_size = 0;
  if (previous != 0) {
    previous_size = reinterpret_cast<const random_seed_record*>(previous)->size;
    if (previous_size > previous_seed_limit) {
      previous = 0;
      previous_size = 0;
    }
  }

  uint64_t total = (rng != 0 ? rng_seed_bytes : 0) + variable_size + previous_size;
  uint64_t allocation_size = total + seed_bytes_offset;
  uint64_t record = 0;
  status = efi_allocate_pool(EfiACPIReclaimMemory, allocation_size, &record);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_previous_seed_kept(loader_table);
    return status;
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(record + seed_bytes_offset);

  uint64_t filled = 0;
  if (rng != 0) {
    status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_bytes, bytes);
    if (status == EFI_UNSUPPORTED) status = get_rng(rng, nullptr, rng_seed_bytes, bytes);
    if (!efi_failed(status)) filled = rng_seed_bytes;
  }

  if (variable_size != 0) {
    uint64_t read_size = variable_size;
    status = get_firmware_variable(seed_variable_name, STUB_SEED_TABLE_GUID, nullptr, &read_size,
                                   address_of(bytes + filled));
    // Bytes that stay in the variable could be handed out again next boot.
    if (!efi_failed(status)) status = efi_set_variable(seed_variable_name, STUB_SEED_TABLE_GUID, 0, 0, 0);
    if (!efi_failed(status) && read_size <= variable_size) {
      filled += read_size;
    } else {
      memset(bytes + filled, 0, variable_size);
    }
  }

  if (filled == 0) {
    discard_seed(record, allocation_size);
    stub_log(STUB_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_previous_seed_kept(loader_table);
    return status;
  }

  if (previous != 0) {
    memcpy(bytes + filled, reinterpret_cast<const uint8_t*>(previous + seed_bytes_offset), previous_size);
    filled += previous_size;
  }
  // Whatever lies past the seed (a failed RNG call's output, a shorter variable) goes.
  memset(bytes + filled, 0, total - filled);
  reinterpret_cast<random_seed_record*>(record)->size = static_cast<uint32_t>(filled);

  status = efi_install_configuration_table(STUB_SEED_TABLE_GUID, record);
  if (efi_failed(status)) {
    discard_seed(record, allocation_size);
    stub_log(STUB_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_previous_seed_kept(loader_table);
    return status;
  }

  if (previous != 0) {
    memset(reinterpret_cast<void*>(previous + seed_bytes_offset), 0, previous_size);
    efi_free_pool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace boot::efi
