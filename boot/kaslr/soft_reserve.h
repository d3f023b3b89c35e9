// Whether specific-purpose (soft-reserved) UEFI memory is kept out of the
// kernel's placement: yes, unless the UEFI stub was told "efi=nosoftreserve".
#pragma once

namespace boot {

bool soft_reserve_honoured();

}  // namespace boot
