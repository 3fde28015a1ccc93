#!/bin/sh
# Builds fuzz/validate.cpp with src/validate.cpp and yyjson (no R) and runs
# it: the validating scanner against yyjson, with SSE2 and with the bytewise
# fallback, for FUZZ_VALIDATE_SECONDS each (default 60) from FUZZ_SEED
# (default 1). SANITIZE=asan or ubsan builds both under that sanitizer.
# Inputs judged differently are saved under fuzz/out/validate-SEED. The
# sample documents (twitter.json, ...) are read from TOVREL_DATA, else from
# shared/data or ../shared/data above this folder; without them the fuzzing
# starts from generated documents alone.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_VALIDATE_SECONDS:-60}
seed=${FUZZ_SEED:-1}
out="$top/fuzz/out/validate-$seed"

data=${TOVREL_DATA:-}
if [ -z "$data" ]; then
  dir=$top
  while [ "$dir" != / ]; do
    for cand in "$dir/shared/data" "$dir/../shared/data"; do
      if [ -z "$data" ] && [ -f "$cand/twitter.json" ]; then data=$cand; fi
    done
    dir=$(dirname "$dir")
  done
fi
if [ -n "$data" ] && [ ! -f "$data/twitter.json" ]; then
  echo "validate: TOVREL_DATA=$data holds no twitter.json" >&2
  exit 2
fi
if [ -z "$data" ]; then
  echo "validate: no shared/data found above $top (set TOVREL_DATA to the folder of twitter.json, citm_catalog.json and canada.json): fuzzing without the sample documents"
fi

case "${SANITIZE:-}" in
  "") san="" ;;
  asan) san="-fsanitize=address -fno-omit-frame-pointer" ;;
  ubsan) san="-fsanitize=undefined -fno-sanitize-recover=undefined" ;;
  *) echo "validate: unknown sanitizer '$SANITIZE'" >&2; exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out"
status=0
for variant in sse2 bytewise; do
  bin="$out/validate-$variant"
  defs=""
  [ "$variant" = bytewise ] && defs="-DTOV_VALIDATE_SCALAR"
  # shellcheck disable=SC2086
  ${CXX:-g++} -std=c++17 -O2 -g -Wall -Wextra -pedantic $san $defs -I"$top/src" \
    "$top/fuzz/validate.cpp" "$top/src/validate.cpp" \
    $(pkg-config --cflags --libs yyjson) -o "$bin"
  echo "validate: $variant scanner against yyjson, seed $seed for $seconds s"
  "$bin" "$data" "$seconds" "$seed" "$out" || status=1
done
exit $status
