#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in a network namespace of its own, the
# same suite built with AddressSanitizer + UndefinedBehaviorSanitizer, a style check, and each fuzz target
# for a short bounded time. Any failure, sanitizer report or fuzz crash fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fuzz_seconds=${RAVEL_FUZZ_SECONDS:-20}
start_all=$(date +%s)
declare -a summary=()
passed=0
failed=0
tests_passed=0
tests_failed=0

stage() {  # stage NAME COMMAND...: runs one stage, records its time and outcome
    local name=$1
    shift
    local t0 rc=0
    t0=$(date +%s)
    echo "=== $name"
    "$@" || rc=$?
    summary+=("$(printf '%-28s %4ds  %s' "$name" $(( $(date +%s) - t0 )) "$([ $rc -eq 0 ] && echo ok || echo FAILED)")")
    if [ $rc -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    return 0
}

run_ctest() {  # run_ctest BUILD_DIR [CTEST_ARGS...]: the suite inside a private network namespace
    local log rc line total bad dir=$1
    shift
    log=$(mktemp)
    "$here/scripts/in-netns.sh" ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 --no-tests=error "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [ -n "$line" ]; then
        bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
        tests_passed=$((tests_passed + total - bad))
        tests_failed=$((tests_failed + bad))
    fi
    rm -f "$log"
    return "$rc"
}

check_format() {
    local bad
    bad=$(git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run 2>&1 | grep -c 'warning:' || true)
    if [ "$bad" -ne 0 ]; then
        git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run 2>&1 | grep 'warning:' | cut -d: -f1 | sort -u
        echo "these files are not formatted with the project's .clang-format (run clang-format -i on them)"
        return 1
    fi
}

check_tidy() {  # clang-tidy over our sources, with the normal build's compile commands; any warning fails
    local out
    out=$(git ls-files '*.cpp' | grep -v -E '^tests/' | xargs -r -P "$(nproc)" -n 4 clang-tidy -p "$here/build" --quiet 2>/dev/null \
          | grep -E 'warning:|error:' | sort -u || true)
    if [ -n "$out" ]; then
        echo "$out"
        echo "clang-tidy warnings (see .clang-tidy)"
        return 1
    fi
}

run_fuzzers() {
    local dir="$here/build-fuzz/fuzz" work rc=0
    work=$(mktemp -d)
    mkdir -p "$here/build-fuzz/artifacts"
    for target in "$dir"/*; do
        [ -x "$target" ] || continue
        local name seeds
        name=$(basename "$target")
        seeds="$here/tests/fuzz/corpus/$name"
        mkdir -p "$work/$name"
        echo "--- $name (${fuzz_seconds}s)"
        if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
                -artifact_prefix="$here/build-fuzz/artifacts/$name-" "$work/$name" "$seeds" 2>"$work/$name.log"; then
            tail -n 40 "$work/$name.log"
            echo "fuzz target $name crashed; the input is under build-fuzz/artifacts/"
            rc=1
        else
            grep -E '^stat::number_of_executed_runs|^#[0-9]+.*DONE' "$work/$name.log" | tail -n 2 || true
        fi
    done
    rm -rf "$work"
    return $rc
}

stage "install packages" "$here/scripts/install-deps.sh"
stage "build" "$here/scripts/build.sh" normal
stage "tests" run_ctest "$here/build"
stage "build (asan+ubsan)" "$here/scripts/build.sh" asan
# Qt and fontconfig are not instrumented and keep process-lifetime caches: only those libraries are
# named in the suppression files, our own code never is.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$here/tests/asan.supp
export LSAN_OPTIONS=suppressions=$here/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "tests (asan+ubsan)" run_ctest "$here/build-asan"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
stage "build (tsan)" "$here/scripts/build.sh" tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
stage "threaded tests (tsan)" run_ctest "$here/build-tsan" -L threaded --no-tests=ignore
unset TSAN_OPTIONS
stage "layers" "$here/scripts/check-layers.sh"
stage "style" check_format
stage "clang-tidy" check_tidy
stage "build (fuzz)" "$here/scripts/build.sh" fuzz
stage "fuzz" run_fuzzers

echo
echo "=== stages"
printf '%s\n' "${summary[@]}"
echo "total $(( $(date +%s) - start_all ))s"
echo "stages: $passed passed, $failed failed"
echo "tests: $tests_passed passed, $((tests_failed + failed)) failed"
[ "$failed" -eq 0 ]
