// Character classes of ISO 8859-1, one byte of class bits per character.
#pragma once

#include <stdint.h>

namespace boot {

inline constexpr uint8_t char_class_upper = 0x01;
inline constexpr uint8_t char_class_lower = 0x02;
inline constexpr uint8_t char_class_digit = 0x04;
inline constexpr uint8_t char_class_control = 0x08;
inline constexpr uint8_t char_class_punctuation = 0x10;
inline constexpr uint8_t char_class_space = 0x20;  // the only class the loader consults
inline constexpr uint8_t char_class_hex_letter = 0x40;
inline constexpr uint8_t char_class_hard_space = 0x80;

extern const uint8_t _ctype[256];

inline bool is_space(char c) { return (_ctype[static_cast<uint8_t>(c)] & char_class_space) != 0; }

}  // namespace boot
