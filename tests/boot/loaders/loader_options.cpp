/*
 * Parses the multiboot command line in place: words stay where they are and are handled as a
 * pointer and a length, since a space rather than a NUL may end them. parse_loader_options walks
 * the words, tells options apart with word_is and value_of, and passes values to the number
 * parsers. The first bad word stops the walk, with options from earlier words already stored. When
 * a single-valued option is repeated, the later word wins; unaccepted= and cc_blob_record= append
 * to arrays instead.
 */
#include "loader_options.h"

namespace test_loader {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Stops at the terminating NUL too, because is_space does not count it, so the result can be the
// empty rest of the line.
const char* skip_spaces(const char* p) {
  while (is_space(*p)) ++p;
  return p;
}

uint32_t word_length(const char* p) {
  uint32_t n = 0;
  while (p[n] && !is_space(p[n])) ++n;
  return n;
}

// Exact match. A literal shorter than the word fails at its NUL, which no word contains, so the
// loop does not read past it. The final test refuses a word that is only a prefix: "head3" does
// not match "head32".
bool word_is(const char* word, uint32_t length, const char* literal) {
  uint32_t i = 0;
  for (; i < length; ++i)
    if (literal[i] != word[i]) return false;
  return literal[i] == '\0';
}

// "NAME=" at the start of the word: returns the value part, else nullptr.
const char* value_of(const char* word, uint32_t length, const char* name, uint32_t& value_length) {
  uint32_t i = 0;
  for (; name[i]; ++i)
    if (i >= length || word[i] != name[i]) return nullptr;
  // Requiring '=' right here keeps names with a common beginning apart: "cc_blob_record=5" has '_'
  // where "cc_blob" needs its '='.
  if (i >= length || word[i] != '=') return nullptr;
  // "load=" gives length 0 with a non-null pointer: the name has matched, and refusing the empty
  // value is left to the caller's parser.
  value_length = length - i - 1;
  return word + i + 1;
}

// Decimal, or hexadecimal with 0x; at most `limit`.
bool parse_number(const char* text, uint32_t length, uint64_t limit, uint64_t& value) {
  uint32_t base = 10, i = 0;
  // A bare "0x" is not long enough for this branch. It is read as decimal and refused at the 'x'.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Without this, empty text would count as the number 0.
  if (i == length) return false;
  uint64_t result = 0;
  for (; i < length; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // No 64-bit division in 32-bit code: below 2^60, a digit more cannot wrap.
    if (result >> 60) return false;
    result = result * base + digit;
    // Checked after each digit; since further digits never make the result smaller, stopping at
    // the first excess is correct.
    if (result > limit) return false;
  }
  // Stored only once the whole text has parsed, so refused text leaves the caller's variable as it
  // was.
  value = result;
  return true;
}

// Below 2^32, since the loader runs in 32-bit mode.
bool parse_address(const char* text, uint32_t length, uint64_t& value) {
  return parse_number(text, length, 0xffffffffu, value);
}

// BASE+SIZE, both 64-bit.
bool parse_range(const char* text, uint32_t length, uint64_t& base, uint64_t& size) {
  uint32_t plus = 0;
  while (plus < length && text[plus] != '+') ++plus;
  if (plus == length) return false;
  // The base has to be parsed first, because the limit for the size is computed from it. That
  // limit keeps base + size from wrapping: with base 0xfffffffffffff000 the size may be at most
  // 0xfff. A size of 0 is refused, as the options use it to mean that no range was given.
  return parse_number(text, plus, ~0ull, base) &&
         parse_number(text + plus + 1, length - plus - 1, ~0ull - base, size) && size != 0;
}

}  // namespace

const char* road_name(road chosen) { return chosen == road::head64 ? "head64" : "head32"; }

// `options` should arrive with its defaults, since fields that no word names are not touched. The
// error word is set before each word is interpreted, so the early returns below need not set it
// themselves.
const char* parse_loader_options(const char* multiboot_cmdline, loader_options& options,
                                 const char*& error_word, uint32_t& error_word_length) {
  error_word = nullptr;
  error_word_length = 0;
  // The multiboot command line starts with the program's own name.
  const char* p = skip_spaces(multiboot_cmdline);
  // An empty line is fine here: word_length is 0, p stays on the NUL and the loop does not run.
  p = skip_spaces(p + word_length(p));

  while (*p) {
    uint32_t length = word_length(p);
    const char* word = p;
    // p moves on before the word is interpreted, so that at "--" it already points at the first
    // character of the kernel command line.
    p = skip_spaces(p + length);
    error_word = word;
    error_word_length = length;

    // Set by value_of only when it returns a value, and read only in those branches.
    uint32_t value_length;
    const char* value;
    if (word_is(word, length, "--")) {
      // A pointer into the multiboot command line, not a copy, so that line has to stay in place
      // while the options are in use. Spaces after the first word of the rest are kept as they
      // are.
      options.kernel_cmdline = p;
      break;
    } else if (word_is(word, length, "nocmdline")) {
      options.no_cmdline = true;
    } else if ((value = value_of(word, length, "road", value_length))) {
      if (word_is(value, value_length, "head32")) options.chosen_road = road::head32;
      else if (word_is(value, value_length, "head64")) options.chosen_road = road::head64;
      else return "unknown road";
    } else if ((value = value_of(word, length, "load", value_length))) {
      if (!parse_number(value, value_length, ~0ull, options.load_address) || options.load_address == 0)
        return "load address is not a number above 0";
    } else if ((value = value_of(word, length, "paging", value_length))) {
      if (word_is(value, value_length, "4")) options.paging_levels = 4;
      else if (word_is(value, value_length, "5")) options.paging_levels = 5;
      else return "paging takes 4 or 5";
    } else if (word_is(word, length, "lowmem_pattern")) {
      options.low_memory_pattern = true;
    } else if ((value = value_of(word, length, "cmdline_at", value_length))) {
      // In loader_options 0 stands for "not given", so accepting it as a value would silently drop
      // the option.
      if (!parse_number(value, value_length, ~0ull, options.cmdline_at) || options.cmdline_at == 0)
        return "cmdline_at is not a number above 0";
    } else if ((value = value_of(word, length, "setup_data_at", value_length))) {
      if (!parse_number(value, value_length, ~0ull, options.setup_data_at) || options.setup_data_at == 0)
        return "setup_data_at is not a number above 0";
    } else if ((value = value_of(word, length, "efi_systab", value_length))) {
      if (!parse_number(value, value_length, ~0ull, options.efi_systab) || options.efi_systab == 0)
        return "efi_systab is not a number above 0";
    } else if ((value = value_of(word, length, "fake_efi", value_length))) {
      uint64_t version;
      // "none" is tried first because it is not a number. Version 0 is valid, which is why
      // fake_efi_kind records whether tables were asked for, not the version.
      if (word_is(value, value_length, "none")) {
        options.fake_efi = fake_efi_kind::no_system_table;
      } else if (parse_address(value, value_length, version)) {
        options.fake_efi = fake_efi_kind::tables;
        options.unaccepted_version = uint32_t(version);
      } else {
        return "fake_efi takes none or a table version in 0..0xffffffff";
      }
    } else if ((value = value_of(word, length, "unaccepted", value_length))) {
      uint64_t first, count;
      // parse_range works in 64 bits, while the arrays hold 32-bit values, so both numbers are
      // checked before they are narrowed.
      if (!parse_range(value, value_length, first, count) || first > 0xffffffffu || count > 0xffffffffu)
        return "unaccepted takes FIRST+COUNT (units, COUNT above 0)";
      // Checked before the store: four runs fill indexes 0 to 3, and a fifth is refused instead of
      // being written behind the arrays.
      if (options.unaccepted_runs == max_unaccepted_runs) return "too many unaccepted options";
      options.unaccepted_first[options.unaccepted_runs] = uint32_t(first);
      // The count goes up only in this second store, so that both halves of a run land at the same
      // index.
      options.unaccepted_count[options.unaccepted_runs++] = uint32_t(count);
    } else if ((value = value_of(word, length, "cc_blob", value_length))) {
      uint64_t address;
      if (!parse_address(value, value_length, address) || address == 0)
        return "cc_blob is not a number in 1..0xffffffff";
      options.cc_blob = uint32_t(address);
    } else if ((value = value_of(word, length, "cc_blob_record", value_length))) {
      uint64_t address;
      // Unlike cc_blob, 0 is accepted: cc_blob_records says how many records exist, so the address
      // need not double as a marker.
      if (!parse_address(value, value_length, address)) return "cc_blob_record is not a number in 0..0xffffffff";
      if (options.cc_blob_records == max_cc_blob_records) return "too many cc_blob_record options";
      options.cc_blob_record_address[options.cc_blob_records++] = uint32_t(address);
    } else if ((value = value_of(word, length, "tables_at", value_length))) {
      if (!parse_address(value, value_length, options.tables_at) || options.tables_at == 0)
        return "tables_at is not a number in 1..0xffffffff";
    } else if ((value = value_of(word, length, "initrd", value_length))) {
      if (!parse_address(value, value_length, options.initrd_address) || options.initrd_address == 0)
        return "initrd address is not a number in 1..0xffffffff";
    } else if ((value = value_of(word, length, "extra_ram", value_length))) {
      if (!parse_range(value, value_length, options.extra_ram_base, options.extra_ram_size))
        return "extra_ram takes BASE+SIZE";
    } else if ((value = value_of(word, length, "dirty", value_length))) {
      if (word_is(value, value_length, "1")) options.dirty_block = true;
      else if (word_is(value, value_length, "0")) options.dirty_block = false;
      else return "dirty takes 0 or 1";
    } else {
      return "unknown option";
    }
  }
  // The word last looked at is still recorded here although nothing was wrong with it, so it is
  // cleared to tell the caller that there is no offending word.
  error_word = nullptr;
  error_word_length = 0;
  return nullptr;
}

}  // namespace test_loader
