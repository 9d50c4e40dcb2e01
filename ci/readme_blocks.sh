#!/usr/bin/env bash
# Runs the command blocks of README.md and model/README.md (```sh, and ```python
# with PYTHONPATH=build/python /usr/bin/python3 as the README says) in order,
# as a reader would, from the repository root, and reports each one: passed,
# failed (its status and the end of its output) or not run (why). Each block
# runs as one bash -e script. Blocks that cannot end by themselves (a live
# stream until Ctrl-C) get a SIGINT after a bounded time, as Ctrl-C; blocks
# that end with status 1 by design are expected to; whatever a block left
# running in the background is stopped after it.
#   ci/readme_blocks.sh [--skip-long] [--only N] [LOG_DIR]
# --skip-long leaves out the blocks that take the better part of an hour (the
# AArch64 build and tests under qemu, the ABI update, the deliberate
# mistakes: ./run.sh test runs those steps); --only N runs block N alone.
# LOG_DIR (default out/readme_blocks) keeps each block and its output.
# Meant for a fresh root, as the blocks install packages, build and write
# into out/ and /opt/tq:  ci/fresh_root.sh DIR ci/readme_blocks.sh
# Not part of ./run.sh test (it takes long). Exit status 1 if a block failed.
set -uo pipefail
# The repository root: the nearest folder above this script with run.sh and README.md.
ROOT=$(cd "$(dirname "$0")" && pwd)
while [ ! -f "$ROOT/run.sh" ] || [ ! -f "$ROOT/README.md" ]; do
  [ "$ROOT" != / ] || { echo "readme_blocks: no repository root above $0" >&2; exit 2; }
  ROOT=$(dirname "$ROOT")
done
cd "$ROOT"

skip_long=0 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --skip-long) skip_long=1; shift ;;
    --only) only=$2; shift 2 ;;
    -*) sed -n '2,18p' "$0" >&2; exit 2 ;;
    *) break ;;
  esac
done
LOGS=${1:-$ROOT/out/readme_blocks}
mkdir -p "$LOGS"
LOGS=$(cd "$LOGS" && pwd)

# How a block runs, from a pattern of its text (the first match counts):
# PATTERN <tab> POLICY <tab> ARGUMENT <tab> NOTE
#   run N        expect exit status N (bounded at an hour)
#   interrupt S  SIGINT (Ctrl-C) after S seconds, then expect status 0
#   first        run the first line alone
#   skip         not run: NOTE says why
#   long         as run 0, but left out by --skip-long
POLICIES=$(cat << 'EOF'
^\./run\.sh demo	first	0	./run.sh test is the fresh-root test run's (ci/fresh_root.sh DIR ./run.sh test)
stream_loop -1	interrupt	20	a live stream: runs until Ctrl-C, then kill $sender
--out out/four\.jsonl	run	1	the two network streams are given up after their senders end
tq_motor_detect --model build/model/demo\.om tcp://	run	1	the TCP stream is given up after its reconnections
model/train\.py	skip	0	trains for 25-40 min and needs PyTorch (python3-torch), which run.sh does not install
TQ_ACL_ROOT=/usr/local/Ascend	skip	0	needs a real AscendCL installation
aarch64_sysroot\.sh	long	0	an arm64 sysroot, a cross build and every test under qemu
^ci/abi_update\.sh	long	0	two builds and the arm64 sysroot
^ci/mistakes\.sh	long	0	a rebuild and test run per mistake
EOF
)

# The blocks, numbered in order: $LOGS/NN.block, and "NN<tab>FILE:LINE<tab>LANG"
# lines in $LOGS/blocks.
extract() {
  awk -v dir="$LOGS" '
    !inblock && /^ *```(sh|python)[ \t]*$/ {
      indent = index($0, "`") - 1; lang = $0; sub(/^ *```/, "", lang); sub(/[ \t]*$/, "", lang)
      inblock = 1; n++; out = sprintf("%s/%02d.block", dir, n)
      printf "%02d\t%s:%d\t%s\n", n, FILENAME, FNR, lang > (dir "/blocks")
      printf "" > out
      next
    }
    inblock && /^ *```[ \t]*$/ { inblock = 0; close(out); next }
    inblock { line = $0; if (substr(line, 1, indent) ~ /^ *$/) line = substr(line, indent + 1); print line > out }
  ' README.md model/README.md
}

policy_of() { # policy_of BLOCKFILE: "POLICY<tab>ARG<tab>NOTE"
  local pat pol arg note
  while IFS=$'\t' read -r pat pol arg note; do
    if grep -qE -- "$pat" "$1"; then
      printf '%s\t%s\t%s\n' "$pol" "$arg" "$note"
      return
    fi
  done <<< "$POLICIES"
  printf 'run\t0\t\n'
}

# newest_child PID: the process PID started last, the one in the foreground
# of a script (from /proc: procps may not be installed). Processes started in
# the same clock tick are told apart by their ids.
newest_child() {
  local f stat rest best="" best_start=-1 start id fields
  for f in /proc/[0-9]*/stat; do
    stat=$(cat "$f" 2> /dev/null) || continue
    rest=${stat##*) }  # the fields after the command name, from the state
    read -r -a fields <<< "$rest"
    [ "${fields[1]}" = "$1" ] || continue
    start=${fields[19]} id=${stat%% *}
    if [ "$start" -gt "$best_start" ] || { [ "$start" -eq "$best_start" ] && [ "$id" -gt "$best" ]; }; then
      best_start=$start
      best=$id
    fi
  done
  printf '%s' "$best"
}

# run_block SCRIPT LOG LANG INTERRUPT_AFTER: the block's status (124 timed out)
run_block() {
  local script=$1 log=$2 lang=$3 after=$4 pid rc fg start=$SECONDS limit=3600 interrupted=0
  : > "$log"
  set -m  # the block in a process group of its own, so all it started can be signalled
  if [ "$lang" = python ]; then
    PYTHONPATH=build/python /usr/bin/python3 "$script" >> "$log" 2>&1 < /dev/null &
  else
    bash -e "$script" >> "$log" 2>&1 < /dev/null &
  fi
  pid=$!
  set +m
  while kill -0 "$pid" 2> /dev/null; do
    if [ "$after" -gt 0 ] && [ $interrupted -eq 0 ] && [ $((SECONDS - start)) -ge "$after" ]; then
      # Ctrl-C reaches the command in the foreground, not the background
      # jobs of the reader's shell (a sender would die with it).
      fg=$(newest_child "$pid")
      echo "readme_blocks: Ctrl-C after ${after}s (to process ${fg:-none})" >> "$log"
      [ -n "$fg" ] && kill -INT "$fg" 2> /dev/null
      interrupted=1
      limit=$((SECONDS - start + 60))
    fi
    if [ $((SECONDS - start)) -ge $limit ]; then
      echo "readme_blocks: still running after ${limit}s, stopped" >> "$log"
      kill -TERM -- "-$pid" 2> /dev/null
      sleep 5
      kill -KILL -- "-$pid" 2> /dev/null
      wait "$pid" 2> /dev/null
      return 124
    fi
    sleep 1
  done
  wait "$pid"
  rc=$?
  # What the block left in the background (a sender, a broker) goes with it.
  if kill -TERM -- "-$pid" 2> /dev/null; then
    echo "readme_blocks: its process group, still there at its end, signalled to stop" >> "$log"
    sleep 2
    kill -KILL -- "-$pid" 2> /dev/null
  fi
  return $rc
}

extract
total=$(wc -l < "$LOGS/blocks")
echo "readme_blocks: $total blocks of README.md and model/README.md; logs in $LOGS"
passed=0 failed=0 notrun=0
report=$LOGS/report
: > "$report"
changed_before=$(git status --porcelain --untracked-files=no 2> /dev/null)
while IFS=$'\t' read -r n where lang <&3; do
  block=$LOGS/$n.block
  first=$(grep -m1 -v '^[[:space:]]*$' "$block")
  IFS=$'\t' read -r pol arg note <<< "$(policy_of "$block")"
  if [ -n "$only" ] && [ "$((10#$n))" -ne "$only" ]; then continue; fi
  if [ "$pol" = skip ] || { [ "$pol" = long ] && [ $skip_long -eq 1 ]; }; then
    result="not run: $note"
    notrun=$((notrun + 1))
  else
    script=$LOGS/$n.$([ "$lang" = python ] && echo py || echo sh)
    if [ "$pol" = first ]; then head -n1 "$block" > "$script"; else cp "$block" "$script"; fi
    want=0 after=0
    case "$pol" in
      run) want=$arg ;;
      interrupt) after=$arg ;;
    esac
    echo "readme_blocks: [$n] $where: $first"
    t0=$SECONDS
    run_block "$script" "$LOGS/$n.log" "$lang" "$after"
    rc=$?
    took=$((SECONDS - t0))
    how="exit $rc"
    [ "$pol" = interrupt ] && how="Ctrl-C after ${after}s, exit $rc"
    [ "$pol" = first ] && how="first line only, exit $rc"
    if [ $rc -eq "$want" ]; then
      result="passed ($how, ${took}s)${note:+: $note}"
      passed=$((passed + 1))
    else
      result="FAILED ($how, want $want, ${took}s): see $LOGS/$n.log"
      failed=$((failed + 1))
      tail -n 15 "$LOGS/$n.log" | sed 's/^/      | /'
    fi
  fi
  printf '%s %-22s %-7s %s\n      %s\n' "$n" "$where" "$lang" "$first" "$result" | tee -a "$report"
done 3< "$LOGS/blocks"

changed=$(git status --porcelain --untracked-files=no 2> /dev/null)
if [ "$changed" != "$changed_before" ]; then
  echo "readme_blocks: the blocks changed committed files:" | tee -a "$report"
  printf '%s\n' "$changed" | sed 's/^/  /' | tee -a "$report"
fi
echo "readme_blocks: $passed passed, $failed failed, $notrun not run (of $total)" | tee -a "$report"
[ $failed -eq 0 ]
