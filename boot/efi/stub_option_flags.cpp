// The stub's option flags, apart from the scan, so that readers such as the
// placement code link them without the firmware calls of the scan.
#include "efi/stub_options.h"
#include "kaslr/soft_reserve.h"

namespace boot::efi {

uint8_t stub_nokaslr;
uint8_t stub_noinitrd;
uint8_t stub_no5lvl;
int32_t stub_mem_encrypt;
uint8_t stub_nochunk;
uint8_t stub_nosoftreserve;
uint8_t stub_disable_pci_dma;

}  // namespace boot::efi

namespace boot {

bool soft_reserve_honoured() { return efi::stub_nosoftreserve == 0; }

}  // namespace boot
