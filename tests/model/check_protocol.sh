#!/usr/bin/env bash
# Checks the writer's protocol model (src/writer_protocol.pml) with spin:
# an exhaustive search (no bitstate hashing) in each configuration below.
# A configuration marked "pass" fails the check on any error or on a search
# that did not complete; one marked "assertion" or "end state" must make
# spin report that error, so the model is shown to catch the fault. Prints
# each search's states, transitions, memory and time, and a short summary of
# each counterexample.
#   tests/model/check_protocol.sh [WORK_DIR]   (default: a temporary directory)
#   KIV_MODEL_JOBS=N  searches at once (default: the CPUs this process may use)
#   KIV_MODEL_CC=CC   the compiler of pan.c (default: clang, else cc)
#   KIV_MODEL_ONLY=RE only the configurations whose names match RE (grep -E)
set -euo pipefail
export LC_ALL=C  # pan's and spin's output is parsed
here=$(cd "$(dirname "$0")" && pwd)
src=$here/../../src
model=$src/writer_protocol.pml  # it includes the environment's files beside it
# pan.c's compiler: clang builds it at -O0 in half gcc's time, for a search
# about 1.3 times as long, which only the largest searches here notice (one
# build 2.6 s against 5.5 s; gcc -O1 takes 280 s, clang -O1 58 s).
pan_cc=${KIV_MODEL_CC:-$(command -v clang || echo cc)}
for tool in spin "$pan_cc"; do
  command -v "$tool" >/dev/null || { echo "check_protocol: $tool is missing (scripts/install-packages.sh)" >&2; exit 1; }
done
[[ -f $model ]] || { echo "check_protocol: no $model" >&2; exit 1; }
if [[ $# -gt 0 ]]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)

# name | expected outcome | model parameters; the longest searches first, so
# that they do not end the run alone. Where the page is copied (WIPE=0) the
# must-fail ones show the documented limits are real: copy-bare-print and
# copy-bare-in-fork, a child made without handlers while another thread was
# inside a print or inside fork() (there, a thread the child starts reuses
# the forking thread's identity and resets the lock under the child's own
# holder); copy-host-thread, a host child handler's thread whose hold the
# reset drops; copy-host-forkers and copy-host-pidns, the host child
# handler's print with forking_thread overwritten by a second fork, or with
# the parent's pid. pidns-creation: a child with its parent's pid, made
# without handlers mid-creation, whose own mapping fails, waits for ever for
# the parent's creator. copy-handler-reset lets a signal handler that prints
# run at every step of the child handler's reset on the forking thread:
# forking_thread is cleared last, so the handler's print resets the copy
# itself (with forking_thread cleared first, it waited for ever for the
# parent's hold). copy-note-left: a fork without handlers after a fork(),
# whose child meets the note the first left (forking_pid stays, and a parent
# that kept forking_thread would make its child reset under its own thread).
# The *-map-fails ones: first prints whose mappings fail while others create;
# no-page-dying: no page at all, every thread dies, one diagnostic.
# page-after-claim: a thread dies without a page, then a mapping succeeds
# (memory came back, or a creator that came after its check); a second fatal
# error (here its SIGABRT handler's print) finds that page: with the page's
# claim alone it spoke again (two diagnostics), so the page's winner also
# takes the claim without a page.
# wipe-long-lines: lines that go out in two writes, from two threads and a
# handler's line apart; seeded-write-unlocked is a fault there, to show that
# two threads' lines mixing on fd 1 are seen.
configurations=$(cat <<'TABLE'
wipe-handler       | pass       | -DWIPE=1 -DSIG_PRINTER=1 -DFAILS=1
copy-handler       | pass       | -DWIPE=0 -DBARE=0 -DSIG_PRINTER=1 -DFAILS=1
wipe-handler-fork  | pass       | -DWIPE=1 -DSIG_FORKER=1
copy-handler-fork  | pass       | -DWIPE=0 -DBARE=0 -DSIG_FORKER=1
copy-bare-limit    | pass       | -DWIPE=0 -DLIMIT=1 -DPRINTERS=2 -DFORKER_PRINTS=1
copy-threads       | pass       | -DWIPE=0 -DBARE=0 -DPRINTERS=2 -DFORKER_PRINTS=1
wipe-threads       | pass       | -DWIPE=1 -DPRINTERS=2 -DFORKER_PRINTS=1
wipe-long-lines    | pass       | -DWIPE=1 -DLONG=1 -DPRINTERS=2 -DFORKERS=0 -DSIG_PRINTER=1
wipe-map-fails     | pass       | -DWIPE=1 -DMAP_FAILS=2 -DPRINTERS=2 -DFORKERS=0
copy-map-fails     | pass       | -DWIPE=0 -DBARE=0 -DMAP_FAILS=2 -DPRINTERS=1 -DFORKER_PRINTS=1
no-page-dying      | pass       | -DWIPE=1 -DNO_MEMORY=1 -DPRINTERS=2 -DFORKER_PRINTS=1 -DFORKS=0
page-after-claim   | pass       | -DWIPE=1 -DMAP_FAILS=2 -DPRINTERS=1 -DFORKER_PRINTS=1 -DFORKS=0 -DBARE=0
wipe-bare-creation | pass       | -DWIPE=1 -DMAP_FAILS=1 -DFORKS=0 -DPRINTERS=1
copy-note-left     | pass       | -DWIPE=0 -DLIMIT=1 -DFORKER_FORKS=2 -DBARE_SECOND=1 -DNPROC=3 -DCHILD_SPAWN=1 -DSPAWN_IN=2 -DCHILD_FORKS=0 -DPRINTERS=0
wipe-host-handlers | pass       | -DWIPE=1 -DBARE=0 -DHOST_PREPARE=1 -DHOST_CHILD_PRINT=1 -DHOST_CHILD_THREAD=1
copy-host-handlers | pass       | -DWIPE=0 -DBARE=0 -DHOST_PREPARE=1 -DHOST_CHILD_PRINT=1 -DPRINTERS=1
copy-host-thread   | assertion  | -DWIPE=0 -DBARE=0 -DHOST_CHILD_THREAD=1 -DPRINTERS=0 -DFORKER_PRINTS=0
copy-host-forkers  | end state  | -DWIPE=0 -DBARE=0 -DHOST_PREPARE=1 -DHOST_CHILD_PRINT=1 -DFORKERS=2 -DPRINTERS=0 -DNPROC=3
copy-host-pidns    | end state  | -DWIPE=0 -DBARE=0 -DHOST_CHILD_PRINT=1 -DPIDNS=1 -DPRINTERS=1
pidns-creation     | end state  | -DWIPE=1 -DPIDNS=1 -DFORKS=0 -DMAP_FAILS=1 -DPRINTERS=1
seeded-write-unlocked | assertion | -DSEED_WRITE_UNLOCKED -DLONG=1 -DPRINTERS=2 -DFORKERS=0
wipe-handler-child | pass       | -DWIPE=1 -DSIG_FORKER=2
copy-handler-child | pass       | -DWIPE=0 -DBARE=0 -DSIG_FORKER=2 -DSIG_IN_RESET=0
copy-handler-reset | pass       | -DWIPE=0 -DBARE=0 -DSIG_FORKER=2 -DPRINTERS=1
copy-child-threads | pass       | -DWIPE=0 -DBARE=0 -DCHILD_SPAWN=1 -DFORKER_PRINTS=1
copy-bare-forkers  | pass       | -DWIPE=0 -DLIMIT=1 -DFORKERS=2 -DPRINTERS=0 -DNPROC=3
copy-grandchild    | pass       | -DWIPE=0 -DBARE=0 -DNPROC=3
copy-bare-dying    | pass       | -DWIPE=0 -DLIMIT=1 -DFAILS=1 -DFORKER_PRINTS=1
copy-bare-print    | end state  | -DWIPE=0 -DFORKS=0 -DPRINTERS=1
copy-bare-in-fork  | assertion  | -DWIPE=0 -DLIMIT=1 -DLIMIT_FORKS=0 -DFORKERS=2 -DPRINTERS=0 -DNPROC=3 -DCHILD_SPAWN=1
TABLE
)
if [[ -n ${KIV_MODEL_ONLY:-} ]]; then
  configurations=$(grep -E "^[^|]*(${KIV_MODEL_ONLY})" <<<"$configurations") ||
    { echo "check_protocol: no configuration matches '$KIV_MODEL_ONLY'" >&2; exit 1; }
fi

# One configuration: compile, search, judge. Writes NAME.report and NAME.ok/NAME.failed.
check_one() {
  local name=$1 expected=$2 flags=$3 dir=$work/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$src"/writer_protocol*.pml "$dir/"
  (
    cd "$dir"
    # shellcheck disable=SC2086  # the flags are words
    spin -a $flags writer_protocol.pml >spin.txt 2>&1 || { echo "spin -a failed:"; cat spin.txt; exit 1; }
    # -O0: the generated pan.c takes minutes at -O1, for a search about twice as fast.
    # -DSAFETY: the properties are assertions and end states; -DCOLLAPSE: exhaustive, compressed.
    "$pan_cc" -O0 -w -DSAFETY -DCOLLAPSE -DMEMLIM=4096 -o pan pan.c 2>cc.txt || { echo "$pan_cc failed:"; cat cc.txt; exit 1; }
    start=$(date +%s.%N)
    ./pan -m1000000 -n >pan.txt 2>&1 || true
    end=$(date +%s.%N)
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.txt | tail -1)
    stored=$(awk '/states, stored/ {print $1}' pan.txt | tail -1)
    transitions=$(awk '/transitions \(= stored\+matched\)/ {print $1}' pan.txt | tail -1)
    memory=$(awk '/total actual memory usage/ {print $1}' pan.txt | tail -1)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')
    [[ -n $errors && -n $stored ]] || { echo "no search result from pan:"; tail -20 pan.txt; exit 1; }
    printf '%-22s %-10s %10s states %11s transitions %8s MB %7s s\n' \
      "$name" "$expected" "$stored" "$transitions" "${memory:-?}" "$seconds"
    incomplete=0
    if grep -qi 'search not completed\|max search depth too small\|out of memory' pan.txt; then incomplete=1; fi
    case $expected in
      pass)
        if [[ $errors != 0 ]]; then
          echo "  FAILED: spin found an error:"
          grep '^pan:' pan.txt | sed 's/^/    /'
          summarise_trail "$flags"
          exit 1
        fi
        if ((incomplete)); then echo "  FAILED: the search did not complete"; exit 1; fi
        ;;
      assertion | "end state")
        pattern='assertion violated'
        [[ $expected == assertion ]] || pattern='invalid end state'
        if [[ $errors == 0 ]] || ! grep -q "^pan:.*$pattern" pan.txt; then
          echo "  FAILED: spin must report an error ($pattern) here, and reported:"
          grep -E '^pan:|errors:' pan.txt | sed 's/^/    /'
          exit 1
        fi
        echo "  counterexample, as required: $(grep -m1 "^pan:.*$pattern" pan.txt | sed 's/^pan:[0-9]*: //')"
        summarise_trail "$flags"
        ;;
    esac
  ) >"$dir.report" 2>&1 && touch "$dir.ok" || touch "$dir.failed"
}

# The trail's steps that change the shared state that matters, in order,
# and where each Promela process stopped.
summarise_trail() {
  [[ -f writer_protocol.pml.trail ]] || return 0
  # shellcheck disable=SC2086
  spin -t -p $1 writer_protocol.pml 2>/dev/null >trail.txt || true
  grep -E '^ *[0-9]+:[[:space:]]+proc' trail.txt |
    grep -E 'run Thread|\.lockw = |\.owner = |creators\[p\] = |claimed_by_pid\[p\] = |claimer(_pid)?\[p\] = |\.claim = |nproc = |qaddr\[_pid\] = |ws\[p\] = |out\[p\] = |\.fthread = |\.fpid = ' |
    grep -v 'mine)-1)\]\.\|\]\.claim = 0\]$\|= page\[' |
    sed -E 's/^ *([0-9]+):[[:space:]]+proc +([0-9]+) \(([A-Za-z:]+)[^)]*\) [^ ]*:([0-9]+) \(state [0-9]+\)[[:space:]]*/    step \1, proc \2 \3, line \4: /' |
    tail -25
  echo "    where each Promela process ended:"
  grep -E '^ *[0-9]+:[[:space:]]+proc +[0-9]+ \([A-Za-z:]+[^)]*\) [^ ]*:[0-9]+ \(state [0-9]+\)( <valid end state>)?$' trail.txt |
    sed -E 's/^ *[0-9]+:[[:space:]]+proc +([0-9]+) \(([A-Za-z:]+)[^)]*\) [^ ]*:([0-9]+) .*\)( <valid end state>)?$/      proc \1 \2 at line \3\4/' |
    tail -12
}

export -f check_one summarise_trail
export work src pan_cc
jobs=${KIV_MODEL_JOBS:-$(nproc)}
started=$(date +%s)
echo "check_protocol: $(grep -c . <<<"$configurations") configurations, $jobs at once, spin $(spin -V | awk '{print $3}'), pan built by $pan_cc"
while IFS='|' read -r name expected flags; do
  printf '%s\0%s\0%s\0' "$(xargs <<<"$name")" "$(xargs <<<"$expected")" "$(xargs <<<"$flags")"
done <<<"$configurations" | xargs -0 -n3 -P "$jobs" bash -c 'check_one "$1" "$2" "$3"' _
failed=0
while IFS='|' read -r name _; do
  name=$(xargs <<<"$name")
  cat "$work/$name.report"
  [[ -f $work/$name.ok ]] || failed=$((failed + 1))
done <<<"$configurations"
total=$(grep -c . <<<"$configurations")
echo "check_protocol: $((total - failed)) passed, $failed failed, in $(($(date +%s) - started)) s"
((failed == 0))
