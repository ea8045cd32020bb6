// The trace lines the host's wrappers produce, read with go test. The library
// writes to fd 1 itself, so setting os.Stdout to a pipe captures nothing:
// fd 1 is put on a pipe with dup3, and a goroutine drains the pipe while the
// calls run (a pipe holds 64 KiB; a 1 MiB name would block the call for ever
// if it were read only afterwards).
//
//	PKG_CONFIG_PATH=PREFIX/lib/pkgconfig LD_LIBRARY_PATH=PREFIX/lib go test
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"
	"strings"
	"syscall"
	"testing"
	"time"
)

// captureStdout returns what fd 1 received while calls ran.
func captureStdout(t *testing.T, calls func()) []byte {
	t.Helper()
	reader, writer, err := os.Pipe()
	if err != nil {
		t.Fatal(err)
	}
	saved, err := syscall.Dup(1)
	if err != nil {
		t.Fatal(err)
	}
	// dup3, not dup2: Linux's arm64 and riscv64 have no dup2 system call.
	if err := syscall.Dup3(int(writer.Fd()), 1, 0); err != nil {
		t.Fatal(err)
	}
	drained := make(chan []byte)
	go func() {
		all, _ := io.ReadAll(reader)
		drained <- all
	}()
	// A call that never returns fails the run in seconds rather than at go test's -timeout.
	watchdog := time.AfterFunc(10*time.Second, func() {
		fmt.Fprintln(os.Stderr, "go host test: the calls did not return within 10 s")
		os.Exit(2)
	})
	calls()
	watchdog.Stop()
	// fd 1 back on the saved descriptor, the last writing end closed: the drain sees end of file.
	if err := syscall.Dup3(saved, 1, 0); err != nil {
		t.Fatal(err)
	}
	syscall.Close(saved)
	writer.Close()
	all := <-drained
	reader.Close()
	return all
}

// The 1 MiB name: 65536 blocks of 16 hex digits, no two alike, so a lost,
// repeated or moved block shows.
func mibName() string {
	var name strings.Builder
	for i := 0; i < 65536; i++ {
		fmt.Fprintf(&name, "%016x", i)
	}
	return name.String()
}

// firstDifference describes where got leaves want, for a failure message
// that does not print a megabyte.
func firstDifference(got, want []byte) string {
	i := 0
	for i < len(got) && i < len(want) && got[i] == want[i] {
		i++
	}
	context := func(b []byte) []byte { return b[i:min(i+24, len(b))] }
	return fmt.Sprintf("%d bytes, want %d; first difference at byte %d: %q, want %q",
		len(got), len(want), i, context(got), context(want))
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func TestTraceLines(t *testing.T) {
	buffer := make([]byte, 8)
	const fffd = "\xef\xbf\xbd"
	mib := mibName()
	// Each maximal ill-formed subpart is one U+FFFD: E2 82 is a cut sequence,
	// C0 and AF two subparts, ED A0 80 a surrogate (three), F4 90 80 80
	// beyond U+10FFFF (four).
	cases := []struct {
		name string
		call func() int32
		want string
	}{
		{"ill-formed name", func() int32 { return send("a\xe2\x82b\xc0\xafc\xed\xa0\x80d\xf4\x90\x80\x80e\xff", buffer, 4) },
			"Sending 4 bytes on channel: a" + fffd + "b" + fffd + fffd + "c" + strings.Repeat(fffd, 3) +
				"d" + strings.Repeat(fffd, 4) + "e" + fffd + "\n"},
		{"well-formed name", func() int32 { return recv("café ☕ 𝄞", buffer, 250) },
			"Receiving on channel: café ☕ 𝄞 (timeout: 250ms)\n"},
		{"len -1", func() int32 { return send("alpha", buffer, -1) },
			"Sending 18446744073709551615 bytes on channel: alpha\n"},
		{"len INT32_MIN", func() int32 { return send("alpha", buffer, -1<<31) },
			"Sending 18446744071562067968 bytes on channel: alpha\n"},
		{"negative timeout", func() int32 { return recv("alpha", buffer, -250) },
			"Receiving on channel: alpha (timeout: -250ms)\n"},
		{"timeout INT32_MIN", func() int32 { return recv("alpha", buffer, -1<<31) },
			"Receiving on channel: alpha (timeout: -2147483648ms)\n"},
		{"line feed in the name", func() int32 { return recv("two\nlines", buffer, 5) },
			"Receiving on channel: two\nlines (timeout: 5ms)\n"},
		{"1 MiB name", func() int32 { return send(mib, buffer, 3) },
			"Sending 3 bytes on channel: " + mib + "\n"},
		{"refused calls print nothing", func() int32 {
			if sendUnnamed(buffer, 3) != -1 || send("alpha", nil, 3) != -1 || recv("alpha", nil, 7) != -1 {
				return 1
			}
			return 0
		}, ""},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var result int32
			got := captureStdout(t, func() { result = c.call() })
			if result != 0 {
				t.Errorf("returned %d, not 0", result)
			}
			if want := []byte(c.want); !bytes.Equal(got, want) {
				t.Errorf("fd 1 got %s", firstDifference(got, want))
			}
		})
	}
}
