# Many files read with json_read_files() in processes (`workers`) and on
# native threads, each beside one process and one thread in the same run:
# 800 small files of records and the 766 CLDR-like files. Writes the
# "workers" section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib:
#   R_LIBS=.lib Rscript bench/workers.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("jsonlite", "bench"))
suppressPackageStartupMessages(library(tovrel))

dir <- tempfile("tovrel-bench-workers-")
dir.create(dir)

# 800 files of 32 records each (about 1.7 KB).
small_files <- function(dir, n = 800L) {
  paths <- file.path(dir, sprintf("small-%03d.json", seq_len(n)))
  k <- 1:32
  for (i in seq_len(n)) {
    writeLines(jsonlite::toJSON(data.frame(id = k + i, name = sprintf("user %d", k),
                                           score = round(k * 1.37, 2), ok = k %% 2 == 0)), paths[[i]])
  }
  paths
}

inputs <- new.env()
inputs$small <- small_files(dir)
inputs$cldr <- cldr_files(dir)
# Threads through the option list as json_read_files() hands it over, or
# its argument where there is one.
inputs$threaded <- function(paths, threads) {
  if ("threads" %in% names(formals(json_read_files))) return(json_read_files(bind = FALSE, paths, threads = threads))
  opts <- tovrel:::default_file_options()
  .Call(tovrel:::tovrel_read_files, paths, c(opts, threads = threads))
}

mb <- function(paths) sprintf("%.1f MB", sum(file.size(paths)) / 1e6)
cases <- list(
  list(sprintf("800 small files (%s), `workers = 2` against 1", mb(inputs$small)),
       quote(json_read_files(bind = FALSE, small, workers = 2)), quote(json_read_files(bind = FALSE, small))),
  list("the same, 2 threads against 1", quote(threaded(small, 2L)), quote(threaded(small, 1L))),
  list(sprintf("766 CLDR-like files (%s), `workers = 2` against 1", mb(inputs$cldr)),
       quote(json_read_files(bind = FALSE, cldr, workers = 2)), quote(json_read_files(bind = FALSE, cldr))),
  list("the same, 2 threads against 1", quote(threaded(cldr, 2L)), quote(threaded(cldr, 1L)))
)

started <- Sys.time()
rows <- list()
for (cs in cases) {
  message("workers  ", cs[[1L]])
  t <- time_workload(list(many = cs[[2L]], one = cs[[3L]]), inputs)
  rows[[length(rows) + 1L]] <- data.frame(
    Workload = cs[[1L]], "2 workers or threads" = fmt_time(t$median[[1L]]),
    "1" = fmt_time(t$median[[2L]]), "Speed-up" = fmt_ratio(t$median[[2L]] / t$median[[1L]]),
    "Ratio of the best runs" = fmt_ratio(t$best[[2L]] / t$best[[1L]]),
    runs = paste(t$runs, collapse = "/"), check.names = FALSE
  )
}
table <- do.call(rbind, rows)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
unlink(dir, recursive = TRUE)
print(table, right = FALSE)

write_section("workers", c(
  "## Many files in processes and on threads",
  "",
  machine_lines(c("tovrel", "bench")),
  sprintf("- The measurements took %.1f minutes", minutes),
  "",
  "Medians (and the best runs) of interleaved `bench::mark` rounds in one",
  "process. `workers = 2` reads the first batch of files in this process",
  "while one forked process reads the second and sends its values back",
  "serialized; 2 threads read and parse files ahead on a second thread",
  "while the main thread makes the R values in order. The speed-up is the",
  "time with one over the time with two; the machine's 2 cores are shared",
  "with other work.",
  "",
  md_table(table)
))
