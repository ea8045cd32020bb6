// Finds the library's folder with pkg-config, as the Go host's cgo does, so
// that PKG_CONFIG_PATH naming an install tree is all a build needs; std only,
// no crate. Installed where the linker looks, the folder adds nothing.
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
    let output =
        Command::new("pkg-config").args(["--libs-only-L", "kiv_ipc"]).output().expect("pkg-config could not be run");
    if !output.status.success() {
        panic!("pkg-config found no kiv_ipc: {}", String::from_utf8_lossy(&output.stderr));
    }
    for flag in String::from_utf8_lossy(&output.stdout).split_whitespace() {
        if let Some(folder) = flag.strip_prefix("-L") {
            println!("cargo:rustc-link-search=native={folder}");
        }
    }
}
