#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the libraries they exercise
# instrumented, with AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/,
# then runs every target for the given time, a few at once.
#   scripts/fuzz.sh [SECONDS per target, default 60] [PARALLEL targets, default 3] [TARGET...]
# Corpora grow in build-fuzz/corpus/<target> (started from the committed seeds);
# logs in build-fuzz/logs, crashing inputs in build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
parallel=${2:-3}
shift $(($# < 2 ? $# : 2))
all_targets=(wav unpack manifest settings engine_output bridge tokenizer nmt_model)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

bash scripts/install-deps.sh --fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON "-DQUORVEL_SUBDIRS=nmt;engine;src;fuzz" \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build build-fuzz -j "$parallel" --target "${build_targets[@]}"

binary() { [ "$1" = nmt_model ] && echo build-fuzz/nmt/fuzz/nmt_model_fuzz || echo "build-fuzz/fuzz/${1}_fuzz"; }
seeds() { [ "$1" = nmt_model ] && echo nmt/fuzz/corpus || echo "fuzz/corpus/$1"; }

# libarchive lets liblzma reserve whatever dictionary an lzma or xz entry names, up to 4 GiB
# of address space that is touched only as far as data is decoded: for unpacking, only the
# resident memory is limited, not the size of one allocation.
malloc_limit() { [ "$1" = unpack ] && echo -malloc_limit_mb=4200 || true; }

mkdir -p build-fuzz/logs
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1
run_target() {
  local t=$1 corpus=build-fuzz/corpus/$1 artifacts=build-fuzz/artifacts/$1/
  mkdir -p "$corpus" "$artifacts"
  cp -n "$(seeds "$t")"/* "$corpus"/
  local log=build-fuzz/logs/$t.log
  local status=0
  { TIMEFORMAT='cpu: %U user %S system'
    time "$(binary "$t")" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      $(malloc_limit "$t") -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1 || status=$?
  } 2>>"$log.cpu"
  cat "$log.cpu" >>"$log" && rm -f "$log.cpu"
  return "$status"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "${names[$i]}: FAILED (see build-fuzz/logs/${names[$i]}.log)"
    failed=1
  fi
done

# One line per target: executions and the coverage it reached.
for t in "${targets[@]}"; do
  log=build-fuzz/logs/$t.log
  execs=$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  last=$(grep -aE '#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" || echo 'cov: ?')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" || echo 'ft: ?')
  cpu=$(grep -ao 'cpu: [0-9.]* user [0-9.]* system' "$log" | awk '{printf "%.1f", ($2 + $4) / 60}' || echo '?')
  echo "$t: $cpu CPU-minutes, $execs executions, $cov, $ft"
done
exit "$failed"
