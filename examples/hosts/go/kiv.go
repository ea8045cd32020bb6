// Go's usual mistake with a C string is C.CString without C.free: the copy is
// made with malloc, the garbage collector never sees it, and a host that names
// a channel per call leaks one copy a call. Here each copy is freed by a defer
// in the function that made it. The buffer is Go memory handed over for the
// call alone, which cgo allows because it holds no Go pointers and the library
// keeps nothing after it returns; the numbers go as the header's C types.
//
// The cgo calls live in this file, not in main.go or a test: a _test.go file
// cannot import "C", so host_test.go calls these wrappers.
package main

/*
#cgo pkg-config: kiv_ipc
#include <stdlib.h>
#include <kiv_ipc.h>
*/
import "C"

import "unsafe"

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

// sendUnnamed passes a null channel, which the library refuses.
func sendUnnamed(data []byte, length int32) int32 {
	return int32(C.kiv_ipc_send(nil, pointer(data), C.int32_t(length)))
}

func recv(channel string, buffer []byte, timeoutMs int32) int32 {
	name := C.CString(channel)
	defer C.free(unsafe.Pointer(name))
	return int32(C.kiv_ipc_recv(name, pointer(buffer), C.size_t(len(buffer)), C.int32_t(timeoutMs)))
}
