#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# and runs every test there; any sanitizer report fails the test that caused it.
#   scripts/test-sanitized.sh [JOBS, default 2] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-2}
(($#)) && shift

bash scripts/install-deps.sh
# The page tests' npm tooling, exactly as locked; it never downloads a browser.
(cd tests/pages && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=address,undefined "${launcher[@]}"
cmake --build build-asan -j "$jobs"

# Reports end the process with an error (the build lets no check recover); third-party leaks
# are listed in lsan.supp, and undefined-behaviour reports from code that is not ours in ubsan.supp.
# Full stacks through libraries built without frame pointers, so the suppressions match.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
cd build-asan
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
