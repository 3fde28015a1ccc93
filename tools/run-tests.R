# Runs the testthat suite against the installed package and ends with one
# line "testthat: N passed, N failed, N skipped"; exits 1 on any failure.
args <- commandArgs(TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
filter <- if (length(args) >= 2L && nzchar(args[[2L]])) args[[2L]] else NULL

suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir(
  "tests/testthat",
  filter = filter,
  package = "tovrel",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)

outcomes <- unlist(lapply(res, function(test) {
  vapply(test$results, function(e) {
    if (inherits(e, "expectation_success")) "passed"
    else if (inherits(e, "expectation_skip")) "skipped"
    else if (inherits(e, c("expectation_failure", "expectation_error"))) "failed"
    else "other"
  }, "")
}))
count <- function(what) sum(outcomes == what)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            count("passed"), count("failed"), count("skipped")))
quit(status = if (count("failed") > 0L) 1L else 0L)
