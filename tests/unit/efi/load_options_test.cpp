/*
 * Checks how the load options of an image become the kernel command line, with the fake firmware
 * in both widths. Test records are put together byte by byte from load_option and node, so that
 * single fields can be made wrong. They then go one of two ways: strip() runs the unwrapping alone
 * and reports how pointer and size moved, while command_line() runs the whole conversion and
 * copies the resulting text before freeing it. The once-only warning flags, the log level and the
 * recorded measurements are global, so the fixture resets them before and after each test.
 */
#include "efi/load_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "stub_recorders.h"

namespace {

using namespace boot::efi;
using bytes = std::vector<uint8_t>;

// --- Building load options ---

bytes utf16(std::u16string_view text) {
  // Gives the low byte of each unit first and no terminator; cases that want one append bytes{0,
  // 0}.
  bytes out;
  for (char16_t unit : text) {
    out.push_back(uint8_t(unit));
    out.push_back(uint8_t(unit >> 8));
  }
  return out;
}

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Leaves half a unit at the end, for options with an odd byte count. B must not be empty.
bytes without_last_byte(bytes b) {
  b.pop_back();
  return b;
}

// A device-path node of LENGTH bytes (the header alone when LENGTH is below 4).
bytes node(uint8_t type, uint8_t subtype, uint16_t length) {
  // LENGTH goes into the header as given, even when it is below 4 and so impossible; that is how
  // the malformed nodes are made.
  bytes out = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
  if (length > 4) out.resize(length, 0x5a);
  return out;
}
const bytes media_file_node = node(0x04, 0x04, 12);
// With media_file_node this makes the default path of 12 + 4 = 16 bytes, which the wrong
// FilePathListLength values 14 and 18 miss by 2.
const bytes end_node = node(0x7f, 0xff, 4);

// An EFI_LOAD_OPTION record; FilePathListLength is the path's size unless given.
struct load_option {
  uint32_t attributes = 0x1;
  std::u16string description = u"Zemri";
  bytes path = media_file_node + end_node;
  bytes optional_data;
  // Set to make the length field disagree with the real path.
  std::optional<uint16_t> path_length;

  // Lays the fields out without padding: attributes (4), path length (2), description with its 0
  // unit, path, optional data. The default takes 4 + 2 + 12 + 16 = 34 bytes.
  bytes record() const {
    uint16_t length = path_length ? *path_length : uint16_t(path.size());
    bytes out = {uint8_t(attributes), uint8_t(attributes >> 8), uint8_t(attributes >> 16), uint8_t(attributes >> 24),
                 uint8_t(length), uint8_t(length >> 8)};
    return out + utf16(description) + bytes{0, 0} + path + optional_data;
  }
  // The optional data comes last, so it begins at the total less its own size: 34 for a default
  // record.
  size_t optional_offset() const { return record().size() - optional_data.size(); }
};

// Lets a table entry state just what differs from the default. EDIT is a plain function pointer,
// so the lambdas passed here cannot capture anything.
load_option with(void (*edit)(load_option&)) {
  load_option option;
  edit(option);
  return option;
}

const char too_long_message[] = "EFI stub: ERROR: Command line is too long: truncated to %d bytes\r\n";
// CUT is the number of bytes kept, not the number dropped.
std::string too_long(int cut) {
  char text[128];
  std::snprintf(text, sizeof text, too_long_message, cut);
  return text;
}
const char wrapper_warnings[] =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

// --- Fixture ---

class LoadOptionsTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  LoadOptionsTest() : holder(std::in_place, GetParam()), firmware(*holder) { reset(); }
  // The fake reports leaks when it goes, which a test must see as a failure.
  void TearDown() override {
    // The log level and the flags are put back first; then the firmware is destroyed here, while
    // the test is still running.
    reset();
    holder.reset();
  }

  static void reset() {
    // Left set by an earlier test, these flags would keep the expected warnings from being
    // printed.
    load_option_bug_warned = optional_data_warned = 0;
    stub_loglevel = default_stub_loglevel;
    stub_recorders::clear();
  }

  // The command line built from the image's load options; nullopt for NULL.
  std::optional<std::string> command_line() {
    std::optional<std::string> line;
    firmware.run([&] {
      // The text is a pool block of the fake firmware, so it is copied into LINE and freed within
      // the same run.
      char* text = load_options_to_cmdline(firmware.loaded_image());
      if (text == nullptr) return;
      line = text;
      efi_free_pool(address_of(text));
    });
    return line;
  }

  // LoadOptions and LoadOptionsSize as the record holds them.
  uint64_t recorded_options() const {
    if (firmware.wide()) return reinterpret_cast<const efi_loaded_image_64*>(firmware.loaded_image())->load_options;
    return reinterpret_cast<const efi_loaded_image_32*>(firmware.loaded_image())->load_options;
  }
  // Sets pointer and size independently of each other, for a pair that does not belong together.
  void overwrite_record(uint64_t options, uint32_t size) {
    if (firmware.wide()) {
      auto* image = reinterpret_cast<efi_loaded_image_64*>(firmware.loaded_image());
      image->load_options = options;
      image->load_options_size = size;
    } else {
      auto* image = reinterpret_cast<efi_loaded_image_32*>(firmware.loaded_image());
      image->load_options = uint32_t(options);
      image->load_options_size = size;
    }
  }

  // Runs strip_load_option_wrapper on RECORD placed at an odd address, so that
  // a field read that is not byte-wise would be unaligned.
  struct strip_result {
    bool unwrapped;
    size_t offset;  // of the new options from the record's start (when not NULL)
    bool null;
    uint32_t size;
  };
  strip_result strip(const bytes& record, std::optional<uint32_t> size = std::nullopt) {
    // One byte more than the record: the vector's storage starts at an even address, so the record
    // at offset 1 gets an odd one.
    storage.assign(record.size() + 1, 0);
    std::memcpy(storage.data() + 1, record.data(), record.size());
    uint64_t base = address_of(storage.data() + 1);
    uint64_t options = base;
    // An explicit size can be smaller than the record, to make the options end in the middle of
    // it.
    uint32_t options_size = size ? *size : uint32_t(record.size());
    uint32_t size_before = options_size;
    firmware.run([&] { strip_load_option_wrapper(&options, &options_size); });
    // A change of either pointer or size counts as unwrapped. When the options became NULL, the
    // offset is meaningless and the null flag has to be looked at.
    return {options != base || options_size != size_before, size_t(options - base), options == 0, options_size};
  }

  std::optional<fake::firmware> holder;
  fake::firmware& firmware;
  bytes storage;
};

std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

// --- strip_load_option_wrapper ---

TEST_P(LoadOptionsTest, RecordsThatAreNoLoadOptionStayAsTheyAre) {
  struct plain_case {
    const char* name;
    bytes options;
    std::optional<uint32_t> size;
  };
  // Each entry fails one check. Plain text is told apart by the attributes: "ro" in UTF-16 reads
  // as 0x006f0072, whose bits 1 and 4 are refused. The later entries have good attributes but a
  // description or a path that does not end inside the options, or a path whose walked length
  // differs from FilePathListLength.
  const plain_case cases[] = {
      {"4 bytes", bytes{1, 0, 0, 0}, std::nullopt},
      {"5 bytes", bytes{1, 0, 0, 0, 0}, std::nullopt},
      {"force-reconnect bit", with([](load_option& o) { o.attributes = 0x3; }).record(), std::nullopt},
      {"bit 4", with([](load_option& o) { o.attributes = 0x11; }).record(), std::nullopt},
      {"bit 13", with([](load_option& o) { o.attributes = 0x2001; }).record(), std::nullopt},
      {"bit 31", with([](load_option& o) { o.attributes = 0x80000001; }).record(), std::nullopt},
      {"plain UTF-16 text", utf16(u"root=/dev/sda1 quiet"), std::nullopt},
      {"description without its 0 unit", bytes{1, 0, 0, 0, 4, 0} + utf16(u"Zemri"), std::nullopt},
      {"description's 0 unit cut in half", bytes{1, 0, 0, 0, 4, 0, 'Z', 0, 0}, std::nullopt},
      {"size ends before the end node", load_option{}.record(), uint32_t(load_option{}.record().size() - 1)},
      {"node shorter than its header", with([](load_option& o) { o.path = node(4, 4, 3) + end_node; }).record(),
       std::nullopt},
      {"end node of length 0", with([](load_option& o) { o.path = node(0x7f, 0xff, 0); }).record(), std::nullopt},
      {"node past the end", with([](load_option& o) { o.path = bytes{4, 4, 200, 0} + end_node; }).record(),
       std::nullopt},
      {"end node running 2 bytes past the options", with([](load_option& o) {
         // The end node claims 6 bytes where 4 are left. The length field agrees with the claim,
         // 12 + 6 = 18, so it takes the bounds check to refuse this record.
         o.path = media_file_node + bytes{0x7f, 0xff, 6, 0};
         o.path_length = 18;  // what the node claims
       }).record(),
       std::nullopt},
      {"no end node", with([](load_option& o) { o.path = media_file_node; }).record(), std::nullopt},
      {"end of instance only", with([](load_option& o) { o.path = media_file_node + node(0x7f, 0x01, 4); }).record(),
       std::nullopt},
      {"3 bytes left for a node", with([](load_option& o) { o.path = media_file_node + bytes{0x7f, 0xff, 4}; })
                                      .record(),
       std::nullopt},
      {"FilePathListLength too small", with([](load_option& o) { o.path_length = 14; }).record(), std::nullopt},
      {"FilePathListLength too large", with([](load_option& o) { o.path_length = 18; }).record(), std::nullopt},
      {"FilePathListLength 0", with([](load_option& o) { o.path_length = 0; }).record(), std::nullopt},
  };
  for (const plain_case& c : cases) {
    SCOPED_TRACE(c.name);
    strip_result result = strip(c.options, c.size);
    EXPECT_FALSE(result.unwrapped);
  }
  EXPECT_EQ(firmware.console_text(), "");
  EXPECT_EQ(load_option_bug_warned, 0);
}

// A null pointer is not followed whatever the size says, and the size is not corrected here
// either.
TEST_P(LoadOptionsTest, NullOptionsStayAsTheyAre) {
  uint64_t options = 0;
  uint32_t size = 100;
  firmware.run([&] { strip_load_option_wrapper(&options, &size); });
  EXPECT_EQ(options, 0u);
  EXPECT_EQ(size, 100u);
}

TEST_P(LoadOptionsTest, ALoadOptionIsReplacedByItsOptionalData) {
  struct wrapped_case {
    const char* name;
    load_option option;
  };
  // The attributes 0x1f09 pass, unlike the bits refused in the test above. An end-of-instance node
  // does not stop the walk; an end-of-path node does, and its own length counts in full, so with
  // length 8 the optional data starts 8 bytes after the node does.
  const wrapped_case cases[] = {
      {"active", with([](load_option& o) { o.optional_data = utf16(u"quiet"); })},
      {"no attributes", with([](load_option& o) { o.attributes = 0; o.optional_data = utf16(u"quiet"); })},
      {"active, hidden and a category",
       with([](load_option& o) { o.attributes = 0x1f09; o.optional_data = utf16(u"quiet"); })},
      {"end node of type 0xff", with([](load_option& o) {
         o.path = media_file_node + node(0xff, 0xff, 4);
         o.optional_data = utf16(u"quiet");
       })},
      {"end of instance, then end of path", with([](load_option& o) {
         o.path = media_file_node + node(0x7f, 0x01, 4) + media_file_node + end_node;
         o.optional_data = utf16(u"quiet");
       })},
      {"end node with data", with([](load_option& o) {
         o.path = node(0x7f, 0xff, 8);
         o.optional_data = utf16(u"quiet");
       })},
      {"empty description, path of the end node alone", with([](load_option& o) {
         o.description = u"";
         o.path = end_node;
         o.optional_data = {0x7f, 0xff, 4};  // no second walk: the bytes are data
       })},
      {"odd-sized optional data", with([](load_option& o) { o.optional_data = {'a', 0, 'b'}; })},
  };
  for (const wrapped_case& c : cases) {
    SCOPED_TRACE(c.name);
    strip_result result = strip(c.option.record());
    EXPECT_TRUE(result.unwrapped);
    EXPECT_FALSE(result.null);
    // With "quiet" in a default record the offset is 34 and the size 10. With the empty
    // description and the end node alone they are 4 + 2 + 2 + 4 = 12 and 3.
    EXPECT_EQ(result.offset, c.option.optional_offset());
    EXPECT_EQ(result.size, c.option.optional_data.size());
  }
}

// The record takes up all the options, so the pointer becomes NULL and does not stay pointing just
// past the end.
TEST_P(LoadOptionsTest, ALoadOptionWithoutOptionalDataLeavesNoOptions) {
  strip_result result = strip(load_option{}.record());
  EXPECT_TRUE(result.null);
  EXPECT_EQ(result.size, 0u);
}

// The flags are cleared between tests but not between these calls, so the second and third record
// are unwrapped in silence.
TEST_P(LoadOptionsTest, TheFirmwareBugIsReportedOnce) {
  load_option option = with([](load_option& o) { o.optional_data = utf16(u"quiet"); });
  strip(option.record());
  EXPECT_EQ(firmware.console_text(), wrapper_warnings);
  firmware.clear_console();
  strip(option.record());
  strip(load_option{}.record());
  EXPECT_EQ(firmware.console_text(), "");
}

// --- load_options_to_cmdline ---

std::u16string repeated(size_t count, char16_t unit) { return std::u16string(count, unit); }

TEST_P(LoadOptionsTest, ConvertsTheTextToUtf8) {
  struct convert_case {
    const char* name;
    bytes options;
    std::string line;
  };
  // A surrogate without its partner becomes U+FFFD, the bytes ef bf bd, but a high one as the very
  // last unit is dropped. Counting that one in the 2045-byte case would push the line past 2047
  // and cut it to nothing. Literals such as "\x80" "b" are split because the b would otherwise be
  // read as part of the hex escape.
  const convert_case cases[] = {
      {"terminated text", utf16(u"root=/dev/sda1 quiet") + bytes{0, 0}, "root=/dev/sda1 quiet"},
      {"unterminated text", utf16(u"nokaslr"), "nokaslr"},
      {"a 0 unit ends it", utf16(u"ab") + bytes{0, 0} + utf16(u"cd"), "ab"},
      {"a line feed ends it", utf16(u"ab\ncd"), "ab"},
      {"odd byte count: the last byte is ignored", without_last_byte(utf16(u"abcd")), "abc"},
      {"two- and three-byte characters", utf16(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", utf16(u"a\U0001F600b"), "a\xf0\x9f\x98\x80" "b"},
      {"lone low surrogate", utf16(std::u16string(u"a") + char16_t(0xdc00) + u"b"), "a\xef\xbf\xbd" "b"},
      {"lone high surrogate", utf16(std::u16string(u"a") + char16_t(0xd83d) + u"b"), "a\xef\xbf\xbd" "b"},
      {"high surrogate as the last unit", utf16(std::u16string(u"ab") + char16_t(0xd83d)), "ab"},
      {"half a pair after 2045 bytes is not counted", utf16(repeated(2045, u'x') + char16_t(0xd83d)),
       std::string(2045, 'x')},
      {"quotes are kept", utf16(u"a=\"b c\""), "a=\"b c\""},
  };
  for (const convert_case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.set_load_options(c.options);
    EXPECT_EQ(command_line(), c.line);
  }
  EXPECT_EQ(firmware.console_text(), "");
}

// Longer than 2047 bytes: cut at the last space outside quotes, or to nothing.
TEST_P(LoadOptionsTest, ALongLineIsCutAtTheLastUnquotedSpace) {
  struct long_case {
    const char* name;
    std::u16string text;
    std::string line;
    bool reported;  // with the line's length as the count
  };
  std::u16string with_space = repeated(3000, u'x');
  // The 100 units before this space are what remains.
  with_space[100] = u' ';
  // The quote is not closed, so none of the 3000 spaces behind it counts and the cut falls on the
  // space at 50.
  std::u16string quoted = repeated(50, u'x') + u" \"" + repeated(3000, u' ');
  // Closing the quote does not make the spaces inside it usable: the cut falls on the space at 10.
  std::u16string closed = repeated(10, u'x') + u" \"" + repeated(100, u' ') + u"\"" + repeated(3000, u'x');
  // The limit counts UTF-8 bytes, and a character is kept whole or not at all: 2045 + 2 = 2047
  // fits, 2046 + 2 does not. In the last case 40 + 1 + 2003 = 2044 bytes and a 4-byte pair make
  // 2048, so the line goes back to the space at 40.
  const long_case cases[] = {
      {"3000 units without a space", repeated(3000, u'x'), "", true},
      {"a space at unit 100", with_space, std::string(100, 'x'), true},
      {"spaces inside quotes", quoted, std::string(50, 'x'), true},
      {"spaces inside closed quotes", closed, std::string(10, 'x'), true},
      {"2047 units fit", repeated(2047, u'x'), std::string(2047, 'x'), false},
      {"2048 units do not", repeated(2048, u'x'), "", true},
      {"a two-byte character ending at 2047", repeated(2045, u'x') + u"\u00e9", std::string(2045, 'x') + "\xc3\xa9",
       false},
      {"a two-byte character passing 2047", repeated(2046, u'x') + u"\u00e9", "", true},
      {"a pair passing 2047", repeated(40, u'x') + u" " + repeated(2003, u'x') + u"\U0001F600", std::string(40, 'x'),
       true},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_console();
    firmware.set_load_options(c.text);
    EXPECT_EQ(command_line(), c.line);
    // Unlike the wrapper warnings, this error is printed for each line that is cut.
    EXPECT_EQ(firmware.console_text(), c.reported ? too_long(int(c.line.size())) : "");
  }
}

// The measurement covers the options as the firmware gave them, wrapper included: 34 + 12 = 46
// bytes from the recorded address, though the command line comes from the last 12 alone.
TEST_P(LoadOptionsTest, TheRawOptionsAreMeasured) {
  load_option option = with([](load_option& o) { o.optional_data = utf16(u"quiet") + bytes{0, 0}; });
  bytes record = option.record();
  firmware.set_load_options(record);
  EXPECT_EQ(command_line(), "quiet");
  ASSERT_EQ(stub_recorders::measurements.size(), 1u);
  EXPECT_EQ(stub_recorders::measurements[0].address, recorded_options());
  EXPECT_EQ(stub_recorders::measurements[0].size, record.size());
  EXPECT_EQ(stub_recorders::measurements[0].event_index, 1u);
  EXPECT_EQ(firmware.console_text(), wrapper_warnings);
}

// Having no optional data gives an empty line, not NULL. Each call measures the options again,
// while the warnings come with the first call only.
TEST_P(LoadOptionsTest, ALoadOptionWithoutOptionalDataGivesAnEmptyLine) {
  firmware.set_load_options(load_option{}.record());
  EXPECT_EQ(command_line(), "");
  EXPECT_EQ(command_line(), "");
  EXPECT_EQ(firmware.console_text(), wrapper_warnings);  // once only
  EXPECT_EQ(stub_recorders::measurements.size(), 2u);
}

TEST_P(LoadOptionsTest, EmptyOptionsGiveAnEmptyLineUnmeasured) {
  firmware.set_load_options(bytes{});
  EXPECT_EQ(command_line(), "");
  EXPECT_TRUE(stub_recorders::measurements.empty());
}

// Firmware that gives a size but no options: nothing to measure or read.
TEST_P(LoadOptionsTest, ASizeWithoutOptionsIsEmpty) {
  overwrite_record(0, 64);
  EXPECT_EQ(command_line(), "");
  EXPECT_TRUE(stub_recorders::measurements.empty());
}

// NULL tells a failed allocation from an empty line. The one measurement shows that the options
// are measured before memory for the text is asked for.
TEST_P(LoadOptionsTest, AFailedAllocationGivesNull) {
  firmware.set_load_options(u"quiet");
  firmware.fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(command_line(), std::nullopt);
  EXPECT_EQ(stub_recorders::measurements.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, LoadOptionsTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

}  // namespace
