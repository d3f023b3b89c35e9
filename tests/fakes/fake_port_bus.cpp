/*
 * Routes port reads and writes to the one installed bus, which logs each access and may supply
 * hooks for the behaviour.
 */
#include "fake_port_bus.h"

#include "arch/port_io.h"

namespace fake {

namespace {
port_bus* active_bus;

void record_write(port_op op, uint16_t port, uint16_t value) {
  if (active_bus == nullptr) return;
  active_bus->accesses.push_back({op, port, value});
  // The access is logged first, so the hook already finds it in the list.
  if (active_bus->write) active_bus->write(op, port, value);
}
}  // namespace

void install_port_bus(port_bus* bus) { active_bus = bus; }
port_bus* installed_port_bus() { return active_bus; }

}  // namespace fake

namespace arch {

uint8_t in8(uint16_t port) {
  using namespace fake;
  // With no bus or no read hook, a read gives 0xff, as an empty port does on a PC.
  if (active_bus == nullptr) return 0xff;
  uint8_t value = active_bus->read8 ? active_bus->read8(port) : 0xff;
  active_bus->accesses.push_back({port_op::in8, port, value});
  return value;
}

void out8(uint8_t value, uint16_t port) { fake::record_write(fake::port_op::out8, port, value); }

void out16(uint16_t value, uint16_t port) { fake::record_write(fake::port_op::out16, port, value); }

}  // namespace arch
