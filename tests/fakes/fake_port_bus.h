// A settable I/O port bus behind arch::in8, out8 and out16. Every access is
// logged; reads and writes are handed to the installed handlers. With no bus
// installed, reads return 0xff (nothing answers) and writes are dropped.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

namespace fake {

enum class port_op : uint8_t { in8, out8, out16 };

struct port_access {
  port_op op;
  uint16_t port;
  uint16_t value;  // the value read or written
  bool operator==(const port_access&) const = default;
};

struct port_bus {
  std::function<uint8_t(uint16_t port)> read8;  // empty: reads 0xff
  std::function<void(port_op op, uint16_t port, uint16_t value)> write;  // empty: dropped
  std::vector<port_access> accesses;
};

void install_port_bus(port_bus* bus);  // nullptr removes the bus
port_bus* installed_port_bus();

// Installs a bus for the lifetime of the guard.
struct scoped_port_bus {
  explicit scoped_port_bus(port_bus& bus) { install_port_bus(&bus); }
  ~scoped_port_bus() { install_port_bus(nullptr); }
  scoped_port_bus(const scoped_port_bus&) = delete;
  scoped_port_bus& operator=(const scoped_port_bus&) = delete;
};

}  // namespace fake
