# Sourced by the tests, which run from the source tree: the check that a host
# prints the lines of tests/consumers/consumer.expected byte for byte ("caf"
# and a lone 0xff byte as "caf" and U+FFFD, a length of -1 sign-extended).
expect_lines() {  # PROGRAM...: runs it and compares its standard output
  "$@" >"$AUTOPKGTEST_TMP/got"
  if ! cmp -s tests/consumers/consumer.expected "$AUTOPKGTEST_TMP/got"; then
    echo "output differs from the expected lines:"
    diff tests/consumers/consumer.expected "$AUTOPKGTEST_TMP/got" || true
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
