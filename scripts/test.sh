#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the plain build, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, the integration tests
# against FreeRADIUS, and the Win32 builds of the product with their tests
# under Wine (x86_64 and i686), a short soak, and a fuzz smoke run.
# Exits non-zero when anything fails, when a ctest selection holds no test,
# when a test skipped that tests/allowed-skips.txt does not list, when the
# soak grew, or when a fuzz target ran no input. BUILD_JOBS limits the
# compile and test jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BUILD_JOBS:-$(nproc)}
scripts/setup.sh
weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)

configure_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_ctest "$dir" -j "$jobs"
}

# ctest over one build folder, failing on an empty selection and on a skip
# not allowed.
run_ctest() {
  local dir=$1
  shift
  local results="$PWD/$dir/ctest-results.xml"
  rm -f "$results"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure --timeout 300 --output-junit "$results" "$@"
  scripts/check-skips.sh "$results"
}

echo "== plain build and tests"
configure_and_test build/plain
echo "== short soak: heap, descriptors and handles stay flat"
LD_LIBRARY_PATH="$weak_openssl/lib" build/plain/bin/soak_bench --authentications=5000 >build/soak.log 2>&1 ||
  { cat build/soak.log; exit 1; }
grep -A4 '^soak:' build/soak.log
echo "== sanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 configure_and_test build/sanitize -DNBK_SANITIZE=ON -DNBK_BUILD_BENCH=OFF

echo "== Win32 builds and their tests under Wine"
for arch in x86_64 i686; do
  cmake -S . -B "build/win32-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" \
    -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" >/dev/null
  cmake --build "build/win32-$arch" -j "$jobs"
  run_ctest "build/win32-$arch" -L wine
done
echo "== fuzz smoke run of every target (scripts/fuzz.sh for a long run)"
JOBS=2 BUILD_JOBS="$jobs" scripts/fuzz.sh 10 >build/fuzz-smoke.log 2>&1 || { tail -n 40 build/fuzz-smoke.log; exit 1; }
cat build/fuzz/summary.txt
echo "== all tests passed"
