#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the plain build, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, the integration tests
# against FreeRADIUS, and the Win32 builds of the product with their tests
# under Wine (x86_64 and i686).
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/setup.sh
weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)

configure_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "== plain build and tests"
configure_and_test build/plain
echo "== sanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 configure_and_test build/sanitize -DNBK_SANITIZE=ON -DNBK_BUILD_BENCH=OFF

echo "== Win32 builds and their tests under Wine"
for arch in x86_64 i686; do
  cmake -S . -B "build/win32-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" \
    -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" >/dev/null
  cmake --build "build/win32-$arch" -j "$jobs"
  ctest --test-dir "build/win32-$arch" -L wine --output-on-failure --timeout 300
done
echo "== fuzz smoke run of every target (scripts/fuzz.sh for a long run)"
JOBS=2 scripts/fuzz.sh 10 >build/fuzz-smoke.log 2>&1 || { tail -n 40 build/fuzz-smoke.log; exit 1; }
cat build/fuzz/summary.txt
echo "== all tests passed"
