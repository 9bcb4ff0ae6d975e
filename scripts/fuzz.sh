#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, writes the seed corpus from real exchanges with
# the test server, and fuzzes RasEapMakeMessage for SECONDS (default 600)
# with JOBS workers (default 2). The corpus stays in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
workers=${JOBS:-2}
scripts/setup.sh
weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNBK_FUZZ=ON -DNBK_SANITIZE=ON -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF \
    -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" >/dev/null
cmake --build build/fuzz --target make_message_fuzz make_message_seeds -j "$(nproc)"

export LD_LIBRARY_PATH="$weak_openssl/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
device=$(mktemp -d "${TMPDIR:-/tmp}/nimbrook-fuzz-XXXXXX")
trap 'rm -rf "$device"' EXIT
export NBK_DEVICE_ROOT="$device"
cd build/fuzz
rm -rf artifacts
mkdir -p corpus seeds artifacts
bin/make_message_seeds seeds
# Worker logs (fuzz-N.log) and crash inputs (artifacts/) stay in build/fuzz.
bin/make_message_fuzz corpus seeds -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
    -artifact_prefix=artifacts/ -print_final_stats=1
if [ -n "$(ls -A artifacts)" ]; then
    echo "fuzzing found failing inputs: build/fuzz/artifacts" >&2
    exit 1
fi
