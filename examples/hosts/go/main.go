// Go's usual mistake with a C string is C.CString without C.free: the copy is
// made with malloc, the garbage collector never sees it, and a host that names
// a channel per call leaks one copy a call. Here each copy is freed by a defer
// in the function that made it. The buffer is Go memory handed over for the
// call alone, which cgo allows because it holds no Go pointers and the library
// keeps nothing after it returns; the numbers go as the header's C types.
//
// Built with the flags of pkg-config's kiv_ipc (PKG_CONFIG_PATH naming the
// install's lib/pkgconfig folder when it is not a system one) and run with
// LD_LIBRARY_PATH naming its lib folder. Prints nothing itself: the trace
// lines are the library's, on fd 1.
package main

/*
#cgo pkg-config: kiv_ipc
#include <stdlib.h>
#include <kiv_ipc.h>
*/
import "C"

import (
	"fmt"
	"os"
	"unsafe"
)

// pointer gives C the first byte of a slice, or NULL for an empty one.
func pointer(bytes []byte) unsafe.Pointer {
	if len(bytes) == 0 {
		return nil
	}
	return unsafe.Pointer(&bytes[0])
}

func send(channel string, data []byte, length int32) int32 {
	name := C.CString(channel)
	defer C.free(unsafe.Pointer(name))
	return int32(C.kiv_ipc_send(name, pointer(data), C.int32_t(length)))
}

func recv(channel string, buffer []byte, timeoutMs int32) int32 {
	name := C.CString(channel)
	defer C.free(unsafe.Pointer(name))
	return int32(C.kiv_ipc_recv(name, pointer(buffer), C.size_t(len(buffer)), C.int32_t(timeoutMs)))
}

func main() {
	buffer := make([]byte, 8)
	// A Go string holds any bytes: this name ends in 0xff, which the library shows as U+FFFD.
	checks := []struct {
		call      string
		got, want int32
	}{
		{"send", send("caf\xff", buffer, -1), 0},
		{"recv", recv("consumer", buffer, -5), 0},
		{"send with no name", int32(C.kiv_ipc_send(nil, pointer(buffer), 3)), -1},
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
