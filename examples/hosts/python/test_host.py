# The trace lines the host's declarations produce, read with pytest. The
# library writes to fd 1 with write(2), not through sys.stdout, so capsys sees
# nothing; capfd puts a file on fd 1 itself. capfdbinary rather than capfd:
# capfd decodes with errors="replace", and a stray 0xff from the library would
# then read as the U+FFFD it should have printed.
#   LD_LIBRARY_PATH=PREFIX/lib pytest-3 test_host.py
import ctypes
import faulthandler

import pytest

from host import kiv

MIB_NAME = "".join(f"{i:016x}" for i in range(65536)).encode()  # 1 MiB, no two 16-byte blocks alike

# (case, call, the bytes on fd 1). Each maximal ill-formed subpart is one
# U+FFFD (EF BF BD): E2 82 is a cut sequence, C0 and AF two subparts, ED A0
# 80 a surrogate (three), F4 90 80 80 beyond U+10FFFF (four).
CASES = [
    ("ill-formed name", ("send", b"a\xe2\x82b\xc0\xafc\xed\xa0\x80d\xf4\x90\x80\x80e\xff", 4),
     b"Sending 4 bytes on channel: a\xef\xbf\xbdb\xef\xbf\xbd\xef\xbf\xbdc"
     + b"\xef\xbf\xbd" * 3 + b"d" + b"\xef\xbf\xbd" * 4 + b"e\xef\xbf\xbd\n"),
    ("well-formed name", ("recv", "café ☕ 𝄞".encode(), 250),
     "Receiving on channel: café ☕ 𝄞 (timeout: 250ms)\n".encode()),
    ("len -1", ("send", b"alpha", -1), b"Sending 18446744073709551615 bytes on channel: alpha\n"),
    ("len INT32_MIN", ("send", b"alpha", -(2**31)), b"Sending 18446744071562067968 bytes on channel: alpha\n"),
    ("negative timeout", ("recv", b"alpha", -250), b"Receiving on channel: alpha (timeout: -250ms)\n"),
    ("timeout INT32_MIN", ("recv", b"alpha", -(2**31)), b"Receiving on channel: alpha (timeout: -2147483648ms)\n"),
    ("line feed in the name", ("recv", b"two\nlines", 5), b"Receiving on channel: two\nlines (timeout: 5ms)\n"),
    ("1 MiB name", ("send", MIB_NAME, 3), b"Sending 3 bytes on channel: " + MIB_NAME + b"\n"),
]


@pytest.fixture(autouse=True)
def watchdog():
    # A call that never returns fails the run in seconds, with every thread's stack.
    faulthandler.dump_traceback_later(10, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def call(kind, name, number):
    buffer = ctypes.create_string_buffer(8)
    if kind == "send":
        return kiv.kiv_ipc_send(name, buffer, number)
    return kiv.kiv_ipc_recv(name, buffer, len(buffer), number)


@pytest.mark.parametrize("arguments, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_trace_line(capfdbinary, arguments, expected):
    assert call(*arguments) == 0
    out, _ = capfdbinary.readouterr()
    assert out == expected


def test_rejected_calls_print_nothing(capfdbinary):
    buffer = ctypes.create_string_buffer(8)
    assert kiv.kiv_ipc_send(None, buffer, 3) == -1
    assert kiv.kiv_ipc_send(b"alpha", None, 3) == -1
    assert kiv.kiv_ipc_recv(None, buffer, 8, 7) == -1
    assert kiv.kiv_ipc_recv(b"alpha", None, 0, 7) == -1
    assert capfdbinary.readouterr().out == b""


def test_own_lines_in_order(capfdbinary):
    # Python's print waits in sys.stdout's buffer when fd 1 is not a terminal;
    # flushed, it lands between the library's lines where it was written.
    print("first", flush=True)
    assert call("send", b"alpha", 1) == 0
    print("second", flush=True)
    assert call("recv", b"alpha", 2) == 0
    assert capfdbinary.readouterr().out == (
        b"first\nSending 1 bytes on channel: alpha\nsecond\nReceiving on channel: alpha (timeout: 2ms)\n")
