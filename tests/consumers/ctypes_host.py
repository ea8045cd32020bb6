#!/usr/bin/env python3
"""A Python host: loads the installed object with ctypes, declares the
argument types, and checks the results. The trace lines go to fd 1."""
import ctypes
import sys

library = ctypes.CDLL(sys.argv[1])
library.kiv_ipc_send.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int32]
library.kiv_ipc_send.restype = ctypes.c_int32
library.kiv_ipc_recv.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32]
library.kiv_ipc_recv.restype = ctypes.c_int32

buffer = ctypes.create_string_buffer(16)
results = [
    (library.kiv_ipc_send(b"python", buffer, -1), 0),
    (library.kiv_ipc_recv("caf\u00e9".encode(), buffer, len(buffer), -250), 0),
    (library.kiv_ipc_send(None, buffer, 1), -1),
    (library.kiv_ipc_recv(b"python", None, 0, 1), -1),
]
unexpected = [(got, want) for got, want in results if got != want]
if unexpected or buffer.raw != bytes(16):
    sys.stderr.write(f"ctypes host: unexpected results {unexpected}\n")
    sys.exit(1)
