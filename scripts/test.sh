#!/usr/bin/env bash
# The test command: brings a clean Debian machine to a full run. Installs what is missing, builds the
# optimised tree (and the CUDA backend, compile-only, when nvcc is present), builds the GPU layer and depth
# for the compiler's default instruction set and runs their tests there, runs every test under
# AddressSanitizer + UndefinedBehaviorSanitizer, the TSAN-marked tests under ThreadSanitizer, the fuzz
# targets of the readers of outside files for a bounded time (libFuzzer, when clang is there), and finally
# every test in the optimised build, whose CTest summary ends the output. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
# A clean clone in any folder finds its objects in the compiler cache: paths are hashed relative to the
# tree (the folder subsets do the same).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
JOBS=$(nproc)
start=$(date +%s)
failed=()

stage() { echo; echo "==== $* ($(( $(date +%s) - start )) s)"; }
die() { echo "test.sh: $*" >&2; exit 1; }

stage "dependencies"
scripts/install-deps.sh || die "installing dependencies failed"

stage "release build"
cmake --preset release >/dev/null || die "configuring the release build failed"
cmake --build --preset release -j "$JOBS" || die "the release build failed"

NVCC=""
if command -v nvcc >/dev/null 2>&1; then NVCC=$(command -v nvcc)
elif [ -x /usr/local/cuda/bin/nvcc ]; then NVCC=/usr/local/cuda/bin/nvcc; fi
if [ -n "$NVCC" ]; then
  stage "CUDA build (compile and link only: no GPU here)"
  if cmake --preset cuda -DCMAKE_CUDA_COMPILER="$NVCC" >/dev/null && cmake --build --preset cuda -j "$JOBS"; then :
  else failed+=("CUDA build"); fi
else
  stage "CUDA build skipped: nvcc not found"
fi

stage "scalar build (no AVX2): GPU layer and depth"
# The portable paths of the CPU kernels, which the AVX2 build never compiles, build with -Werror and pass.
if cmake --preset scalar >/dev/null && cmake --build --preset scalar -j "$JOBS"; then
  ctest --preset scalar -L '^(gpu|depth)$' -j "$JOBS" --timeout 1200 --no-tests=error || failed+=("scalar tests")
else failed+=("scalar build"); fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
if cmake --preset asan >/dev/null && cmake --build --preset asan -j "$JOBS"; then
  ctest --preset asan -j "$JOBS" --timeout 1200 || failed+=("sanitizer tests")
else failed+=("sanitizer build"); fi

stage "ThreadSanitizer"
# A stage that finds no TSAN-marked tests fails: they exist, and not finding them is a fault of the run.
if cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$JOBS"; then
  ctest --preset tsan -L tsan -j "$JOBS" --timeout 1200 --no-tests=error || failed+=("ThreadSanitizer tests")
else failed+=("ThreadSanitizer build"); fi

# The readers of outside files under libFuzzer: a bounded run of each target from a seeded corpus. Only a
# machine without clang's fuzzer runtime skips it (install-deps brings both).
if command -v clang++-14 >/dev/null 2>&1 &&
   compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  stage "fuzzing: the model and dataset readers (libFuzzer, 25 s each)"
  if cmake --preset fuzz >/dev/null &&
     cmake --build --preset fuzz -j "$JOBS" --target fuzz_model fuzz_dataset fuzz_model_seeds fuzz_dataset_seeds; then
    ctest --preset fuzz -j 2 --no-tests=error || failed+=("fuzz tests")
  else failed+=("fuzz build"); fi
else
  stage "fuzzing skipped: clang++-14 or its libFuzzer runtime not found"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo; echo "test.sh: FAILED: ${failed[*]}"
fi
stage "release tests (took $(( $(date +%s) - start )) s before this run)"
ctest --preset release -j "$JOBS" --timeout 1200
rc=$?
[ ${#failed[@]} -gt 0 ] && exit 1
exit $rc
