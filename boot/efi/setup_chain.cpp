/*
 * Walks and extends a linked list whose nodes refer to each other by 64-bit addresses, with 0 as
 * the end; linking trusts the tail it is given and never searches for one.
 */
#include "efi/setup_chain.h"

#include <stdint.h>

namespace boot::efi {

setup_data* setup_data_tail(boot_params* block) {
  uint64_t address = block->header_copy.setup_data_head;
  if (address == 0) return nullptr;
  auto* node = reinterpret_cast<setup_data*>(address);
  while (node->next != 0) node = reinterpret_cast<setup_data*>(node->next);
  return node;
}

void link_setup_data(boot_params* block, setup_data* tail, setup_data* node) {
  uint64_t address = reinterpret_cast<uint64_t>(node);
  if (tail)
    tail->next = address;
  else
    block->header_copy.setup_data_head = address;
}

}  // namespace boot::efi
