# Runs the testthat suite against the installed package and ends with one
# line "testthat: N passed, N failed, N skipped"; exits 1 on any failure.
#
# The suite runs twice: in the current locale, then in a child R whose
# native encoding is Latin-1 (en_US.ISO-8859-1, made by tools/bootstrap.sh),
# so that code depending on the native encoding is exercised both ways. The
# final line sums both runs. TOVREL_LATIN1=0 skips the second run;
# TOVREL_LATIN1_FILTER narrows it to the test files matching a pattern.
args <- commandArgs(TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ""
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
filter <- if (length(args) >= 2L && nzchar(args[[2L]])) args[[2L]] else NULL

# Set in the child run: where to leave its counts for the parent.
counts_file <- Sys.getenv("TOVREL_TEST_COUNTS")
is_child <- nzchar(counts_file)

# A developer's run: snapshots are compared (testthat skips them on CRAN).
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

suppressPackageStartupMessages(library(testthat))
# The suite is the developers': snapshots (the wording of every message)
# are compared, which testthat leaves out on CRAN.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

run_suite <- function(filter) {
  res <- testthat::test_dir(
    "tests/testthat",
    filter = filter,
    package = "tovrel",
    load_package = "installed",
    reporter = testthat::ProgressReporter$new(show_praise = FALSE),
    stop_on_failure = FALSE
  )
  failed <- function(e) inherits(e, c("expectation_failure", "expectation_error"))
  outcomes <- unlist(lapply(res, function(test) {
    vapply(test$results, function(e) {
      if (inherits(e, "expectation_success")) "passed"
      else if (inherits(e, "expectation_skip")) "skipped"
      else if (failed(e)) "failed"
      else "other"
    }, "")
  }))
  # One line per failure, repeated at the very end of the output, where a
  # log cut to its tail (as CI shows it) still has them.
  failures <- unlist(lapply(res, function(test) {
    vapply(Filter(failed, test$results), function(e) {
      first <- strsplit(conditionMessage(e), "\n")[[1]][1]
      sprintf("%s > %s: %s", test$file, test$test, substr(first, 1, 200))
    }, "")
  }))
  list(counts = c(passed = sum(outcomes == "passed"), failed = sum(outcomes == "failed"),
                  skipped = sum(outcomes == "skipped")),
       failures = as.character(failures))
}

latin1_locale <- function() {
  have <- tryCatch(system2("locale", "-a", stdout = TRUE, stderr = FALSE),
                   error = function(e) character())
  if (any(tolower(have) %in% c("en_us.iso88591", "en_us.iso-8859-1"))) "en_US.ISO-8859-1" else ""
}

# The suite again in a child R under the Latin-1 locale; its counts, or a
# failure when the child could not report them.
run_latin1 <- function(filter) {
  if (identical(Sys.getenv("TOVREL_LATIN1"), "0")) return(NULL)
  loc <- latin1_locale()
  if (!nzchar(loc)) {
    cat("\nNo Latin-1 locale (see tools/bootstrap.sh): the second run is skipped.\n")
    return(NULL)
  }
  latin1_filter <- Sys.getenv("TOVREL_LATIN1_FILTER")
  if (nzchar(latin1_filter)) filter <- latin1_filter
  cat(sprintf("\n== The suite again with LC_ALL=%s%s\n", loc,
              if (is.null(filter)) "" else sprintf(" (files matching '%s')", filter)))
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  status <- system2(
    file.path(R.home("bin"), "Rscript"),
    c("tools/run-tests.R", shQuote(lib), shQuote(if (is.null(filter)) "" else filter)),
    env = c(sprintf("LC_ALL=%s", loc), sprintf("TOVREL_TEST_COUNTS=%s", shQuote(out)))
  )
  if (!file.exists(out)) {
    cat(sprintf("The Latin-1 run ended with status %s and no counts.\n", status))
    return(list(counts = c(passed = 0, failed = 1, skipped = 0),
                failures = "the Latin-1 run reported no counts"))
  }
  readRDS(out)
}

run <- run_suite(filter)
counts <- run$counts
if (is_child) {
  # Only the parent prints the closing line.
  saveRDS(run, counts_file)
  cat(sprintf("Latin-1 run: %d passed; %d failed; %d skipped\n",
              counts[["passed"]], counts[["failed"]], counts[["skipped"]]))
  quit(status = 0L)
}
first <- counts
failures <- run$failures
second <- run_latin1(filter)
if (!is.null(second)) {
  cat(sprintf("\nUTF-8 run: %d passed; %d failed; %d skipped\n",
              first[["passed"]], first[["failed"]], first[["skipped"]]))
  counts <- counts + second$counts
  if (length(second$failures)) failures <- c(failures, paste("[Latin-1]", second$failures))
}
if (length(failures)) cat("\nFailed:\n", paste0("  ", failures, "\n"), sep = "")
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            counts[["passed"]], counts[["failed"]], counts[["skipped"]]))
quit(status = if (counts[["failed"]] > 0L) 1L else 0L)
