# Sourced by the tests: the lines every host below prints, and the check that
# a program prints them byte for byte. "caf" and a lone 0xff byte come out as
# "caf" and U+FFFD; a length of -1 is sign-extended to 64 bits.
expected_lines() {
  printf 'Sending 18446744073709551615 bytes on channel: caf\357\277\275\n'
  printf 'Receiving on channel: debian (timeout: -5ms)\n'
}

expect_lines() {  # PROGRAM...: runs it and compares its standard output
  expected_lines >"$AUTOPKGTEST_TMP/expected"
  "$@" >"$AUTOPKGTEST_TMP/got"
  if ! cmp -s "$AUTOPKGTEST_TMP/expected" "$AUTOPKGTEST_TMP/got"; then
    echo "output differs from the expected lines:"
    diff "$AUTOPKGTEST_TMP/expected" "$AUTOPKGTEST_TMP/got" || true
    exit 1
  fi
  echo "output: both lines, byte for byte"
}

# Runs a build step quietly; its output is shown only when it fails.
quietly() {
  if ! "$@" >"$AUTOPKGTEST_TMP/step.log" 2>&1; then
    cat "$AUTOPKGTEST_TMP/step.log"
    echo "failed: $*"
    exit 1
  fi
}
