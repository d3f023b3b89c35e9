/*
 * Races the console's key event against a one-shot timer; once created, the timer event is closed
 * on every path.
 */
#include "efi/key_wait.h"

#include "efi/boot_services.h"

namespace boot::efi {

efi_status await_key_with_timeout(uint64_t microseconds, efi_input_key* key) {
  if (console_in_protocol() == 0) return EFI_UNSUPPORTED;
  uint64_t timer = 0;
  efi_status status = efi_create_event(EVT_TIMER, 0, &timer);
  if (efi_failed(status)) return status;
  // Timer periods are in 100 ns units.
  status = efi_set_timer(timer, TimerRelative, microseconds * 10);
  if (!efi_failed(status)) {
    uint64_t events[2] = {console_in_wait_for_key(), timer};
    uint64_t index = 0;
    status = efi_wait_for_event(2, events, &index);
    // The index follows the order of the events array, so 0 is the key and 1 the timer.
    if (!efi_failed(status)) status = index == 0 ? efi_read_key_stroke(key) : EFI_TIMEOUT;
  }
  efi_close_event(timer);
  return status;
}

}  // namespace boot::efi
