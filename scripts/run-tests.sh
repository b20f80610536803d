#!/usr/bin/env bash
# Sets up a new Debian 12 machine and runs every test: a Release build (with the
# module tests against the built Kestrune.vst3) and the acceptance run through it, a
# build under AddressSanitizer and UndefinedBehaviorSanitizer, the audio path under
# RealtimeSanitizer and clang's single-precision arithmetic in the same build, the
# threads under ThreadSanitizer, a bounded libFuzzer run of the state restore, and
# the Windows module cross-built and tested under Wine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

jobs="$(nproc)"

# Sanitizer and fuzzer reports name their functions and lines only through a symbolizer.
symbolizer=/usr/lib/llvm-22/bin/llvm-symbolizer
export ASAN_SYMBOLIZER_PATH="$symbolizer"

configureAndBuild() {
    local name="$1"; shift
    cmake -S "$root" -B "$root/build/$name" -G Ninja "$@"
    cmake --build "$root/build/$name" --parallel "$jobs"
}

runTests() {
    local name="$1"
    # The editor's window tests need an X display: each run gets a private virtual one.
    xvfb-run -a ctest --test-dir "$root/build/$name" --output-on-failure --parallel "$jobs"
}

echo "== Release build =="
configureAndBuild release -DCMAKE_BUILD_TYPE=Release
runTests release

echo "== Acceptance run through the built Kestrune.vst3 =="
# A host plays a virtual cassette deck through the module in real time and presses the
# buttons of its window on a virtual X display (about a minute). The final
# window is kept as build/release/artifacts/acceptance-calibrated.png.
xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$root/build/release/tests/AcceptanceTest_artefacts/Release/AcceptanceTest"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
# The module tests need the bundle, which the Release run has covered; the
# processor tests link the same code and run here.
configureAndBuild asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=address -DKESTRUNE_BUILD_BENCHMARKS=OFF \
    -DKESTRUNE_BUILD_VST3_BUNDLE=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 runTests asan

echo "== RealtimeSanitizer build of the audio path =="
# The processor's real-time test: every processBlock call runs in a
# real-time context, where an allocation, a lock or a system call aborts.
# The build is clang's, so it also runs the check that clang computes the
# single-precision figures as the GCC builds do (no fused multiply-adds).
cmake -S "$root" -B "$root/build/rtsan" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 -DKESTRUNE_SANITIZE=realtime \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VST3_BUNDLE=OFF
cmake --build "$root/build/rtsan" --target ProcessorRealtimeTest FloatContractionTest --parallel "$jobs"
RTSAN_OPTIONS=halt_on_error=1:external_symbolizer_path="$symbolizer" "$root/build/rtsan/tests/ProcessorRealtimeTest"
"$root/build/rtsan/tests/FloatContractionTest"

echo "== ThreadSanitizer build of the processor's threads =="
# Only the tests that run threads: processBlock, the calibration operations and the
# state calls at once, and the sweep solver, which shares its search among threads.
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=thread \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VST3_BUNDLE=OFF
cmake --build "$root/build/tsan" --target ProcessorConcurrencyTest SweepSolverTest --parallel "$jobs"
TSAN_OPTIONS=halt_on_error=1:external_symbolizer_path="$symbolizer" "$root/build/tsan/tests/ProcessorConcurrencyTest"
TSAN_OPTIONS=halt_on_error=1:external_symbolizer_path="$symbolizer" "$root/build/tsan/tests/SweepSolverTest"

echo "== libFuzzer run of the state restore =="
# Arbitrary bytes as a saved state for one live processor, under AddressSanitizer
# and UndefinedBehaviorSanitizer, starting from the committed corpus of real blobs and
# the inputs of faults found before, with a dictionary of XML, references and UTF-8
# edge sequences. New inputs go to a scratch directory, so the committed corpus stays
# as it is.
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 -DKESTRUNE_SANITIZE=fuzzer \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VST3_BUNDLE=OFF
cmake --build "$root/build/fuzz" --target StateFuzzer --parallel "$jobs"
rm -rf "$root/build/fuzz/state-corpus" && mkdir -p "$root/build/fuzz/state-corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$root/build/fuzz/tests/fuzz/StateFuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=4096 \
    -max_len=16384 -dict="$root/tests/fuzz/state.dict" -artifact_prefix="$root/build/fuzz/" "$root/build/fuzz/state-corpus" "$root/tests/fuzz/corpus"

echo "== Windows x64 build under Wine =="
# The same sources cross-built with mingw-w64 into the Windows module, which a small
# VST3 host program of ours loads and exercises under Wine.
bash "$root/scripts/test-windows.sh"
