#!/bin/sh
# Builds tovrel with a sanitizer and runs R against that build. R itself is
# the stock build: the sanitizer's runtime is preloaded into it.
#
#   sanitize.sh install KIND         build into .lib-KIND (KIND: asan, ubsan)
#   sanitize.sh run KIND CMD ARG...  run CMD with that build and runtime
#   sanitize.sh test [KIND...]       the test suite under each (default: both);
#                                    fails on any sanitizer report
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

check_kind() {
  case "$1" in
    asan|ubsan) ;;
    *) echo "sanitize: unknown sanitizer '$1' (use asan or ubsan)" >&2; exit 2 ;;
  esac
}

lib_of() { echo "$top/.lib-$1"; }

runtime_of() {
  case "$1" in
    asan) gcc -print-file-name=libasan.so ;;
    ubsan) gcc -print-file-name=libubsan.so ;;
  esac
}

install_kind() {
  check_kind "$1"
  echo "sanitize: building tovrel with $1 into $(lib_of "$1")"
  # The test load would run R without the runtime preloaded, so it is skipped.
  R_MAKEVARS_USER="$top/tools/Makevars.$1" TOVREL_INSTALL_ARGS=--no-test-load \
    sh "$top/tools/install.sh" "$(lib_of "$1")" >"$top/.lib-$1.log" 2>&1 || {
      cat "$top/.lib-$1.log"; exit 1; }
  if grep -q 'warning:' "$top/.lib-$1.log"; then
    grep -B2 -A4 'warning:' "$top/.lib-$1.log"
    echo "sanitize: the $1 build has compiler warnings" >&2
    exit 1
  fi
}

# R keeps memory until it exits, so leak detection is off; every report
# aborts the process with a non-zero status.
run_kind() {
  kind=$1
  shift
  check_kind "$kind"
  rt=$(runtime_of "$kind")
  [ -f "$rt" ] || { echo "sanitize: the $kind runtime ($rt) is missing" >&2; exit 1; }
  R_LIBS="$(lib_of "$kind")${R_LIBS:+:$R_LIBS}" \
  TOVREL_SANITIZER="$kind" \
  LD_PRELOAD="$rt" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:print_summary=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87" \
    exec "$@"
}

# The suite under one sanitizer; the log is kept in .sanitize-KIND.log.
test_kind() {
  kind=$1
  install_kind "$kind"
  log="$top/.sanitize-$kind.log"
  echo "sanitize: running the test suite under $kind (log: $log)"
  status=0
  (cd "$top" && sh tools/sanitize.sh run "$kind" Rscript tools/run-tests.R "$(lib_of "$kind")" "${FILTER:-}") \
    >"$log" 2>&1 || status=$?
  tail -n 3 "$log"
  if grep -Eq 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
    echo "sanitize: $kind reported a problem:" >&2
    grep -E -A30 'ERROR: AddressSanitizer|runtime error:' "$log" | head -n 80 >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitize: the test run under $kind failed (status $status)" >&2
    return 1
  fi
  echo "sanitize: $kind: no reports"
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
  install) install_kind "$1" ;;
  run) run_kind "$@" ;;
  test)
    [ $# -gt 0 ] || set -- asan ubsan
    failed=
    for k in "$@"; do test_kind "$k" || failed="$failed $k"; done
    if [ -n "$failed" ]; then echo "sanitize: FAILED under:$failed" >&2; exit 1; fi
    echo "sanitize: clean under $*"
    ;;
  *) echo "usage: sanitize.sh install|run|test ..." >&2; exit 2 ;;
esac
