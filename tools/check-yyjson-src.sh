#!/bin/sh
# Builds tovrel with yyjson compiled in from a source tree, where pkg-config
# cannot find a system yyjson, then checks that the built library does not
# link libyyjson and runs the test suite against it.
#   tools/check-yyjson-src.sh YYJSON_SRC LIB [FILTER]
set -eu
src=$1
lib=$2
filter=${3:-}
[ -n "$src" ] && [ -d "$src" ] || { echo "check-yyjson-src: set YYJSON_SRC to a yyjson source tree" >&2; exit 1; }
src=$(cd "$src" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
# An empty pkg-config search path: the system yyjson is not found.
PKG_CONFIG_PATH=$empty PKG_CONFIG_LIBDIR=$empty YYJSON_SRC=$src
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR YYJSON_SRC
if pkg-config --exists yyjson 2>/dev/null; then
  echo "check-yyjson-src: pkg-config still finds yyjson" >&2; exit 1
fi
rm -rf "$lib"
sh "$top/tools/install.sh" "$lib"
so="$lib/tovrel/libs/tovrel.so"
echo "check-yyjson-src: shared libraries that $so needs:"
readelf -d "$so" | grep NEEDED
if readelf -d "$so" | grep NEEDED | grep -q yyjson; then
  echo "check-yyjson-src: $so links libyyjson" >&2; exit 1
fi
if ldd "$so" | grep -q yyjson; then
  echo "check-yyjson-src: $so loads libyyjson" >&2; exit 1
fi
cd "$top"
TOVREL_YYJSON_LINK=source Rscript tools/run-tests.R "$lib" "$filter"
