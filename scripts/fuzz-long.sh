#!/usr/bin/env bash
# Builds the fuzz targets (clang, in build-fuzz/), writes their seeds into the corpus folders and
# runs every target in turn for SECONDS each (default 600) on its corpus, one process at a time;
# then prints, for each, the executions, the executions a second over the run, the final coverage
# (cov: edges, ft: features) and the corpus size. Exits 1 when any target found something; the input that did it is kept in
# build-fuzz/artifacts/.
#
#   scripts/fuzz-long.sh [SECONDS]
#   FUZZ_CORPUS=DIR   corpus folders (default fuzz/corpus; one subfolder a target, kept between runs)
#   FUZZ_BUILD=DIR    build folder (default build-fuzz)
#   FUZZ_TARGETS="A B"  only these targets (default all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
build=${FUZZ_BUILD:-build-fuzz}
corpus=${FUZZ_CORPUS:-fuzz/corpus}
targets=(jpeg_decode packet_stream intersection registry_file stream_pipeline serve_request
         usb_capture v4l2_layer)
if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DPCCAM_FUZZ=ON -DPCCAM_BENCH=OFF >/dev/null
# Only what fuzzing needs: the targets and the seed writer, not the tests.
cmake --build "$build" --target fuzz_seeds "${targets[@]/%/_fuzz}"
"$build/fuzz_seeds" "$corpus"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
summary=()
for target in "${targets[@]}"; do
    # Inputs that run longer than most are chosen less often (a camera-sized frame decodes a
    # hundred times slower than a small one and reaches little that the small one does not).
    options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -print_final_stats=1
             -entropic_scale_per_exec_time=1 -artifact_prefix="$build/artifacts/$target-")
    # The settings file's loader reports malformed lines on stderr (libFuzzer keeps its own).
    [ "$target" = registry_file ] && options+=(-close_fd_mask=2)
    log="$build/logs/$target.log"
    echo "== $target: ${seconds} s"
    # A report can come after the run's end (out of memory found at exit) with a zero exit code.
    if ! "$build/fuzz/${target}_fuzz" "${options[@]}" "$corpus/$target" >"$log" 2>&1 ||
        grep -qE '^==[0-9]+== ?ERROR: ' "$log"; then
        failed+=("$target")
        tail -n 60 "$log"
    fi
    # The last status line (#N ... cov: C ft: F corp: ...) and the executions.
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    cov=$(grep -oE 'cov: [0-9]+' <<<"$status" | grep -oE '[0-9]+' || true)
    ft=$(grep -oE 'ft: [0-9]+' <<<"$status" | grep -oE '[0-9]+' || true)
    summary+=("$(printf '%-16s %12s %8s %7s %7s %7s' "$target" "${runs:--}" "${rate:--}" \
        "${cov:--}" "${ft:--}" "$(find "$corpus/$target" -type f | wc -l)")")
done

printf '\n%-16s %12s %8s %7s %7s %7s\n' target executions exec/s cov ft corpus
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found something in: ${failed[*]} (inputs in $build/artifacts/, logs in $build/logs/)"
    exit 1
fi
