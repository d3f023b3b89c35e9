/*
 * Turns the comma-separated item list into the single global fb_request. The main loop offers the
 * text to each parser in turn. A parser works on its own copy of the position and writes
 * fb_request and moves the caller's pointer only after the whole item has matched, so a rejected
 * item leaves both untouched for the next parser.
 */
#include "efi/framebuffer_options.h"

#include "decompressor/memory.h"
#include "decompressor/number_parse.h"

namespace boot::efi {

namespace {

bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The item ends at the end of the text or at a ",", which is consumed.
bool item_ends(const char** at) {
  // The pointer stays on the terminator, which is what ends the loop in parse_framebuffer_options.
  if (**at == '\0') return true;
  if (**at != ',') return false;
  ++*at;
  return true;
}

bool parse_mode_number(const char** text) {
  if (!has_prefix(*text, "mode=")) return false;
  char* end = nullptr;
  uint64_t number = simple_strtoull(*text + 5, &end, 0);
  const char* at = end;
  if (!item_ends(&at)) return false;
  fb_request.kind = fb_request_mode;
  fb_request.mode_or_width = static_cast<uint32_t>(number);
  *text = at;
  return true;
}

// WIDTHxHEIGHT, optionally followed by -rgb, -bgr or -DEPTH.
bool parse_resolution(const char** text) {
  if (!is_digit(**text)) return false;
  char* end = nullptr;
  uint32_t width = static_cast<uint32_t>(simple_strtoull(*text, &end, 10));
  // end[1] is read only once end[0] is known to be 'x', so the look-ahead cannot pass the
  // terminator.
  if (end[0] != 'x' || !is_digit(end[1])) return false;
  uint32_t height = static_cast<uint32_t>(simple_strtoull(end + 1, &end, 10));
  const char* at = end;
  // Without a suffix both stay at "any". "1024x768-32" gives width 1024, height 768, depth 32 and
  // format -1, while "1024x768-bgr" gives format 1 and depth 0.
  int32_t format = -1;
  uint8_t depth = 0;
  if (*at == '-') {
    ++at;
    if (has_prefix(at, "rgb")) {
      format = 0;
      at += 3;
    } else if (has_prefix(at, "bgr")) {
      format = 1;
      at += 3;
    } else if (is_digit(*at)) {
      depth = static_cast<uint8_t>(simple_strtoull(at, &end, 10));
      at = end;
    } else {
      return false;
    }
  }
  if (!item_ends(&at)) return false;
  fb_request.kind = fb_request_resolution;
  fb_request.mode_or_width = width;
  fb_request.height = height;
  fb_request.format = format;
  fb_request.depth = depth;
  *text = at;
  return true;
}

bool parse_keyword(const char** text, const char* word, uint32_t kind) {
  if (!has_prefix(*text, word)) return false;
  // The word must fill the item: "auto,list" matches "auto" here, "automatic" does not.
  const char* at = *text + strlen(word);
  if (!item_ends(&at)) return false;
  fb_request.kind = kind;
  *text = at;
  return true;
}

}  // namespace

void parse_framebuffer_options(const char* text) {
  while (*text != '\0') {
    if (parse_mode_number(&text) || parse_resolution(&text) || parse_keyword(&text, "auto", fb_request_auto) ||
        parse_keyword(&text, "list", fb_request_list))
      continue;
    // An invalid item is skipped without a word.
    while (*text != '\0' && *text != ',') ++text;
    // Consuming the comma guarantees progress: for an empty item, as in ",,", the skip loop above
    // does not move at all.
    if (*text == ',') ++text;
  }
}

}  // namespace boot::efi
