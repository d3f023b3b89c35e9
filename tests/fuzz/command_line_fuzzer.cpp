// libFuzzer target for the command-line scanners and the option token
// routines. Every text sits at the end of a heap buffer of exactly its size
// plus the NUL, so a read past the NUL is an ASan report; option names, value
// buffers and integer arrays are exact-size allocations too. The scanners are
// compared with a plain split-into-words model; the token routines must stay
// inside their text, make progress and write only where they may.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decompressor/char_class.h"
#include "decompressor/command_line.h"
#include "decompressor/option_parse.h"

namespace {

// Writes bytes outside 0x20-0x7e as hex escapes, so a NUL or tab in the text shows as \x00 or
// \x09, then aborts so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& text, long value = 0) {
  std::fprintf(stderr, "command line fuzzer: %s (%ld) on \"", what, value);
  for (unsigned char c : text) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\"\n");
  std::abort();
}

// A NUL-terminated copy in an allocation of exactly size + 1 bytes.
struct exact_text {
  std::unique_ptr<char[]> bytes;
  size_t size;
  // Embedded NULs are copied as well. The bytes after the first one are still inside the
  // allocation, so ASan sees a read past the terminator only if the text has none; several checks
  // cut the text with up_to_nul first for that reason.
  explicit exact_text(const std::string& text) : bytes(new char[text.size() + 1]), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
    bytes[text.size()] = '\0';
  }
  char* begin() const { return bytes.get(); }
  char* nul() const { return bytes.get() + size; }
  // The NUL's own position counts as inside, since a routine that consumed everything stops there.
  bool holds(const char* p) const { return p >= begin() && p <= nul(); }
};

std::string up_to_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

// Without the cast a signed char of 0x80 or above would be negative and pass for a separator.
bool is_separator(char c) { return static_cast<uint8_t>(c) <= 0x20; }

struct word {
  size_t start;
  std::string text;
};

// The reference model: maximal runs of non-separator bytes, each with its offset. Words are never
// empty, so an empty wanted word matches nothing, nor does one with a space such as "x y".
std::vector<word> words_of(const std::string& line) {
  std::vector<word> words;
  for (size_t i = 0; i < line.size();) {
    if (is_separator(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    words.push_back({start, line.substr(start, i - start)});
  }
  return words;
}

std::string name(FuzzedDataProvider& in) {
  static const char* const usual[] = {"mem", "memmap", "console", "acpi", "nokaslr", "", "=", "a", "quiet",
                                      "earlyprintk", "a=b", "x y"};
  // The upper bound 11 is the last index of usual; change both together.
  if (in.ConsumeBool()) return usual[in.ConsumeIntegralInRange<int>(0, 11)];
  return in.ConsumeRandomLengthString(12);
}

void check_scan_value(FuzzedDataProvider& in, const std::string& text) {
  std::string option = name(in);
  int32_t size = in.ConsumeIntegralInRange<int32_t>(-2, 40);
  // Half the time the size is redrawn from 0 to 4, where truncation and the no-room cases lie.
  if (in.ConsumeBool()) size = in.ConsumeIntegralInRange<int32_t>(0, 4);
  exact_text line(text), wanted(option);
  // At least one byte is allocated even for size <= 0, so that buffer[0] can be checked for a
  // stray write.
  size_t allocated = size > 0 ? size_t(size) : 1;
  std::unique_ptr<char[]> buffer(new char[allocated]);
  std::memset(buffer.get(), 0x5a, allocated);

  int result = boot::scan_option_value(reinterpret_cast<uintptr_t>(line.begin()), wanted.begin(), buffer.get(), size);

  // The last word that starts with option=, if any.
  const std::string prefix = up_to_nul(option) + "=";
  // Points into words, which must stay unchanged while it is used. Later matches overwrite earlier
  // ones: for mem, "mem=1 mem=22" leaves the second word and an expected result of 2.
  const std::string* value_word = nullptr;
  std::vector<word> words = words_of(up_to_nul(text));
  for (const word& w : words)
    if (w.text.compare(0, prefix.size(), prefix) == 0) value_word = &w.text;
  // The result is the value's full length, even when the buffer cuts it: "mem=4096M" with size 3
  // must return 5 and store "40".
  int expected = value_word ? int(value_word->size() - prefix.size()) : -1;
  if (result != expected) fail("scan_option_value result", text, result);
  if (size <= 0) {
    if (buffer[0] != 0x5a) fail("scan_option_value wrote into a buffer of size <= 0", text, size);
    return;
  }
  // Bounded by the allocation, so a missing NUL gives stored == size and fails below instead of
  // reading past the buffer.
  size_t stored = strnlen(buffer.get(), allocated);
  if (stored >= size_t(size)) fail("scan_option_value left no NUL in the buffer", text, size);
  std::string want = value_word ? value_word->substr(prefix.size(), size_t(size) - 1) : "";
  if (want != buffer.get()) fail("scan_option_value stored the wrong value", text, long(stored));
}

void check_scan_word(FuzzedDataProvider& in, const std::string& text) {
  std::string wanted_word = name(in);
  exact_text line(text), wanted(wanted_word);
  int result = boot::scan_option_word(reinterpret_cast<uintptr_t>(line.begin()), wanted.begin());
  int expected = 0;
  for (const word& w : words_of(up_to_nul(text))) {
    if (w.text == up_to_nul(wanted_word)) {
      // The position is 1-based because 0 means not found: "quiet" in "a quiet" starts at offset 2
      // and must give 3. The first match counts here, unlike in check_scan_value.
      expected = int(w.start) + 1;
      break;
    }
  }
  if (result != expected) fail("scan_option_word result", text, result);
}

void check_next_arg(const std::string& text) {
  exact_text line(up_to_nul(text));
  char* p = boot::skip_spaces(line.begin());
  if (!line.holds(p)) fail("skip_spaces left the text", text);
  // Both directions are checked: everything skipped is a space, and the byte where it stopped is
  // not.
  for (const char* q = line.begin(); q < p; ++q)
    if (!boot::is_space(*q)) fail("skip_spaces skipped a non-space", text, long(q - line.begin()));
  if (boot::is_space(*p)) fail("skip_spaces stopped at a space", text, long(p - line.begin()));
  size_t steps = 0;
  while (*p != '\0') {
    char* param = nullptr;
    char* value = nullptr;
    char* rest = boot::next_arg(p, &param, &value);
    // rest must lie beyond p, or the loop would never reach the NUL. The parameter may start at p
    // itself, but a value has to come after its parameter.
    if (!line.holds(rest) || rest <= p) fail("next_arg made no progress or left the text", text, long(rest - p));
    if (!line.holds(param) || param < p) fail("next_arg param outside the text", text);
    if (value && (!line.holds(value) || value <= param)) fail("next_arg value outside the text", text);
    // Each step moves at least one byte, so a text of n bytes takes at most n steps.
    if (++steps > line.size) fail("next_arg took more steps than the text has bytes", text);
    p = rest;
  }
}

void check_memparse(const std::string& text) {
  exact_text line(up_to_nul(text));
  char* end = nullptr;
  // The number itself is not compared with anything; the check is on where parsing stopped, and
  // the second call has to work without an end pointer.
  boot::memparse(line.begin(), &end);
  if (!line.holds(end)) fail("memparse end outside the text", text);
  boot::memparse(line.begin(), nullptr);
}

void check_get_option(const std::string& text) {
  exact_text line(up_to_nul(text));
  char* position = line.begin();
  // Reads numbers until get_option returns 0. The bounds check comes before that exit, so the
  // final position is checked too; the progress check comes after it, because a call that found no
  // number may leave the position where it was.
  for (size_t steps = 0;; ++steps) {
    char* before = position;
    int32_t value;
    int result = boot::get_option(&position, &value);
    if (result < 0 || result > 3) fail("get_option result", text, result);
    if (!line.holds(position)) fail("get_option moved outside the text", text);
    if (result == 0) break;
    if (position <= before) fail("get_option read a number without moving", text);
    if (steps > line.size) fail("get_option took more steps than the text has bytes", text);
    if (result == 3) ++position;  // past the '-' of a range, as get_options does
  }
}

void check_get_options(FuzzedDataProvider& in, const std::string& text) {
  int32_t count = in.ConsumeIntegralInRange<int32_t>(-1, 12);
  // Turns half of the zero counts into 1, the size with room for the count in ints[0] and no
  // values.
  if (count == 0 && in.ConsumeBool()) count = 1;
  exact_text line(up_to_nul(text));
  size_t allocated = count > 0 ? size_t(count) : 1;
  std::unique_ptr<int32_t[]> ints(new int32_t[allocated]);
  char* stop = boot::get_options(line.begin(), count, ints.get());
  if (!line.holds(stop)) fail("get_options stopped outside the text", text);
  if (ints[0] < 0) fail("get_options stored a negative count", text, ints[0]);
  // ints[0] is the number of values and takes one slot itself, so a count of 4 leaves room for 3.
  // A count of 0 gets no upper bound here.
  if (count > 0 && ints[0] > count - 1) fail("get_options stored more values than ints holds", text, ints[0]);
  if (count < 0 && ints[0] != 0) fail("get_options stored values for a negative count", text, ints[0]);
}

void check_list_contains(FuzzedDataProvider& in, const std::string& text) {
  std::string item = name(in);
  exact_text list(up_to_nul(text)), wanted(up_to_nul(item));
  // Called before the early return below, so empty items and items with commas still run under
  // ASan although their result is not compared.
  bool result = boot::option_list_contains(list.begin(), wanted.begin());
  // Only a non-empty item without commas has a plain meaning.
  std::string plain_item = up_to_nul(item);
  if (plain_item.empty() || plain_item.find(',') != std::string::npos) return;
  std::string plain_list = up_to_nul(text);
  bool expected = false;
  for (size_t start = 0;;) {
    size_t comma = plain_list.find(',', start);
    // Compares whole entries between commas: "b" is in "ab,b" through its second entry, but not in
    // "ab". The npos case takes the last entry up to the end of the list.
    if (plain_list.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == plain_item)
      expected = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (result != expected) fail("option_list_contains result", text, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The range must cover exactly the cases of the switch below; a new check needs both.
  int which = in.ConsumeIntegralInRange<int>(0, 6);
  // The routine's own arguments first; the rest of the input is the text.
  std::vector<uint8_t> arguments = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
  // Reads from arguments, which must outlive it. Once its bytes run out, it returns the low end of
  // each range, so an empty block still gives valid arguments.
  FuzzedDataProvider args(arguments.data(), arguments.size());
  std::string text = in.ConsumeRemainingBytesAsString();
  switch (which) {
    case 0: check_scan_value(args, text); break;
    case 1: check_scan_word(args, text); break;
    case 2: check_next_arg(text); break;
    case 3: check_memparse(text); break;
    case 4: check_get_option(text); break;
    case 5: check_get_options(args, text); break;
    case 6: check_list_contains(args, text); break;
  }
  return 0;
}
