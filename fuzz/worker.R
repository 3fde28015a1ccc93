# Runs fuzz cases from a given index until a deadline; started (and, after a
# crash, restarted) by fuzz/run.R. Before each case it writes the case index
# to `progress`, so that the parent can tell which input crashed or hung.
#
# Rscript fuzz/worker.R SEED FIRST_INDEX DEADLINE OUTDIR
args <- commandArgs(TRUE)
seed <- as.numeric(args[[1L]])
first <- as.numeric(args[[2L]])
deadline <- as.numeric(args[[3L]])
outdir <- args[[4L]]
case_seconds <- as.numeric(Sys.getenv("FUZZ_CASE_SECONDS", "20"))
selftest_crash <- as.numeric(Sys.getenv("FUZZ_SELFTEST_CRASH", "-1"))
selftest_hang <- as.numeric(Sys.getenv("FUZZ_SELFTEST_HANG", "-1"))

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "cases.R"))
suppressPackageStartupMessages(library(tovrel))

corpus <- load_corpus()
progress <- file.path(outdir, "progress")
stats_file <- file.path(outdir, sprintf("stats-%.0f.rds", first))
dir.create(file.path(outdir, "failures"), showWarnings = FALSE)

counts <- new.env()
bump <- function(key) counts[[key]] <- (if (is.null(counts[[key]])) 0 else counts[[key]]) + 1
inputs <- 0
failures <- 0
save_stats <- function() {
  keys <- ls(counts, all.names = TRUE)
  saveRDS(list(inputs = inputs, failures = failures,
               calls = vapply(keys, function(k) counts[[k]], 0)), stats_file)
}

i <- first
last_save <- Sys.time()
while (as.numeric(Sys.time()) < deadline) {
  writeLines(format(i, scientific = FALSE), progress)
  case <- NULL
  # Self-test of the supervisor: a crash and a hang at chosen cases.
  if (identical(i, selftest_crash)) tools::pskill(Sys.getpid(), tools::SIGSEGV)
  if (identical(i, selftest_hang)) tools::pskill(Sys.getpid(), tools::SIGSTOP)
  setTimeLimit(elapsed = case_seconds, transient = TRUE)
  res <- tryCatch(run_case(case <- make_case(seed, i, corpus)),
                  fuzz_failure = function(e) e,
                  error = function(e) {
                    structure(class = c("fuzz_failure", "error", "condition"),
                              list(message = sprintf("harness error: %s", conditionMessage(e)), call = NULL))
                  })
  setTimeLimit(elapsed = Inf)
  inputs <- inputs + 1
  if (inherits(res, "fuzz_failure")) {
    failures <- failures + 1
    family <- if (is.null(case)) "harness" else case$family
    bump(paste0(family, "\tFAILURE"))
    file <- file.path(outdir, "failures", sprintf("failure-%.0f-%.0f.rds", seed, i))
    saveRDS(list(case = case, message = conditionMessage(res)), file)
    cat(sprintf("FAILURE case %.0f (%s): %s\n  saved in %s\n", i, family,
                conditionMessage(res), file))
  } else {
    for (r in res) bump(paste(r, collapse = "\t"))
  }
  if (as.numeric(Sys.time() - last_save, units = "secs") > 1) {
    save_stats()
    last_save <- Sys.time()
  }
  # Owners of documents left by errors are freed here too.
  if (i %% 200 == 0) invisible(gc(verbose = FALSE))
  i <- i + 1
}
save_stats()
writeLines("done", file.path(outdir, sprintf("done-%.0f", first)))
