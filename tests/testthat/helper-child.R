# Runs R code in a child R process, for tests that limit memory or the C
# stack, send signals, or might crash: the suite itself stays safe. `limit`
# is a shell command run first (such as "ulimit -v 500000"), `wrap` one that
# runs R (such as "taskset -c 0"). Returns the exit status and the output
# lines; the child prints what the test checks.
run_child <- function(code, limit = "", timeout = 300, wrap = "") {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(tovrel))",
    code
  ), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- paste(if (nzchar(limit)) paste0(limit, ";"), wrap, rscript, "--vanilla", shQuote(script), "2>&1")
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

# Work sized to the machine it runs on, for tests that stop a call midway
# by a time limit or an interrupt. `make(n)` returns a function doing the
# work once at scale `n` (1 first): the scale grows until one whole run
# takes `target` seconds or more, so that a share of it falls well inside
# the call whether the machine is fast or slow. A run long enough is timed
# twice more and the shortest time kept: a busy machine stretches a run,
# never shortens it, and R's collections, which the first runs pay for
# growing its heap, vary from run to run. Returns that function, its scale
# and the time of a whole run. `max_scale` bounds the memory.
sized_work <- function(make, target = 1, max_scale = 64) {
  elapsed <- function(f) system.time(f())[["elapsed"]]
  n <- 1
  repeat {
    run <- make(n)
    full <- elapsed(run)
    if (full >= target || n >= max_scale) {
      full <- min(full, elapsed(run), elapsed(run))
      if (full >= target / 2 || n >= max_scale) break
    }
    n <- min(max_scale, ceiling(n * min(8, max(2, 1.25 * target / max(full, 1e-3)))))
    rm(run)
    invisible(gc())
  }
  list(run = run, n = n, full = full)
}

# Runs sized work (from sized_work()) again, stopped after `share` of a
# whole run by a time limit ("limit") or by SIGINT from outside
# ("signal"). Returns how it ended ("limit", "interrupt", "value" or a
# message), its time and the time of a whole run. A signal that comes
# after the call has ended is absorbed before returning.
stopped_run <- function(work, by = "limit", share = 1 / 4) {
  after <- work$full * share
  ended_by <- function() {
    if (by == "limit") {
      setTimeLimit(elapsed = after, transient = TRUE)
      on.exit(setTimeLimit(elapsed = Inf))
    } else {
      system(sprintf("(sleep %.3f; kill -INT %d) &", after, Sys.getpid()))
    }
    tryCatch({ work$run(); "value" }, interrupt = function(i) "interrupt", error = function(e) {
      if (grepl("time limit", conditionMessage(e))) "limit" else conditionMessage(e)
    })
  }
  how <- NULL
  took <- system.time(how <- ended_by())[["elapsed"]]
  if (by == "signal") tryCatch(Sys.sleep(after + 0.5), interrupt = function(i) NULL)
  list(how = how, took = took, full = work$full, n = work$n,
       output = sprintf("ended by %s after %.3f s; a whole run (scale %g) takes %.3f s",
                        how, took, work$n, work$full))
}

# The definitions of helper functions as R code, for a child's script.
child_definitions <- function(names = c("sized_work", "stopped_run")) {
  vapply(names, function(f) paste(f, "<-", paste(deparse(get(f)), collapse = "\n")), "")
}

# Runs `call` (R code) in a child on inputs made by `setup` (R code using
# the scale `n`, from 1 up), sized so that a whole run takes `target`
# seconds, then stopped after `share` of that by a time limit or SIGINT (`by`, as
# in stopped_run()). `after` (R code, run next on the same inputs) gives a
# value to check, such as whether the next call reads as it should. Returns
# how the stopped run ended, the times of both and that value (as text).
limited_run <- function(setup, call, by = "limit", target = 1, max_scale = 64, after = "NA",
                        share = 1 / 4) {
  res <- run_child(c(child_definitions(), sprintf(r"(
    work <- sized_work(function(n) { %s; function() { %s } }, target = %g, max_scale = %d)
    r <- stopped_run(work, by = "%s", share = %g)
    cat(sprintf("ran: %%s %%.3f %%.3f %%g\n", r$how, r$took, r$full, r$n))
    cat("after:", local({ %s }, environment(work$run)), "\n")
  )", setup, call, target, max_scale, by, share, after)), timeout = 300)
  ran <- child_lines(res, "ran: ")
  parts <- if (length(ran)) strsplit(ran, " ")[[1]] else rep(NA_character_, 3)
  list(how = parts[1], took = as.numeric(parts[2]), full = as.numeric(parts[3]),
       after = trimws(child_lines(res, "after: ")),
       output = paste(tail(res$output, 20), collapse = "\n"))
}

# Checks that a stopped run ended by its limit or signal (`how`), well
# before a whole run would have ended (the margin is wide: polls slow down
# on a busy machine).
expect_stopped_early <- function(run, how = "limit") {
  testthat::expect_identical(run$how, how, info = run$output)
  testthat::expect_lt(run$took, 0.8 * run$full + 0.05, label = run$output)
}
