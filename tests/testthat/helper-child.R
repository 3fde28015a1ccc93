# Runs R code in a child R process, for tests that limit memory or the C
# stack, send signals, or might crash: the suite itself stays safe. `limit`
# is a shell command run first (such as "ulimit -v 500000"). Returns the exit
# status and the output lines; the child prints what the test checks.
run_child <- function(code, limit = "", timeout = 300) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(tovrel))",
    code
  ), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- paste(if (nzchar(limit)) paste0(limit, ";"), rscript, "--vanilla", shQuote(script), "2>&1")
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, timeout = timeout))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = as.character(out))
}

# The lines of a child's output that start with `tag`, without the tag.
child_lines <- function(res, tag) {
  hits <- startsWith(res$output, tag)
  substring(res$output[hits], nchar(tag) + 1L)
}

# Runs R code as a user without root's rights: the test user itself, or
# under root a child as "nobody" (through setpriv), since root reads and
# searches any folder. The child makes its files in its own temporary
# folder. Skips when neither is possible.
run_unprivileged <- function(code, timeout = 120) {
  if (Sys.info()[["user"]] != "root") return(run_child(code, timeout = timeout))
  testthat::skip_if(Sys.which("setpriv") == "", "running as root, and no setpriv to drop its rights")
  script <- tempfile(tmpdir = "/tmp", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(tovrel))",
    code
  ), script)
  Sys.chmod(script, "644", use_umask = FALSE)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- paste("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp",
               rscript, "--vanilla", shQuote(script), "2>&1")
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, timeout = timeout))
  testthat::skip_if(any(grepl("there is no package called", out)),
                    "the package's library cannot be read without root's rights")
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = as.character(out))
}
