// The few C-named memory routines the loader has (memory.cpp).
#pragma once

#include <stddef.h>

extern "C" {
void* memcpy(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
size_t strlen(const char* text);
}
