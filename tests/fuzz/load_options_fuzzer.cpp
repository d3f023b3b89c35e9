// libFuzzer target for the load options: raw UTF-16 text or an EFI_LOAD_OPTION
// record built around the input (well-formed or damaged), at an even or odd
// address in a heap buffer of exactly its size, so a read past the options is
// an ASan report. The command line is compared with a plain model of the
// conversion (UTF-16 to UTF-8 up to a 0 unit or line feed, cut at the last
// unquoted space when longer than 2047 bytes), then scanned for the stub's
// options, which must not see past its first 2047 bytes nor change it. The
// firmware is the minimal one of fuzz_firmware.h.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/framebuffer_options.h"
#include "efi/load_options.h"
#include "efi/stub_console.h"
#include "efi/stub_options.h"
#include "efi/tpm_measure.h"
#include "fuzz_firmware.h"

using namespace boot::efi;

namespace {

[[noreturn]] void fail(const char* what, long value = 0) {
  std::fprintf(stderr, "load options fuzzer: %s (%ld)\n", what, value);
  std::abort();
}

struct measurement {
  uint64_t address;
  uint64_t size;
  uint32_t event_index;
};
std::vector<measurement> measurements;
size_t framebuffer_calls;

}  // namespace

// In place of the image's own: record what reaches them.
namespace boot::efi {
efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event_index) {
  measurements.push_back({address, size, event_index});
  return EFI_UNSUPPORTED;
}
void parse_framebuffer_options(const char* text) {
  if (std::strlen(text) > stub_option_scan_limit) fail("framebuffer text longer than the scanned line");
  ++framebuffer_calls;
}
}  // namespace boot::efi

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

// An EFI_LOAD_OPTION around the rest of the input. well_formed: the record the
// stub must unwrap, with the rest as its OptionalData.
bytes load_option_record(FuzzedDataProvider& in, bool well_formed, size_t* optional_offset) {
  bytes record;
  uint32_t attributes = well_formed ? (in.ConsumeIntegral<uint32_t>() & 0x1f09) : in.ConsumeIntegral<uint32_t>();
  for (int i = 0; i < 4; ++i) record.push_back(uint8_t(attributes >> (8 * i)));
  put16(record, 0);  // FilePathListLength, below
  for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) put16(record, uint16_t('a' + n));
  if (well_formed || in.ConsumeBool()) put16(record, 0);
  size_t path_start = record.size();
  int nodes = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < nodes; ++i) {
    uint8_t type = in.ConsumeBool() ? 0x04 : in.ConsumeIntegral<uint8_t>();
    if (well_formed && (type == 0x7f || type == 0xff)) type = 0x04;
    uint16_t length =
        well_formed ? in.ConsumeIntegralInRange<uint16_t>(4, 40) : in.ConsumeIntegralInRange<uint16_t>(0, 64);
    record.push_back(type);
    record.push_back(in.ConsumeIntegral<uint8_t>());
    put16(record, length);
    if (well_formed || in.ConsumeBool()) record.resize(record.size() + (length > 4 ? length - 4 : 0), 0x5a);
  }
  if (well_formed || in.ConsumeBool()) {
    record.push_back(in.ConsumeBool() ? 0x7f : 0xff);
    record.push_back(0xff);
    put16(record, 4);
  }
  uint16_t path_length = uint16_t(record.size() - path_start);
  if (!well_formed && in.ConsumeBool()) path_length = in.ConsumeIntegral<uint16_t>();
  record[4] = uint8_t(path_length);
  record[5] = uint8_t(path_length >> 8);
  *optional_offset = record.size();
  return record;
}

// The command line the load options must give, from the code points.
struct expected_line {
  std::string text;               // the whole text, up to a 0 unit or line feed
  std::vector<size_t> cuts;       // byte offsets of unquoted spaces
  std::set<size_t> lone_highs;    // byte offsets of U+FFFD that stand for a lone high surrogate
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

expected_line model(const uint8_t* options, uint32_t size) {
  expected_line line;
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i + 1 < size; i += 2) units.push_back(uint16_t(options[i] | (options[i + 1] << 8)));
  bool quoted = false;
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t unit = units[i];
    if (unit == 0 || unit == '\n') break;
    if (unit == '"') quoted = !quoted;
    if (!quoted && (unit == ' ' || unit == '\t' || unit == '\v' || unit == '\f' || unit == '\r'))
      line.cuts.push_back(line.text.size());
    bool high = unit >= 0xd800 && unit <= 0xdbff;
    bool low = unit >= 0xdc00 && unit <= 0xdfff;
    if (high && i + 1 == units.size()) break;  // half a pair at the end
    if (high && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      append_utf8(line.text, 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (high || low) {
      if (high) line.lone_highs.insert(line.text.size());
      append_utf8(line.text, 0xfffd);
    } else {
      append_utf8(line.text, unit);
    }
  }
  return line;
}

constexpr size_t limit = 2047;

// The formatter leaves out a lone high surrogate that would end exactly at the
// length it is given: it cannot tell it from half a pair.
bool matches(const std::string& got, const std::string& want, const expected_line& line) {
  if (got == want) return true;
  return want.size() >= 3 && got.size() == want.size() - 3 && want.compare(0, got.size(), got) == 0 &&
         line.lone_highs.count(got.size()) != 0;
}

std::string too_long_message(size_t cut) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(cut) + " bytes\r\n";
}

void check_command_line(const char* got, uint64_t options, uint32_t size) {
  expected_line line = model(reinterpret_cast<const uint8_t*>(options), options ? size : 0);
  const std::string& console = fuzz_firmware::console_text();
  bool reported = console.find("Command line is too long") != std::string::npos;
  if (std::strlen(got) > limit) fail("command line longer than 2047 bytes", long(std::strlen(got)));
  if (line.text.size() <= limit) {
    if (!matches(got, line.text, line)) fail("command line differs from the options", long(std::strlen(got)));
    if (reported) fail("a line that fits was reported as too long");
    return;
  }
  size_t cut = 0;
  for (size_t position : line.cuts)
    if (position <= limit) cut = position;
  if (!matches(got, line.text.substr(0, cut), line)) fail("long line cut elsewhere", long(std::strlen(got)));
  if (console.find(too_long_message(cut)) == std::string::npos) fail("no too-long message with the cut", long(cut));
}

struct option_state {
  uint8_t nokaslr, noinitrd, no5lvl, nochunk, nosoftreserve, disable_pci_dma;
  int32_t mem_encrypt, loglevel;
  size_t framebuffer_calls;
  bool operator==(const option_state&) const = default;
};

void reset_options() {
  stub_nokaslr = stub_noinitrd = stub_no5lvl = stub_nochunk = stub_nosoftreserve = stub_disable_pci_dma = 0;
  stub_mem_encrypt = 0;
  stub_loglevel = default_stub_loglevel;
  framebuffer_calls = 0;
}

option_state scanned(const std::string& text) {
  reset_options();
  std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.c_str(), text.size() + 1);
  if (scan_stub_options(exact.get()) != EFI_SUCCESS) fail("scan failed");
  if (std::memcmp(exact.get(), text.c_str(), text.size() + 1) != 0) fail("scan changed the command line");
  option_state state{stub_nokaslr,       stub_noinitrd,        stub_no5lvl,      stub_nochunk,
                     stub_nosoftreserve, stub_disable_pci_dma, stub_mem_encrypt, stub_loglevel,
                     framebuffer_calls};
  if (state.mem_encrypt < -1 || state.mem_encrypt > 1) fail("mem_encrypt out of range", state.mem_encrypt);
  if (state.loglevel != 1 && state.loglevel != 5 && state.loglevel != 10) fail("odd log level", state.loglevel);
  return state;
}

// The scan sees the first 2047 bytes only, and these as they stand.
void check_scan(const std::string& text) {
  std::string line = text.substr(0, text.find('\0'));
  option_state whole = scanned(line);
  if (line.size() > limit && !(scanned(line.substr(0, limit)) == whole)) fail("scan saw past 2047 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int shape = in.ConsumeIntegralInRange<int>(0, 3);  // 0, 1: text; 2: good record; 3: damaged record
  bool odd = in.ConsumeBool();
  bool repeat = in.ConsumeBool();  // long lines from short inputs
  bool no_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0;  // a size but no options

  bytes options;
  size_t optional_offset = 0;
  if (shape >= 2) options = load_option_record(in, shape == 2, &optional_offset);
  bytes rest = in.ConsumeRemainingBytes<uint8_t>();
  if (repeat && !rest.empty()) {
    bytes unit = rest;
    while (rest.size() < 4200) rest.insert(rest.end(), unit.begin(), unit.end());
  }
  options.insert(options.end(), rest.begin(), rest.end());

  // Exactly the options' bytes, at an odd address when asked.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[options.size() + odd]);
  uint8_t* placed = storage.get() + odd;
  if (!options.empty()) std::memcpy(placed, options.data(), options.size());
  uint64_t address = no_pointer ? 0 : reinterpret_cast<uint64_t>(placed);
  uint32_t options_size = uint32_t(options.size());

  reset_options();
  load_option_bug_warned = optional_data_warned = 0;
  measurements.clear();
  fuzz_firmware::reset();
  efi_loaded_image_64& image = fuzz_firmware::loaded_image();
  image.load_options = address;
  image.load_options_size = options_size;
  uint64_t image_address = reinterpret_cast<uint64_t>(&image);

  // The unwrapping on its own: untouched, or the tail of the record.
  uint64_t unwrapped = address;
  uint32_t unwrapped_size = options_size;
  strip_load_option_wrapper(&unwrapped, &unwrapped_size);
  bool changed = unwrapped != address || unwrapped_size != options_size;
  if (shape == 2 && address != 0) {
    size_t optional_size = options.size() - optional_offset;
    uint64_t want = optional_size == 0 ? 0 : address + optional_offset;
    if (unwrapped != want || unwrapped_size != optional_size)
      fail("well-formed record not unwrapped", long(optional_offset));
  } else if (changed && !(unwrapped == 0 && unwrapped_size == 0) &&
             (unwrapped <= address || unwrapped + unwrapped_size != address + options_size)) {
    fail("unwrapped options are not the record's tail");
  }
  load_option_bug_warned = optional_data_warned = 0;
  fuzz_firmware::clear_console();

  char* line = load_options_to_cmdline(image_address);
  if (line == nullptr) fail("no command line");
  if (options_size != 0 && address != 0) {
    if (measurements.size() != 1 || measurements[0].address != address || measurements[0].size != options_size ||
        measurements[0].event_index != tagged_event_load_options)
      fail("raw options not measured once");
  } else if (!measurements.empty()) {
    fail("empty options measured");
  }
  check_command_line(line, unwrapped, unwrapped_size);
  check_scan(line);
  // The input as narrow text too, NULs as spaces: long lines of every byte.
  std::string narrow(reinterpret_cast<const char*>(options.data()), options.size());
  std::replace(narrow.begin(), narrow.end(), '\0', ' ');
  check_scan(narrow);
  efi_free_pool(reinterpret_cast<uint64_t>(line));

  // Without memory for the line, the same options give NULL.
  fuzz_firmware::fail_next_allocation();
  if (load_options_to_cmdline(image_address) != nullptr) fail("a command line without memory");
  fuzz_firmware::reset();
  return 0;
}
