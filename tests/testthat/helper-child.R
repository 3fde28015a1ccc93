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

# Runs `call` (R code, after `setup`) in a child once whole, then under a
# time limit of a quarter of that run. Returns how the limited run ended
# ("limit", "value" or a message) and the processor time of both runs: a
# busy machine stretches them alike.
limited_run <- function(setup, call) {
  res <- run_child(paste0(setup, "\n", sprintf(r"(
    cpu <- function(expr) { t <- system.time(expr); t[["user.self"]] + t[["sys.self"]] }
    run <- function() { %s; "value" }
    full <- cpu(run())
    limited <- function() {
      setTimeLimit(elapsed = full / 4)
      on.exit(setTimeLimit())
      tryCatch(run(), error = function(e) {
        if (grepl("time limit", conditionMessage(e))) "limit" else conditionMessage(e)
      })
    }
    how <- NULL
    took <- cpu(how <- limited())
    cat(sprintf("ran: %%s %%.3f %%.3f\n", how, took, full))
  )", call)), timeout = 300)
  parts <- strsplit(child_lines(res, "ran: "), " ")[[1]]
  list(how = parts[1], took = as.numeric(parts[2]), full = as.numeric(parts[3]),
       output = paste(tail(res$output, 20), collapse = "\n"))
}

# Checks that a limited run stopped at its limit, well before a whole run
# would have ended (the margin is wide: polls slow down on a busy machine).
expect_stopped_early <- function(run) {
  testthat::expect_identical(run$how, "limit", info = run$output)
  testthat::expect_lt(run$took, 0.8 * run$full + 0.05, label = run$output)
}
