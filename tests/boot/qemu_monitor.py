"""A small client for QEMU's human monitor (HMP) on a unix socket."""

import re
import socket
import time

PROMPT = b"(qemu) "


def connect_unix(path, timeout):
    """A stream socket connected to PATH, retried until QEMU has created it."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Monitor:
    def __init__(self, path, timeout=10.0):
        self.sock = connect_unix(path, timeout)
        self.sock.settimeout(timeout)
        self._read_to_prompt()

    def _read_to_prompt(self):
        data = b""
        while not data.endswith(PROMPT):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("monitor closed the connection")
            data += chunk
        return data[:-len(PROMPT)].decode(errors="replace")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        reply = self._read_to_prompt()
        # The monitor echoes the command line (with terminal escapes) first.
        return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", reply)

    def cpu_state(self):
        """(halted, instruction pointer, interrupts enabled) of the first processor."""
        reply = self.command("info registers")
        ip = re.search(r"\b[RE]IP=([0-9a-fA-F]+)", reply)
        flags = re.search(r"\b[RE]FL=([0-9a-fA-F]+)", reply)
        halted = re.search(r"\bHLT=([01])", reply)
        if not ip or not flags or not halted:
            raise RuntimeError("unexpected 'info registers' reply:\n" + reply)
        interrupts_enabled = bool(int(flags.group(1), 16) & 0x200)
        return halted.group(1) == "1", int(ip.group(1), 16), interrupts_enabled

    def close(self):
        self.sock.close()
