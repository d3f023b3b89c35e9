// Stands in until the PCI quirks are built: no device is touched.
#include "efi/pci_dma.h"

namespace boot::efi {

void quiesce_pci_dma() {}

}  // namespace boot::efi
