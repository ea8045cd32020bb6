// An example host: calls both functions through the wrappers of kiv.go and
// checks what they return.
//
// Built with the flags of pkg-config's kiv_ipc (PKG_CONFIG_PATH naming the
// install's lib/pkgconfig folder when it is not a system one) and run with
// LD_LIBRARY_PATH naming its lib folder. Prints nothing itself: the trace
// lines are the library's, on fd 1. host_test.go checks them with go test.
package main

import (
	"fmt"
	"os"
)

func main() {
	buffer := make([]byte, 8)
	// A Go string holds any bytes: this name ends in 0xff, which the library shows as U+FFFD.
	checks := []struct {
		call      string
		got, want int32
	}{
		{"send", send("caf\xff", buffer, -1), 0},
		{"recv", recv("consumer", buffer, -5), 0},
		{"send with no name", sendUnnamed(buffer, 3), -1},
		{"recv with no buffer", recv("consumer", nil, 7), -1},
	}
	failed := false
	for _, check := range checks {
		if check.got != check.want {
			fmt.Fprintf(os.Stderr, "go host: %s returned %d, not %d\n", check.call, check.got, check.want)
			failed = true
		}
	}
	if failed {
		os.Exit(1)
	}
}
