#!/bin/sh
# Installs what building and testing tovrel needs, and only what is missing:
# R's build tools, pkg-config, the zlib, bzip2, xz and libcurl headers, testthat and bit64,
# tibble and data.table (the output classes the tests try), bench (which
# times the benchmarks), knitr and markdown (which build the vignette), qpdf
# (which checks it), libyyjson-dev 0.12 or newer (not when YYJSON_SRC names a
# yyjson source tree to compile into the package), and a
# Latin-1 locale (en_US.ISO-8859-1) in which the tests run a second time.
# yyjson 0.12 ships in Debian's forky suite; it is taken from there through an
# extra apt source that reuses the URI of this machine's own Debian source and
# is pinned at priority 1, so nothing else is ever upgraded from forky.
# Safe to run again: it does nothing when everything is in place.
set -eu

say() { printf 'bootstrap: %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else say "need root to run: $*"; exit 1
  fi
}

apt_updated=
apt_update() {
  [ -n "$apt_updated" ] && return 0
  as_root apt-get update -qq
  apt_updated=yes
}

apt_install() {
  apt_update
  say "installing $*"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

have_yyjson() {
  pkg-config --exists 'yyjson >= 0.12.0' 2>/dev/null
}

# The URI of the machine's main Debian archive, from deb822 or one-line sources.
debian_uri() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      /^[[:space:]]*$/ { if (uri != "" && suites ~ /(^| )(bookworm|trixie|forky|sid|stable|testing)( |$)/ && uri !~ /security/) { print uri; exit } uri = ""; suites = ""; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { $1 = ""; suites = $0 }
      END { if (uri != "" && suites ~ /(bookworm|trixie|forky|sid|stable|testing)/ && uri !~ /security/) print uri }
    ' "$f"
  done | head -n 1
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list
  fi
}

add_forky_source() {
  src=/etc/apt/sources.list.d/tovrel-forky.sources
  pin=/etc/apt/preferences.d/tovrel-forky
  if [ ! -f "$src" ]; then
    uri=$(debian_uri | head -n 1)
    if [ -z "$uri" ]; then
      say "cannot find this machine's Debian archive in /etc/apt; install libyyjson-dev 0.12 by hand"
      exit 1
    fi
    say "adding Debian forky (pinned at priority 1) for libyyjson-dev"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    as_root sh -c "printf 'Types: deb\nURIs: %s\nSuites: forky\nComponents: main\nSigned-By: %s\n' '$uri' '$keyring' > '$src'"
    apt_updated=
  fi
  if [ ! -f "$pin" ]; then
    as_root sh -c "printf 'Package: *\nPin: release n=forky\nPin-Priority: 1\n' > '$pin'"
    apt_updated=
  fi
}

# 1. compilers and pkg-config
missing=
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
[ -z "$missing" ] || apt_install $missing

# 1a. qpdf, which R CMD check --as-cran needs for the vignette's checks
command -v qpdf >/dev/null 2>&1 || apt_install qpdf

# 1b. the compression libraries (R's own build needs them too), and libcurl,
# which R's url() uses and the package reads URLs with
missing=
for h in zlib.h:zlib1g-dev bzlib.h:libbz2-dev lzma.h:liblzma-dev; do
  [ -f "/usr/include/${h%%:*}" ] || missing="$missing ${h#*:}"
done
command -v curl-config >/dev/null 2>&1 || missing="$missing libcurl4-openssl-dev"
[ -z "$missing" ] || apt_install $missing

# 2. yyjson 0.12 or newer, unless a source tree is compiled in
if [ -z "${YYJSON_SRC:-}" ] && ! have_yyjson; then
  add_forky_source
  apt_update
  apt_install libyyjson-dev/forky
  have_yyjson || { say "libyyjson-dev 0.12 did not install"; exit 1; }
fi

# 3. R packages: Debian's builds where they exist, else CRAN
need_r_pkgs() {
  Rscript --vanilla -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' "$@"
}
rmissing=$(need_r_pkgs testthat bit64 knitr markdown tibble data.table bench)
if [ -n "$rmissing" ]; then
  debs=
  for p in $rmissing; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  apt_install $debs || true
  rmissing=$(need_r_pkgs $rmissing)
  if [ -n "$rmissing" ]; then
    say "installing from CRAN: $rmissing"
    Rscript -e "install.packages(commandArgs(TRUE), quiet = TRUE)" $rmissing
  fi
fi
# 4. a Latin-1 locale, so the tests also run where R's native encoding is not
#    UTF-8. Not fatal: the tests run once without it.
have_latin1() { locale -a 2>/dev/null | grep -qix 'en_US\.iso88591'; }
if ! have_latin1; then
  [ -f /usr/share/i18n/locales/en_US ] || apt_install locales || true
  if command -v localedef >/dev/null 2>&1 && [ -f /usr/share/i18n/locales/en_US ]; then
    say "generating the locale en_US.ISO-8859-1"
    as_root localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 || true
  fi
  have_latin1 || say "no Latin-1 locale: the tests run in the UTF-8 locale only"
fi
exit 0
