//! The trace lines the host's wrappers produce, read with cargo test. The
//! library writes to fd 1 with write(2), which the test harness's capture of
//! print! does not see: fd 1 is put on a pipe, and a thread drains the pipe
//! while the call runs (a pipe holds 64 KiB; a 1 MiB name would block the call
//! for ever if the pipe were read only afterwards). One test, so that no other
//! test's thread prints while fd 1 is moved.
use kiv_ipc_host::{recv, send};
use std::ffi::{CStr, CString};
use std::fs::File;
use std::io::Read;
use std::os::raw::c_int;
use std::os::unix::io::FromRawFd;
use std::sync::mpsc;
use std::thread;
use std::time::Duration;

// The C library's own, which std links already: no crate needed.
extern "C" {
    fn pipe(fds: *mut c_int) -> c_int;
    fn dup(fd: c_int) -> c_int;
    fn dup2(from: c_int, to: c_int) -> c_int;
    fn close(fd: c_int) -> c_int;
}

/// What fd 1 received while `calls` ran.
fn capture_stdout(calls: impl FnOnce()) -> Vec<u8> {
    let mut fds = [0 as c_int; 2];
    // SAFETY: plain descriptor calls on descriptors this function owns.
    unsafe {
        assert_eq!(pipe(fds.as_mut_ptr()), 0, "pipe failed");
        let saved = dup(1);
        assert!(saved >= 0, "dup failed");
        assert_eq!(dup2(fds[1], 1), 1, "dup2 failed");
        close(fds[1]);
        let mut reader = File::from_raw_fd(fds[0]);
        let drain = thread::spawn(move || {
            let mut all = Vec::new();
            reader.read_to_end(&mut all).map(|_| all)
        });
        // A call that never returns ends the test in seconds.
        let (done, finished) = mpsc::channel::<()>();
        let watchdog = thread::spawn(move || {
            if finished.recv_timeout(Duration::from_secs(10)) == Err(mpsc::RecvTimeoutError::Timeout) {
                eprintln!("rust host test: the calls did not return within 10 s");
                std::process::abort();
            }
        });
        calls();
        drop(done);
        watchdog.join().unwrap();
        // fd 1 back on the saved descriptor: the pipe's last writing end goes, and the drain sees end of file.
        dup2(saved, 1);
        close(saved);
        drain.join().unwrap().expect("reading the pipe failed")
    }
}

/// 65536 blocks of 16 hex digits, no two alike: a lost, repeated or moved block shows.
fn mib_name() -> Vec<u8> {
    (0..65536u32).flat_map(|i| format!("{i:016x}").into_bytes()).collect()
}

/// Where `got` leaves `want`, without printing a megabyte.
fn first_difference(got: &[u8], want: &[u8]) -> String {
    let at = got.iter().zip(want).take_while(|(a, b)| a == b).count();
    let context = |bytes: &[u8]| String::from_utf8_lossy(&bytes[at..bytes.len().min(at + 24)]).into_owned();
    format!(
        "{} bytes, want {}; first difference at byte {at}: {:?}, want {:?}",
        got.len(),
        want.len(),
        context(got),
        context(want)
    )
}

/// The template's bytes with each ? made U+FFFD (EF BF BD).
fn with_fffd(template: &[u8]) -> Vec<u8> {
    template.iter().flat_map(|&b| if b == b'?' { b"\xef\xbf\xbd".to_vec() } else { vec![b] }).collect()
}

type Call = Box<dyn Fn(&mut [u8]) -> i32>;

fn name(bytes: &[u8]) -> CString {
    CString::new(bytes).unwrap()
}

#[test]
fn trace_lines() {
    let mib = mib_name();
    let mib_line = [b"Sending 3 bytes on channel: ".as_slice(), &mib, b"\n"].concat();
    let mib = name(&mib);
    // Each maximal ill-formed subpart is one U+FFFD (a ? below): E2 82 is a cut
    // sequence, C0 and AF two subparts, ED A0 80 a surrogate (three), F4 90 80
    // 80 beyond U+10FFFF (four).
    let ill_formed_line = with_fffd(b"Sending 4 bytes on channel: a?b??c???d????e?\n");
    let alpha = CStr::from_bytes_with_nul(b"alpha\0").unwrap();
    let cases: Vec<(&str, Call, Vec<u8>)> = vec![
        (
            "ill-formed name",
            Box::new(|b| send(Some(&name(b"a\xe2\x82b\xc0\xafc\xed\xa0\x80d\xf4\x90\x80\x80e\xff")), Some(b), 4)),
            ill_formed_line,
        ),
        (
            "well-formed name",
            Box::new(|b| recv(Some(&name("café ☕ 𝄞".as_bytes())), Some(b), 250)),
            "Receiving on channel: café ☕ 𝄞 (timeout: 250ms)\n".into(),
        ),
        (
            "len -1",
            Box::new(|b| send(Some(alpha), Some(b), -1)),
            b"Sending 18446744073709551615 bytes on channel: alpha\n".to_vec(),
        ),
        (
            "len INT32_MIN",
            Box::new(|b| send(Some(alpha), Some(b), i32::MIN)),
            b"Sending 18446744071562067968 bytes on channel: alpha\n".to_vec(),
        ),
        (
            "negative timeout",
            Box::new(|b| recv(Some(alpha), Some(b), -250)),
            b"Receiving on channel: alpha (timeout: -250ms)\n".to_vec(),
        ),
        (
            "timeout INT32_MIN",
            Box::new(|b| recv(Some(alpha), Some(b), i32::MIN)),
            b"Receiving on channel: alpha (timeout: -2147483648ms)\n".to_vec(),
        ),
        (
            "line feed in the name",
            Box::new(|b| recv(Some(&name(b"two\nlines")), Some(b), 5)),
            b"Receiving on channel: two\nlines (timeout: 5ms)\n".to_vec(),
        ),
        ("1 MiB name", Box::new(move |b| send(Some(&mib), Some(b), 3)), mib_line),
        (
            "refused calls print nothing",
            Box::new(|b| {
                let results = [
                    send(None, Some(b), 3),
                    send(Some(alpha), None, 3),
                    recv(None, Some(b), 7),
                    recv(Some(alpha), None, 7),
                ];
                if results == [-1; 4] {
                    0
                } else {
                    1
                }
            }),
            Vec::new(),
        ),
    ];
    let mut failures = Vec::new();
    for (case, call, want) in &cases {
        let mut buffer = [0u8; 8];
        let mut result = -2;
        let got = capture_stdout(|| result = call(&mut buffer));
        if result != 0 {
            failures.push(format!("{case}: returned {result}, not 0"));
        }
        if got != *want {
            failures.push(format!("{case}: fd 1 got {}", first_difference(&got, want)));
        }
    }
    assert!(failures.is_empty(), "\n{}", failures.join("\n"));
}
