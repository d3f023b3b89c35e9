// Helpers shared by the SEV guest tests: how a call ended, and the guest
// state put back between tests.
#pragma once

#include <gtest/gtest.h>

#include "fake_sev_machine.h"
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

}  // namespace test
