# The checks of a shell test: each prints one line, ok or what it got, and
# checks_done fails the test if any did not hold. Sourced with the test's name:
#   source tests/support/checks.sh "release tarball"
checks_of=${1:?checks.sh: give the name of the test}
failures=0
check() {  # WHAT GOT EXPECTED
  if [[ $2 == "$3" ]]; then
    echo "$checks_of: $1: ok"
  else
    echo "$checks_of: $1: got '$2', expected '$3'"
    failures=$((failures + 1))
  fi
}
checks_done() {
  ((failures == 0)) || { echo "$checks_of: $failures failed"; exit 1; }
}
