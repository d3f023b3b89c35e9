// Included first in every image translation unit: all declarations are hidden, so
// position-independent code reaches every symbol directly, without a GOT.
#pragma once
#pragma GCC visibility push(hidden)
