// Token routines that take a writable copy of option text apart.
#pragma once

#include <stdint.h>

namespace boot {

// First byte at or after text that is not white space (by _ctype).
char* skip_spaces(const char* text);

// Splits off the next param[=value] argument, honouring double quotes: the
// argument's end, its '=' and its enclosing quotes are overwritten with NULs.
// value is null when the argument has no '=' past its first byte. Returns the
// start of the following argument, or the terminating NUL.
char* next_arg(char* text, char** param, char** value);

// A number with an optional K, M, G, T, P or E suffix (either case); a result
// that does not fit in 64 bits is 2^64 - 1.
uint64_t memparse(const char* text, char** end);

// Reads an optionally negative integer at *position and moves past it. Returns
// 0 for no number, 1 for a number, 2 for a number and a ',' (skipped), 3 for a
// number followed by '-' (not skipped).
int get_option(char** position, int32_t* value);
// Reads a list of integers and ranges ("1,3-5") into ints[1..count-1], their
// number into ints[0]; count 0 only counts. Returns where parsing stopped.
char* get_options(char* text, int32_t count, int32_t* ints);

// Whether the comma-separated list holds item as a whole element.
bool option_list_contains(const char* list, const char* item);

}  // namespace boot
