//! An example host: calls both functions through the wrappers of lib.rs and
//! checks what they return.
//!
//! Built with `cargo build --offline` (PKG_CONFIG_PATH naming the install's
//! lib/pkgconfig folder when it is not a system one; build.rs asks pkg-config)
//! and run with LD_LIBRARY_PATH naming its lib folder. Prints nothing itself:
//! the trace lines are the library's, on fd 1. tests/trace_lines.rs checks
//! them with cargo test.
use kiv_ipc_host::{recv, send};
use std::ffi::CStr;
use std::process::ExitCode;

fn main() -> ExitCode {
    let mut buffer = [0u8; 8];
    // A name is bytes up to a NUL: this one ends in 0xff, which no Rust string
    // holds; the library shows it as U+FFFD.
    let odd_name = CStr::from_bytes_with_nul(b"caf\xff\0").unwrap();
    let name = CStr::from_bytes_with_nul(b"consumer\0").unwrap();
    let checks = [
        ("send", send(Some(odd_name), Some(&buffer), -1), 0),
        ("recv", recv(Some(name), Some(&mut buffer), -5), 0),
        ("send with no name", send(None, Some(&buffer), 3), -1),
        ("recv with no buffer", recv(Some(name), None, 7), -1),
    ];
    let mut failed = false;
    for (call, got, want) in checks {
        if got != want {
            eprintln!("rust host: {call} returned {got}, not {want}");
            failed = true;
        }
    }
    if failed {
        ExitCode::FAILURE
    } else {
        ExitCode::SUCCESS
    }
}
