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
