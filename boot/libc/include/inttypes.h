// Freestanding <inttypes.h> for the image: only the integer types are needed.
#pragma once
#include <stdint.h>
