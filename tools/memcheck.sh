#!/bin/sh
# Runs tools/memcheck.R under valgrind against the package installed in
# R_LIBS and fails on:
#   - any invalid read or write, invalid free, or use of uninitialised memory;
#   - any block definitely lost with tovrel or yyjson in its stack;
#   - any block still allocated at the end (after gc(), with R's exit
#     finalizers skipped) that tovrel or yyjson allocated itself: native
#     memory that no owner freed.
# The log is kept in .memcheck/valgrind.log.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/.memcheck"
mkdir -p "$out"
log="$out/valgrind.log"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "memcheck: installing valgrind"
  apt-get install -y -qq --no-install-recommends valgrind >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends valgrind >/dev/null; }
fi

echo "memcheck: running tools/memcheck.R under valgrind (a few minutes; log: $log)"
status=0
R -d "valgrind --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite --num-callers=40 --log-file=$log" \
  --vanilla --slave -f "$top/tools/memcheck.R" >"$out/stdout.log" 2>&1 || status=$?
grep -q "memcheck workload done" "$out/stdout.log" || {
  tail -n 30 "$out/stdout.log"
  echo "memcheck: the workload did not finish (status $status)" >&2
  exit 1
}

Rscript --vanilla "$top/tools/memcheck-log.R" "$log"
