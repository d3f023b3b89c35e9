/*
 * Runs scan_stub_options on command lines inside the fake firmware and compares the resulting
 * option globals, and the recorded framebuffer texts, with an expected option_state. The globals
 * outlive a scan, so reset_state has to run before a new line is scanned. Expected states are
 * written as edits of the defaults through with(), so expect_state also catches an option that
 * changed without being named. The window, null-line and failed-allocation tests use the same
 * path, and the tests run in both firmware widths.
 */
#include "efi/stub_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "kaslr/soft_reserve.h"
#include "stub_recorders.h"

namespace {

using namespace boot::efi;

// The option state after a scan; the defaults are the state before any scan.
struct option_state {
  uint8_t nokaslr = 0;
  uint8_t noinitrd = 0;
  uint8_t no5lvl = 0;
  // 1 after "on", -1 after "off", 0 when no valid setting was seen.
  int32_t mem_encrypt = 0;
  uint8_t nochunk = 0;
  uint8_t nosoftreserve = 0;
  uint8_t disable_pci_dma = 0;
  int32_t loglevel = default_stub_loglevel;
  // One entry per recorded call, in order. An empty text still makes an entry, so "video=efifb:"
  // differs from a line without the option.
  std::vector<std::string> framebuffer_options;
};

option_state current_state() {
  // The braces fill the struct by position, so this order must match the field order; two swapped
  // uint8_t flags would still compile.
  return {stub_nokaslr,         stub_noinitrd,        stub_no5lvl,   stub_mem_encrypt,
          stub_nochunk,         stub_nosoftreserve,   stub_disable_pci_dma, stub_loglevel,
          stub_recorders::framebuffer_options};
}

void reset_state() {
  stub_nokaslr = stub_noinitrd = stub_no5lvl = 0;
  stub_mem_encrypt = 0;
  stub_nochunk = stub_nosoftreserve = stub_disable_pci_dma = 0;
  stub_loglevel = default_stub_loglevel;
  stub_recorders::clear();
}

void expect_state(const option_state& want) {
  option_state got = current_state();
  EXPECT_EQ(got.nokaslr, want.nokaslr);
  EXPECT_EQ(got.noinitrd, want.noinitrd);
  EXPECT_EQ(got.no5lvl, want.no5lvl);
  EXPECT_EQ(got.mem_encrypt, want.mem_encrypt);
  EXPECT_EQ(got.nochunk, want.nochunk);
  EXPECT_EQ(got.nosoftreserve, want.nosoftreserve);
  EXPECT_EQ(got.disable_pci_dma, want.disable_pci_dma);
  EXPECT_EQ(got.loglevel, want.loglevel);
  EXPECT_EQ(got.framebuffer_options, want.framebuffer_options);
  // The public query has the opposite sense of the flag: nosoftreserve = 1 must make it answer
  // false.
  EXPECT_EQ(boot::soft_reserve_honoured(), want.nosoftreserve == 0);
}

class StubOptionsTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // holder is declared before firmware, so the fake exists by the time the reference is bound to
  // it.
  StubOptionsTest() : holder(std::in_place, GetParam()), firmware(*holder) { reset_state(); }
  // The fake reports leaks when it goes, which a test must see as a failure.
  void TearDown() override {
    reset_state();
    // The firmware reference dangles from here on.
    holder.reset();
  }

  efi_status scan(const char* text) {
    efi_status status = EFI_SUCCESS;
    firmware.run([&] { status = scan_stub_options(text); });
    return status;
  }

  std::optional<fake::firmware> holder;
  fake::firmware& firmware;
};

// gtest appends this to the test name, so it must be unique per width and purely alphanumeric.
std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

struct scan_case {
  const char* line;
  option_state want;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
option_state with(void (*edit)(option_state&)) {
  option_state state;
  edit(state);
  return state;
}

// Options match as whole, case-sensitive words, and a word "--" ends the scan while "--=x" does
// not. For the log level the later option wins: "quiet efi=debug" gives 10, the reverse order 1.
// An unknown mem_encrypt value, or one without "=", leaves the earlier setting in place.
TEST_P(StubOptionsTest, OptionTable) {
  // Values in one efi= option add up, but a later efi= starts nochunk and nosoftreserve afresh:
  // "efi=nochunk efi=nosoftreserve" ends with nochunk 0. A bare "efi" resets nothing.
  // disable_pci_dma survives a later "efi=debug", and its no_ form wins within one option
  // whichever comes first.
  const scan_case cases[] = {
      {"", {}},
      {"root=/dev/sda1 console=ttyS0", {}},
      {"nokaslr", with([](option_state& s) { s.nokaslr = 1; })},
      {"nokaslr=0", with([](option_state& s) { s.nokaslr = 1; })},
      {"   \t nokaslr  ", with([](option_state& s) { s.nokaslr = 1; })},
      {"\"nokaslr\"", with([](option_state& s) { s.nokaslr = 1; })},
      {"NOKASLR nokaslrx xnokaslr", {}},
      {"noinitrd no5lvl", with([](option_state& s) { s.noinitrd = s.no5lvl = 1; })},
      {"quiet efi=debug", with([](option_state& s) { s.loglevel = 10; })},
      {"efi=debug quiet", with([](option_state& s) { s.loglevel = 1; })},
      {"quiet=no", with([](option_state& s) { s.loglevel = 1; })},
      {"efi=nochunk efi=nosoftreserve", with([](option_state& s) { s.nosoftreserve = 1; })},
      {"efi=nochunk,nosoftreserve", with([](option_state& s) { s.nochunk = s.nosoftreserve = 1; })},
      {"efi=nochunk efi=", {}},
      {"efi=nochunk efi", with([](option_state& s) { s.nochunk = 1; })},
      {"efi=\"debug,nochunk\"", with([](option_state& s) { s.loglevel = 10; s.nochunk = 1; })},
      {"efi=nochunky,xnosoftreserve", {}},
      {"efi=disable_early_pci_dma", with([](option_state& s) { s.disable_pci_dma = 1; })},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=debug",
       with([](option_state& s) { s.disable_pci_dma = 1; s.loglevel = 10; })},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      {"mem_encrypt=on", with([](option_state& s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=off", with([](option_state& s) { s.mem_encrypt = -1; })},
      {"mem_encrypt=off,on", with([](option_state& s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=on mem_encrypt=off", with([](option_state& s) { s.mem_encrypt = -1; })},
      {"mem_encrypt=on mem_encrypt=maybe mem_encrypt", with([](option_state& s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=onx,xoff", {}},
      {"a -- nokaslr", {}},
      {"-- nokaslr", {}},
      {"nokaslr --", with([](option_state& s) { s.nokaslr = 1; })},
      {"--=x nokaslr", with([](option_state& s) { s.nokaslr = 1; })},
      {"video=efifb:auto", with([](option_state& s) { s.framebuffer_options = {"auto"}; })},
      {"video=vesafb:auto video=efifb video", {}},
      {"video=efifb: video=efifb:list,1024x768",
       with([](option_state& s) { s.framebuffer_options = {"", "list,1024x768"}; })},
      {"video=\"efifb:mode=2\"", with([](option_state& s) { s.framebuffer_options = {"mode=2"}; })},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_state();
    EXPECT_EQ(scan(c.line), EFI_SUCCESS);
    expect_state(c.want);
    // Pool memory taken by a scan must be given back before it returns.
    EXPECT_EQ(firmware.live_pool_blocks(), 0u);
  }
}

TEST_P(StubOptionsTest, TheCommandLineIsLeftUnchanged) {
  std::string line = "efi=\"debug,nochunk\" video=efifb:auto nokaslr";
  std::string before = line;
  EXPECT_EQ(scan(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(line, before);
  // One buffer per scan, released once; quotes and commas must not be split in the caller's text.
  EXPECT_EQ(firmware.call_count(boot_service::allocate_pool), 1);
  EXPECT_EQ(firmware.call_count(boot_service::free_pool), 1);
}

// A null line succeeds before any firmware call, so not even the buffer is allocated.
TEST_P(StubOptionsTest, NoCommandLineNeedsNoFirmware) {
  EXPECT_EQ(scan(nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware.total_calls(), 0);
  expect_state({});
}

// Only the first 2047 bytes are scanned: an option behind them is unseen, one
// that straddles them is seen cut short.
TEST_P(StubOptionsTest, ScansTheFirst2047BytesOnly) {
  // One "a" and start - 1 spaces fill the bytes before the option, so it begins at offset start.
  // start must be at least 1, or the count wraps.
  auto padded_to = [](size_t start, const std::string& option) {
    std::string line = "a" + std::string(start - 1, ' ') + option;
    EXPECT_EQ(line.find(option), start);
    return line;
  };
  struct window_case {
    std::string line;
    option_state want;
  };
  // At 2040 the seven letters of "nokaslr" end on byte 2046, the last one scanned; a following X
  // at 2047 is cut off, so the word still matches. "mem_encrypt=off,on" has 18 characters, so it
  // fits whole only from 2029 or earlier.
  const window_case cases[] = {
      {padded_to(2040, "nokaslr"), with([](option_state& s) { s.nokaslr = 1; })},
      {padded_to(2047, "nokaslr"), {}},
      {padded_to(2040, "nokaslrX"), with([](option_state& s) { s.nokaslr = 1; })},
      // "mem_encrypt=off,on" is scanned as "mem_encrypt=off," here.
      {padded_to(2047 - 16, "mem_encrypt=off,on"), with([](option_state& s) { s.mem_encrypt = -1; })},
      {padded_to(2047 - 18, "mem_encrypt=off,on"), with([](option_state& s) { s.mem_encrypt = 1; })},
  };
  for (const window_case& c : cases) {
    // The lines are at least 2047 bytes long, so substr cannot throw here.
    SCOPED_TRACE(c.line.substr(2020));
    reset_state();
    EXPECT_EQ(scan(c.line.c_str()), EFI_SUCCESS);
    expect_state(c.want);
  }
}

// The line sets several kinds of option, so applying even one of them before the allocation would
// show.
TEST_P(StubOptionsTest, AFailedAllocationChangesNothing) {
  firmware.fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(scan("nokaslr quiet efi=nosoftreserve,debug mem_encrypt=on video=efifb:auto"), EFI_OUT_OF_RESOURCES);
  expect_state({});
  // There is no buffer to release after a failed allocation.
  EXPECT_EQ(firmware.call_count(boot_service::free_pool), 0);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, StubOptionsTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

}  // namespace
