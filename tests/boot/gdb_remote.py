"""A small client for the GDB remote serial protocol as QEMU's gdb stub speaks it
(-gdb unix:PATH,server), enough to stop a guest at breakpoints, read and edit
its registers and memory, step and resume it.

QEMU's x86-64 stub reports the 64-bit register layout in every processor mode
(the 32-bit registers zero-extended), so one register map serves the 32-bit and
the 64-bit code of the image."""

import socket
import struct
import time

from qemu_monitor import connect_unix

# Register numbers of QEMU's x86-64 target description ('p'/'P' packets).
REGISTERS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
             "rip", "eflags", "cs", "ss", "ds", "es", "fs", "gs"]
REGISTER_NUMBER = {name: index for index, name in enumerate(REGISTERS)}
# Bytes of each register in the 'g' reply, in order.
_G_LAYOUT = [8] * 17 + [4] * 7


class MachineGone(Exception):
    """QEMU closed the connection: the machine ended."""


class GdbRemote:
    def __init__(self, path, timeout=30.0):
        self.sock = connect_unix(path, timeout)
        self.buffer = b""
        self.acks = True
        self.timeout = timeout
        # QEMU accepts register writes ('P') only from a client that has read
        # its target description.
        self.command("qSupported:xmlRegisters=i386")
        self.command("qXfer:features:read:target.xml:0,ffb")
        if self.command("QStartNoAckMode") == "OK":
            self.acks = False
        # Make QEMU report the reason for the initial stop before anything else.
        self.command("?")

    # --- packets ------------------------------------------------------------------

    def _recv_bytes(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()) if deadline else None)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("the gdb stub did not answer in time") from None
        except OSError as error:
            raise MachineGone(str(error)) from None
        if not chunk:
            raise MachineGone("the gdb stub closed the connection")
        self.buffer += chunk

    def _packet(self, deadline):
        while True:
            start = self.buffer.find(b"$")
            if start >= 0:
                end = self.buffer.find(b"#", start)
                if end >= 0 and len(self.buffer) >= end + 3:
                    body = self.buffer[start + 1:end]
                    self.buffer = self.buffer[end + 3:]
                    if self.acks:
                        self.sock.sendall(b"+")
                    return _unescape(body).decode("latin-1")
            self._recv_bytes(deadline)

    def send(self, payload):
        data = payload.encode("latin-1")
        frame = b"$" + data + b"#" + f"{sum(data) & 0xff:02x}".encode()
        try:
            self.sock.sendall(frame)
        except OSError as error:
            raise MachineGone(str(error)) from None

    def command(self, payload, timeout=None):
        self.send(payload)
        deadline = time.monotonic() + (timeout or self.timeout)
        reply = self._packet(deadline)
        while reply.startswith("O") and reply != "OK":  # console output of qRcmd
            reply = self._packet(deadline)
        return reply

    # --- registers ----------------------------------------------------------------

    def registers(self):
        reply = self.command("g")
        raw = bytes.fromhex(reply)
        values, at = {}, 0
        for name, size in zip(REGISTERS, _G_LAYOUT):
            values[name] = int.from_bytes(raw[at:at + size], "little")
            at += size
        return values

    def set_register(self, name, value):
        number = REGISTER_NUMBER[name]
        size = _G_LAYOUT[number]
        value &= (1 << (8 * size)) - 1
        reply = self.command(f"P{number:x}={value.to_bytes(size, 'little').hex()}")
        if reply != "OK":
            raise RuntimeError(f"writing {name} failed: {reply!r}")

    # --- memory -------------------------------------------------------------------

    def read(self, address, length):
        data = b""
        while len(data) < length:
            part = min(length - len(data), 2048)
            reply = self.command(f"m{address + len(data):x},{part:x}")
            if reply.startswith("E") or not reply:
                raise RuntimeError(f"reading {part} bytes at {address + len(data):#x} failed: {reply!r}")
            data += bytes.fromhex(reply)
        return data

    def read_u64(self, address):
        return struct.unpack("<Q", self.read(address, 8))[0]

    def write(self, address, data):
        at = 0
        while at < len(data):
            part = data[at:at + 1024]
            reply = self.command(f"M{address + at:x},{len(part):x}:{part.hex()}")
            if reply != "OK":
                raise RuntimeError(f"writing {len(part)} bytes at {address + at:#x} failed: {reply!r}")
            at += len(part)

    def write_u64(self, address, value):
        self.write(address, struct.pack("<Q", value & (1 << 64) - 1))

    # --- execution ----------------------------------------------------------------

    def insert_breakpoint(self, address):
        reply = self.command(f"Z0,{address:x},1")
        if reply != "OK":
            raise RuntimeError(f"breakpoint at {address:#x} refused: {reply!r}")

    def remove_breakpoint(self, address):
        self.command(f"z0,{address:x},1")

    def insert_watchpoint(self, address, length):
        """Stops the machine at any access to [address, address + length)."""
        reply = self.command(f"Z4,{address:x},{length:x}")
        if reply != "OK":
            raise RuntimeError(f"watchpoint at {address:#x} refused: {reply!r}")

    def remove_watchpoint(self, address, length):
        self.command(f"z4,{address:x},{length:x}")

    def resume(self, timeout):
        """Lets the machine run until it stops; returns the stop reply."""
        self.send("c")
        return self._stop_reply(timeout)

    def step(self):
        self.send("s")
        return self._stop_reply(self.timeout)

    def _stop_reply(self, timeout):
        reply = self._packet(time.monotonic() + timeout)
        if reply.startswith(("W", "X")):
            raise MachineGone(f"the machine ended ({reply})")
        return reply

    def monitor(self, text):
        """One human-monitor command through qRcmd; returns its output."""
        self.send("qRcmd," + text.encode().hex())
        deadline = time.monotonic() + self.timeout
        output = b""
        while True:
            reply = self._packet(deadline)
            if reply.startswith("O") and reply != "OK":
                output += bytes.fromhex(reply[1:])
                continue
            return output.decode(errors="replace")

    def detach(self):
        try:
            self.command("D")
        except (MachineGone, TimeoutError):
            pass

    def close(self):
        self.sock.close()


def _unescape(body):
    if b"}" not in body and b"*" not in body:
        return body
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == 0x7d:
            out.append(body[i + 1] ^ 0x20)
            i += 2
        elif c == 0x2a and out:  # run-length encoding
            out += bytes([out[-1]]) * (body[i + 1] - 29)
            i += 2
        else:
            out.append(c)
            i += 1
    return bytes(out)
