# Fuzzes tovrel's readers and writers for FUZZ_SECONDS (default 120) from
# FUZZ_SEED (default 1). The cases run in a child R (fuzz/worker.R) so that a
# crash is seen from outside: the input that crashed or hung is rebuilt from
# its seed and index and saved under fuzz/out/crashes, and the child is
# started again after it. Ends with the inputs tried, the outcomes of every
# entry point by condition class, and a non-zero status if any case failed.
#
# FUZZ_OUT overrides the output folder; FUZZ_HANG_SECONDS (default 120) is how
# long one case may run before the child is killed as hung.
suppressPackageStartupMessages(library(processx))

seed <- as.numeric(Sys.getenv("FUZZ_SEED", "1"))
seconds <- as.numeric(Sys.getenv("FUZZ_SECONDS", "120"))
hang_seconds <- as.numeric(Sys.getenv("FUZZ_HANG_SECONDS", "120"))
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
outdir <- Sys.getenv("FUZZ_OUT", file.path(here, "out", sprintf("seed-%.0f", seed)))
unlink(outdir, recursive = TRUE)
dir.create(file.path(outdir, "crashes"), recursive = TRUE, showWarnings = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")

start <- Sys.time()
deadline <- as.numeric(start) + seconds
cat(sprintf("fuzz: seed %.0f for %.0f s; R library %s; output in %s\n", seed, seconds,
            Sys.getenv("R_LIBS"), outdir))
if (nzchar(Sys.getenv("LD_PRELOAD"))) cat(sprintf("fuzz: preloaded %s\n", Sys.getenv("LD_PRELOAD")))
source(file.path(here, "cases.R"), local = globalenv())
if (is.null(data_dir())) {
  cat("fuzz: no shared/data found above this folder (set TOVREL_DATA to the folder of twitter.json,",
      "citm_catalog.json and canada.json): fuzzing without the sample documents\n")
}

read_progress <- function() {
  p <- file.path(outdir, "progress")
  if (!file.exists(p)) return(NA_real_)
  v <- suppressWarnings(as.numeric(readLines(p, warn = FALSE)[1L]))
  if (length(v) == 0L) NA_real_ else v
}

corpus <- NULL
save_crash <- function(i, what, stderr_file) {
  if (is.null(corpus)) corpus <<- load_corpus()
  case <- tryCatch(make_case(seed, i, corpus), error = function(e) list(family = conditionMessage(e)))
  log <- if (file.exists(stderr_file)) readLines(stderr_file, warn = FALSE) else character()
  file <- file.path(outdir, "crashes", sprintf("%s-%.0f-%.0f.rds", what, seed, i))
  saveRDS(list(case = case, message = what, log = tail(log, 200L)), file)
  cat(sprintf("fuzz: %s at case %.0f (%s); input saved in %s\n", toupper(what), i, case$family, file))
  cat(paste0("  | ", tail(log, 25L)), sep = "\n")
}

crashes <- 0
hangs <- 0
lost_inputs <- 0  # inputs run by workers that crashed or hung
first <- 0
repeat {
  if (as.numeric(Sys.time()) >= deadline) break
  stderr_file <- file.path(outdir, sprintf("worker-%.0f.log", first))
  unlink(file.path(outdir, "progress"))
  p <- process$new(rscript, c(file.path(here, "worker.R"), format(seed, scientific = FALSE),
                              format(first, scientific = FALSE), format(deadline, nsmall = 3),
                              outdir),
                   stdout = "", stderr = stderr_file)
  seen <- NA_real_
  seen_at <- Sys.time()
  hung <- FALSE
  while (p$is_alive()) {
    Sys.sleep(0.2)
    now <- read_progress()
    if (!identical(now, seen)) {
      seen <- now
      seen_at <- Sys.time()
    } else if (!is.na(now) && as.numeric(Sys.time() - seen_at, units = "secs") > hang_seconds) {
      p$kill()
      hung <- TRUE
    }
  }
  done <- file.exists(file.path(outdir, sprintf("done-%.0f", first)))
  if (done && !hung) break
  i <- read_progress()
  if (is.na(i)) {
    cat(readLines(stderr_file, warn = FALSE), sep = "\n")
    stop("fuzz: the worker died before its first case")
  }
  if (hung) hangs <- hangs + 1 else crashes <- crashes + 1
  lost_inputs <- lost_inputs + (i - first + 1)
  save_crash(i, if (hung) "hang" else "crash", stderr_file)
  first <- i + 1
}

# ---- summary ----------------------------------------------------------------

# Each crashed or hung worker counts the inputs up to its last; the calls it
# made since it last saved its counts are not in the table.
stats <- lapply(list.files(outdir, "^stats-.*\\.rds$", full.names = TRUE), readRDS)
final <- file.path(outdir, sprintf("stats-%.0f.rds", first))
inputs <- lost_inputs + if (file.exists(final)) readRDS(final)$inputs else 0
failures <- sum(vapply(stats, function(s) s$failures, 0))
calls <- unlist(lapply(stats, function(s) s$calls))
calls <- if (length(calls)) tapply(calls, names(calls), sum) else numeric()
elapsed <- as.numeric(Sys.time() - start, units = "secs")

cat(sprintf("\nfuzz: seed %.0f, %.0f s: %.0f inputs tried (%.0f per second), %.0f calls\n",
            seed, elapsed, inputs, inputs / elapsed, sum(calls)))
if (length(calls)) {
  parts <- do.call(rbind, strsplit(names(calls), "\t", fixed = TRUE))
  tab <- data.frame(entry = parts[, 1L], outcome = parts[, 2L], n = as.numeric(calls))
  tab <- tab[order(tab$entry, -tab$n), ]
  cat("\nOutcomes by entry point (value = returned a value; otherwise the condition class):\n")
  for (e in unique(tab$entry)) {
    t <- tab[tab$entry == e, ]
    cat(sprintf("  %-40s %s\n", e, paste(sprintf("%s %.0f", t$outcome, t$n), collapse = ", ")))
  }
  by_class <- tapply(tab$n, tab$outcome, sum)
  cat("\nAll calls by outcome:\n")
  cat(sprintf("  %-28s %.0f\n", names(by_class), by_class), sep = "")
}
cat(sprintf("\nfuzz: %.0f failures, %.0f crashes, %.0f hangs\n", failures, crashes, hangs))
if (failures + crashes + hangs > 0) {
  cat(sprintf("fuzz: inputs saved under %s (replay with Rscript fuzz/replay.R FILE)\n", outdir))
  quit(status = 1L)
}
