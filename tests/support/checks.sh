# The checks of a shell test: each prints one line, ok or what it got, and
# checks_done fails the test if any did not hold; and its long steps, run
# quietly. Sourced with the test's name:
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
# Runs a long step with its output in $work/step.log (the caller makes
# $work), shown only when the step fails, which ends the test.
step() {  # WHAT COMMAND...
  local started=$SECONDS what=$1
  shift
  echo "$checks_of: $what"
  if ! "$@" >"${work:?step: no work folder}/step.log" 2>&1; then
    tail -n 60 "$work/step.log" >&2
    echo "$checks_of: FAILED after $((SECONDS - started)) s: $what" >&2
    exit 1
  fi
  echo "$checks_of:   ok in $((SECONDS - started)) s"
}
