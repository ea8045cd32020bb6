//! Rust's usual mistake with a C string is `CString::new(name).unwrap().as_ptr()`
//! in one expression: the CString is a temporary, dropped at the end of the
//! statement, and the pointer the library gets is already freed (the other is
//! handing it a `&str`, which has no NUL at its end). Here a name is a `&CStr`
//! borrowed for the call, so the borrow checker keeps it alive; `Option` stands
//! for the null pointers the library refuses, and the integers are the header's
//! C types (`usize` is `size_t`).
use std::ffi::CStr;
use std::os::raw::{c_char, c_void};
use std::ptr;

#[link(name = "kiv_ipc")]
extern "C" {
    fn kiv_ipc_send(channel: *const c_char, data: *const c_void, len: i32) -> i32;
    fn kiv_ipc_recv(channel: *const c_char, buf: *mut c_void, buf_len: usize, timeout_ms: i32) -> i32;
}

fn name_pointer(channel: Option<&CStr>) -> *const c_char {
    channel.map_or(ptr::null(), CStr::as_ptr)
}

/// Sends `len` (which need not be `data`'s length: the library reads no byte of it).
pub fn send(channel: Option<&CStr>, data: Option<&[u8]>, len: i32) -> i32 {
    let data = data.map_or(ptr::null(), |bytes| bytes.as_ptr().cast());
    // SAFETY: both pointers are null or borrowed for the call, and the library keeps neither.
    unsafe { kiv_ipc_send(name_pointer(channel), data, len) }
}

pub fn recv(channel: Option<&CStr>, buffer: Option<&mut [u8]>, timeout_ms: i32) -> i32 {
    let (pointer, length) = buffer.map_or((ptr::null_mut(), 0), |bytes| (bytes.as_mut_ptr().cast(), bytes.len()));
    // SAFETY: as for send; the buffer is borrowed mutably for the call.
    unsafe { kiv_ipc_recv(name_pointer(channel), pointer, length, timeout_ms) }
}
