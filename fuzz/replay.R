# Replays saved fuzz inputs: Rscript fuzz/replay.R FILE.rds...  Prints each
# case and what the package now does with it (a crash ends this R too).
# Rscript fuzz/replay.R SEED INDEX rebuilds and replays one case instead.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "cases.R"))
suppressPackageStartupMessages(library(tovrel))
args <- commandArgs(TRUE)
cases <- if (length(args) == 2L && !file.exists(args[[1L]])) {
  list(make_case(as.numeric(args[[1L]]), as.numeric(args[[2L]]), load_corpus()))
} else {
  lapply(args, function(f) readRDS(f)$case)
}
for (case in cases) {
  cat(sprintf("case %.0f of seed %.0f, %s:\n", case$index, case$seed, case$family))
  str(case[c("settings", "text", "pretty", "auto_unbox", "data_frame", "to_file", "chunk")])
  if (is.raw(case$input)) {
    cat("input bytes: ", length(case$input), "\n")
    print(utils::head(case$input, 400L))
  } else str(case$input, max.level = 4L)
  res <- tryCatch(run_case(case), fuzz_failure = function(e) e)
  if (inherits(res, "fuzz_failure")) cat("FAILURE:", conditionMessage(res), "\n")
  else for (r in res) cat(sprintf("  %-40s %s\n", r[1L], r[2L]))
}
