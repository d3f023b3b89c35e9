// Helpers shared by the SEV guest tests: how a call ended, and the guest
// state put back between tests.
#pragma once

#include <gtest/gtest.h>

#include "fake_sev_machine.h"
#include "paging/page_table_walk.h"
#include "paging/identity_tables.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"

namespace test {

// The termination the guest asked for, or fails the test when it went on.
template <typename F>
fake::terminated termination_of(F&& run) {
  try {
    run();
  } catch (const fake::terminated& t) {
    return t;
  }
  ADD_FAILURE() << "the guest was not terminated";
  return {};
}

// Every global the SEV guest code sets, back to its first value.
inline void reset_sev_guest_state() {
  boot::guest_encryption_status = 0;
  boot::sme_me_mask = 0;
  boot::validate_needs_touch = 0;
  boot::snp_vmpl = 0;
  boot::svsm_caa_address = 0;
  boot::cbit_probe_word = 0;
  boot::cc_blob_address = 0;
  boot::snp_active_cache = 0;
  boot::ghcb_protocol_version = 0;
  boot::boot_ghcb = 0;
  boot::cpuid_table_copy = {};
  boot::cpuid_std_max = boot::cpuid_hyp_max = boot::cpuid_ext_max = 0;
}

// The loader's identity tables, built from POOL with the encryption bit C_BIT
// in every entry, mapping the 4 KiB page at PAGE (in a 2 MiB leaf).
inline void map_encrypted_page(test::host_pool& pool, uint64_t c_bit, uint64_t page) {
  boot::sme_me_mask = c_bit;
  boot::physical_mask = ((1ull << 52) - 1) & ~c_bit;
  boot::mapping_info = boot::ident_map_info{};
  boot::mapping_info.alloc_page = boot::alloc_table_page;
  boot::mapping_info.context = &pool.pool;
  boot::mapping_info.leaf_flags = 0x1e3 | c_bit;
  boot::mapping_info.table_flags = 0x63 | c_bit;
  boot::top_level_table = reinterpret_cast<uint64_t>(boot::alloc_table_page(&pool.pool));
  boot::map_identity_range(page, page + 4096);
}

}  // namespace test
