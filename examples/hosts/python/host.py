#!/usr/bin/env python3
# Python's usual mistake is calling a C function through ctypes without argtypes
# and restype: a str then travels as a wchar_t * (the library reads "c" and stops
# at the zero byte after it) and every integer as a C int, whatever the width of
# the parameter. Here both functions are declared with their C types, names are
# bytes ending where the library stops reading, and the buffer is a ctypes object
# that stays referenced until the call returns.
#
# Run with LD_LIBRARY_PATH naming the library's folder when it is not installed
# where the dynamic loader looks. Prints nothing itself: the trace lines are the
# library's, on fd 1. test_host.py checks them with pytest.
import ctypes
import sys

kiv = ctypes.CDLL("libkiv_ipc.so.1")  # by SONAME, the name the runtime package installs
kiv.kiv_ipc_send.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int32]
kiv.kiv_ipc_send.restype = ctypes.c_int32
kiv.kiv_ipc_recv.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32]
kiv.kiv_ipc_recv.restype = ctypes.c_int32


def main():
    buffer = ctypes.create_string_buffer(8)
    # A name is bytes: this one ends in 0xff, which no UTF-8 encoder writes, so it is
    # spelled as bytes; the library shows it as U+FFFD. Text would be "café".encode().
    checks = [
        ("send", kiv.kiv_ipc_send(b"caf\xff", buffer, -1), 0),
        ("recv", kiv.kiv_ipc_recv(b"consumer", buffer, len(buffer), -5), 0),
        ("send with no name", kiv.kiv_ipc_send(None, buffer, 3), -1),
        ("recv with no buffer", kiv.kiv_ipc_recv(b"consumer", None, 0, 7), -1),
    ]
    wrong = [f"{call} returned {got}, not {want}" for call, got, want in checks if got != want]
    for line in wrong:
        print(f"python host: {line}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
