// Stopping bus-master DMA of PCI devices behind bridges just before the exit
// from boot services ("efi=disable_early_pci_dma").
#pragma once

namespace boot::efi {

void quiesce_pci_dma();

}  // namespace boot::efi
