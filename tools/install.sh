#!/bin/sh
# Builds and installs tovrel from a copy of the working tree into LIB, so the
# tree itself stays free of build products and parallel builds don't meet.
set -eu
lib=$1
mkdir -p "$lib"
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tovrel"
(cd "$top" && tar cf - --exclude=.git --exclude=.lib --exclude='.lib-*' --exclude='.sanitize-*' --exclude=.memcheck --exclude='*.Rcheck' \
  --exclude='src/*.o' --exclude='src/*.so' --exclude=src/Makevars --exclude=src/Makevars.win --exclude=src/yyjson.c --exclude=src/yyjson.h \
  --exclude=bench --exclude=fuzz .) | (cd "$tmp/tovrel" && tar xf -)
# The sources compile in parallel unless MAKEFLAGS says otherwise.
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
case "${MAKEFLAGS:-}" in *j*) ;; *) MAKEFLAGS="${MAKEFLAGS:-} -j$jobs" ;; esac
export MAKEFLAGS
R_MAKEVARS_USER=${R_MAKEVARS_USER:-$top/tools/Makevars.dev} R CMD INSTALL --no-multiarch ${TOVREL_INSTALL_ARGS:-} --library="$lib" "$tmp/tovrel"
