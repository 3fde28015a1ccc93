#!/bin/sh
# R CMD build + R CMD check --as-cran in .check/.
# The package database that --as-cran consults is not served by every CRAN
# mirror; when it cannot be fetched, a stand-in built from the mirror's
# package index (or an empty one) is served from a local folder instead.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# --as-cran lints configure and cleanup with checkbashisms (Debian: devscripts).
if ! command -v checkbashisms >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  echo "check: installing devscripts for checkbashisms"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends devscripts >/dev/null
fi
rm -rf "$top/.check"
mkdir -p "$top/.check/cranweb/web/packages"
cd "$top/.check"
Rscript -e '
  db <- tryCatch(tools:::CRAN_package_db(), error = function(e) NULL)
  if (is.null(db)) {
    ap <- tryCatch(available.packages(), error = function(e) NULL)
    db <- if (is.null(ap)) data.frame(Package = character(), Version = character(), Maintainer = character())
          else data.frame(ap[, c("Package", "Version"), drop = FALSE], Maintainer = "", row.names = NULL)
    saveRDS(db, "cranweb/web/packages/packages.rds")
    cat("check: using a local stand-in for the CRAN package database\n")
  } else file.create("cranweb/ok")
' 
if [ ! -f cranweb/ok ]; then
  export R_CRAN_WEB="file://$top/.check/cranweb"
fi
R CMD build "$top"
_R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  R CMD check --as-cran --no-manual tovrel_*.tar.gz
