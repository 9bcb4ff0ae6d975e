#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the product, the platform stand-in and the
# host's codec all instrumented), writes their seed corpora from real
# exchanges and files, and fuzzes each named target for SECONDS (default
# 600) with JOBS workers (default 2), one target after the other.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Targets: make_message (whole exchanges through RasEapMakeMessage),
# server_flight, tunnel_avps, trust_checks (the exchange's parsers and the
# server checks in process), reg_import, radius_codec, image_dialogs (the
# platform's and the host's parsers); all when none is named. Corpora stay in build/fuzz/corpus/TARGET, worker logs in
# build/fuzz/logs/TARGET, failing inputs in build/fuzz/artifacts/TARGET; a
# summary line per target (executions, executions per second, edges, corpus
# size) goes to build/fuzz/summary.txt. FUZZ_BUILD names another build folder
# than build/fuzz (a long campaign beside everyday work); BUILD_JOBS limits
# the compile jobs (default: one per core). Exits non-zero when any target
# found a failing input, when libFuzzer ended with an error, when a worker
# ran no input or said it disabled leak detection, or when the merged
# corpus gives no edges.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(make_message server_flight tunnel_avps trust_checks reg_import radius_codec image_dialogs)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $target "* ]] || { echo "fuzz.sh: unknown target $target" >&2; exit 2; }
done
workers=${JOBS:-2}
build=${FUZZ_BUILD:-build/fuzz}

scripts/setup.sh
weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNBK_FUZZ=ON -DNBK_SANITIZE=ON -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF \
    -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" >/dev/null
build_targets=(make_message_seeds exchange_seeds platform_seeds)
for target in "${targets[@]}"; do build_targets+=("${target}_fuzz"); done
cmake --build "$build" --target "${build_targets[@]}" -j "${BUILD_JOBS:-$(nproc)}"

export LD_LIBRARY_PATH="$weak_openssl/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# Leaks are checked during the run and when each worker ends.
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
# The targets make their own device roots below TMPDIR and remove them as
# they end; one folder of this run's own holds them, so that nothing is left
# even by a worker that crashed or a library that touched its root while the
# process ended. A memory file system keeps the store's syncs cheap.
base=${TMPDIR:-}
if [ -z "$base" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
scratch=$(mktemp -d "${base:-/tmp}/nimbrook-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
cd "$build"
rm -rf seeds
mkdir -p seeds/make_message corpus logs artifacts
bin/make_message_seeds seeds/make_message
bin/exchange_seeds seeds
bin/platform_seeds seeds bin/tv_nbk_res.dll
: >summary.txt
failed=0
for target in "${targets[@]}"; do
  mkdir -p "corpus/$target"
  rm -rf "artifacts/$target" "logs/$target"
  mkdir -p "artifacts/$target" "logs/$target"
  echo "== fuzzing $target for ${seconds}s with $workers workers"
  # Worker logs go to fuzz-N.log in the working directory.
  status=0
  (cd "logs/$target" && ../../bin/"${target}_fuzz" ../../corpus/"$target" ../../seeds/"$target" \
      -max_total_time="$seconds" -jobs="$workers" -workers="$workers" -artifact_prefix=../../artifacts/"$target"/ \
      -print_final_stats=1 >run.log 2>&1) || status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("libFuzzer exited with status $status (logs/$target/run.log)")
  executions=0
  per_second=0
  logs=0
  for log in logs/"$target"/fuzz-*.log; do
    [ -f "$log" ] || continue
    logs=$((logs + 1))
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    r=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    [ "${n:-0}" -gt 0 ] || problems+=("a worker ran no input ($log)")
    executions=$((executions + ${n:-0}))
    per_second=$((per_second + ${r:-0}))
    if grep -q 'disabled leak detection' "$log"; then problems+=("libFuzzer disabled leak detection ($log)"); fi
  done
  [ "$logs" -gt 0 ] || problems+=("no worker log in logs/$target")
  # Edges and corpus size as one run over the merged corpus sees them.
  edges=$(bin/"${target}_fuzz" -runs=0 "corpus/$target" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1) || true
  [ "${edges:-0}" -gt 0 ] || problems+=("no edges from the merged corpus")
  size=$(find "corpus/$target" -type f | wc -l)
  line="$target: executions $executions, exec/s $per_second, edges ${edges:-?}, corpus $size"
  echo "$line" | tee -a summary.txt
  if [ -n "$(ls -A "artifacts/$target")" ]; then
    problems+=("found failing inputs: $build/artifacts/$target")
  fi
  for problem in "${problems[@]}"; do
    echo "fuzzing $target: $problem" >&2
    echo "$target FAILED: $problem" >>summary.txt
    failed=1
  done
done
exit $failed
