// The Secure Boot mode from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "firmware_data_support.h"

namespace {

using namespace boot::efi;

struct stored {
  std::vector<uint8_t> data;
  uint32_t attributes = 0x6;  // boot-service and runtime access: volatile
};

// An empty optional means the variable does not exist at all, which is a different case from one
// that is stored with the value 0.
struct mode_case {
  const char* name;
  std::optional<stored> secure_boot;
  std::optional<stored> setup_mode;
  std::optional<stored> mok_state;
  uint8_t mode;
};

const char error_line[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char enabled_line[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";

class SecureBootTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // The expected text includes the line for the enabled state, so the log level is fixed high
  // enough here; it is a global and is put back afterwards.
  SecureBootTest() { stub_loglevel = 10; }
  ~SecureBootTest() override { stub_loglevel = default_stub_loglevel; }
};

TEST_P(SecureBootTest, ModeFollowsTheVariables) {
  // 0x7 is the volatile 0x6 plus the non-volatile bit, and that bit alone decides whether a
  // MokSBStateRT of 1 counts.
  const stored nv_one{{1}, 0x7};
  // The cases settle in order: SecureBoot absent or 0 means disabled, and a set SetupMode means
  // disabled whatever the MOK state. Only then does a volatile, one-byte MokSBStateRT of 1 switch
  // the mode off; any other MOK state leaves it enabled.
  const mode_case cases[] = {
      {"SecureBoot absent", std::nullopt, stored{{0}}, std::nullopt, secure_boot_disabled},
      {"SecureBoot absent, MOK says off", std::nullopt, stored{{0}}, stored{{1}}, secure_boot_disabled},
      {"SecureBoot too large", stored{{1, 0}}, stored{{0}}, std::nullopt, secure_boot_unknown},
      {"SecureBoot 0", stored{{0}}, stored{{0}}, std::nullopt, secure_boot_disabled},
      {"setup mode", stored{{1}}, stored{{1}}, std::nullopt, secure_boot_disabled},
      {"SecureBoot 2, setup mode", stored{{2}}, stored{{1}}, nv_one, secure_boot_disabled},
      {"MOK volatile 1", stored{{1}}, stored{{0}}, stored{{1}}, secure_boot_disabled},
      {"MOK volatile 1, SetupMode absent", stored{{1}}, std::nullopt, stored{{1}}, secure_boot_disabled},
      {"MOK non-volatile 1", stored{{1}}, stored{{0}}, nv_one, secure_boot_enabled},
      {"MOK volatile 0", stored{{1}}, stored{{0}}, stored{{0}}, secure_boot_enabled},
      {"MOK too large", stored{{1}}, stored{{0}}, stored{{1, 0}}, secure_boot_enabled},
      {"MOK absent", stored{{1}}, stored{{0}}, std::nullopt, secure_boot_enabled},
      // An unreadable SetupMode counts as 0.
      {"SetupMode too large", stored{{1}}, stored{{1, 0}}, std::nullopt, secure_boot_enabled},
      {"SetupMode absent", stored{{1}}, std::nullopt, std::nullopt, secure_boot_enabled},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new firmware for each case keeps the variables of one from showing up in the next.
    fake::firmware fw(GetParam());
    if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, c.secure_boot->data, c.secure_boot->attributes);
    if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, c.setup_mode->data, c.setup_mode->attributes);
    if (c.mok_state)
      fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, c.mok_state->data, c.mok_state->attributes);
    uint8_t mode = 0;
    fw.run([&] { mode = probe_secure_boot(); });
    EXPECT_EQ(mode, c.mode);
    // The disabled mode prints nothing, so the console must stay empty there.
    const char* expected = c.mode == secure_boot_unknown ? error_line : c.mode == secure_boot_enabled ? enabled_line : "";
    EXPECT_EQ(fw.console_text(), expected);
  }
}

TEST_P(SecureBootTest, AFailingReadOfSecureBootIsUnknown) {
  fake::firmware fw(GetParam());
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, {1});
  // Unlike a missing variable, which means disabled, a read that fails for another reason leaves
  // the mode unknown.
  fw.fail_call(runtime_service::get_variable, EFI_UNSUPPORTED);
  uint8_t mode = 0;
  fw.run([&] { mode = probe_secure_boot(); });
  EXPECT_EQ(mode, secure_boot_unknown);
  // The probe stops at the first failure and does not go on to SetupMode or the MOK state.
  EXPECT_EQ(fw.call_count(runtime_service::get_variable), 1);
  EXPECT_EQ(fw.console_text(), error_line);
}

TEST_P(SecureBootTest, MokStateUnderTheGlobalGuidDoesNotCount) {
  fake::firmware fw(GetParam());
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, {1});
  // The name and value would count under the MOK vendor GUID; a lookup by name alone would find
  // this one and report disabled.
  fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE_GUID, {1});
  uint8_t mode = 0;
  fw.run([&] { mode = probe_secure_boot(); });
  EXPECT_EQ(mode, secure_boot_enabled);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, SecureBootTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         firmware_data_support::width_name);

}  // namespace
