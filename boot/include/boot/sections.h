// Placement attributes for loader state.
#pragma once

// State written before the head code moves the loader and read after the move
// must be carried by the copy, so it lives in initialised data even when its
// first value is zero. The build checks that every symbol listed in
// boot/head/survives_copy.list really lands there.
#define SURVIVES_COPY [[gnu::section(".data.survives_copy")]]

// Zero-valued state that must start out zero also on roads where the
// zero-initialised data is not cleared.
#define INITIALISED_DATA [[gnu::section(".data.initialised")]]
