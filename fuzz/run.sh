#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its seed corpus.
#   fuzz/run.sh BUILD_DIR [SECONDS_EACH]
# Targets run two at a time (NORVASK_FUZZ_JOBS) on scratch copies of their corpora, so the seeds
# in the tree stay as they are. A crash, a sanitizer report, a leak, an input slower than
# -timeout or a memory blow-up fails the run; the input is kept under BUILD_DIR/fuzz-crashes/
# and printed in hex, ready to become a seed once the fault is fixed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_EACH]}"
seconds="${2:-60}"
jobs="${NORVASK_FUZZ_JOBS:-2}"
build="$(cd "$build" && pwd)"

symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

scratch="$(mktemp -d /tmp/norvask-fuzz.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"

run_one() {
  local bin="$1" name
  name="$(basename "$bin" _fuzz)"
  local seeds="$here/corpus/$name" work="$scratch/$name"
  mkdir -p "$work" "$crashes/$name"
  if [ ! -d "$seeds" ]; then
    echo "no seed corpus in fuzz/corpus/$name" >"$scratch/$name.log"
    echo 1 >"$scratch/$name.status"
    return
  fi
  # New inputs go to the first folder (scratch); the seeds are only read.
  local status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name/" "$work" "$seeds" >"$scratch/$name.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}

bins=()
for b in "$build"/fuzz/*_fuzz; do [ -x "$b" ] && bins+=("$b"); done
[ ${#bins[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

failed=0
report() {
  local name="$1" status="$2" stats
  if [ "$status" = 0 ]; then
    stats="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$name.log" | tail -n 1 || true)"
    echo "fuzz $name: ok ${stats#*DONE}"
  else
    failed=1
    echo "fuzz $name: FAILED (status $status); its log ends:"
    tail -n 60 "$scratch/$name.log"
    local f
    for f in "$crashes/$name"/*; do
      [ -f "$f" ] || continue
      echo "input $f ($(stat -c %s "$f") bytes):"
      od -A x -t x1z -v "$f" | head -n 40
    done
  fi
}

names=()
for bin in "${bins[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  name="$(basename "$bin" _fuzz)"
  names+=("$name")
  rm -f "$crashes/$name"/*
  run_one "$bin" &
done
wait
for name in "${names[@]}"; do
  report "$name" "$(cat "$scratch/$name.status" 2>/dev/null || echo 1)"
done
exit "$failed"
