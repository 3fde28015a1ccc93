# Records at any size and across many inputs: one large array streamed in
# chunks (time beside the whole read, peak memory of each in a process of
# its own), the type scan beside the full read of the same records, and
# many NDJSON files bound into one data frame beside the same records as
# one file. Writes the "records-any" section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone; TOVREL_BENCH_ARRAY_MB sizes the streamed array (default
# 1000 MB; the whole read of it is measured where it fits in memory):
#   R_LIBS=.lib Rscript bench/records_any.R
#   TOVREL_BENCH_ARRAY_MB=200 R_LIBS=.lib Rscript bench/records_any.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("bench", "data.table"))
suppressPackageStartupMessages(library(tovrel))

array_mb <- as.numeric(Sys.getenv("TOVREL_BENCH_ARRAY_MB", "1000"))
dir <- tempfile("tovrel-bench-records-any-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# An array of records of about `mb` MB, written a block of records at a
# time: id, a double, a name, a boolean, and a nested object.
write_array <- function(path, mb, block = 20000L) {
  set.seed(5)
  con <- file(path, "w")
  on.exit(close(con))
  writeLines("[", con)
  written <- 0
  first <- TRUE
  while (written < mb * 1e6) {
    i <- seq_len(block)
    rec <- sprintf('{"id": %d, "x": %.6f, "name": "user_%d", "ok": %s, "geo": {"lat": %.4f}}',
                   i, runif(block), sample.int(1e4, block, TRUE),
                   ifelse(runif(block) < 0.5, "true", "false"), runif(block, -90, 90))
    text <- paste(rec, collapse = ",\n")
    writeLines(if (first) text else paste0(",\n", text), con, sep = "")
    first <- FALSE
    written <- written + nchar(text)
  }
  writeLines("\n]", con)
}

# Seconds and peak resident memory (MB) of `code` run in an Rscript of its
# own, which reads VmHWM from /proc at its end.
child_run <- function(code) {
  script <- tempfile(fileext = ".R", tmpdir = dir)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(tovrel))",
               "t <- system.time({", code, "})[['elapsed']]",
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat('result:', t, as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE))
  hit <- grep("^result:", out, value = TRUE)
  if (!length(hit)) return(c(secs = NA, mb = NA))
  v <- as.numeric(strsplit(sub("^result: *", "", hit), " +")[[1L]])
  c(secs = v[[1L]], mb = v[[2L]])
}

message("records-any  writing a ", array_mb, " MB array")
big <- file.path(dir, "big.json")
write_array(big, array_mb)
size_mb <- file.size(big) / 1e6
stream <- child_run(sprintf("n <- json_stream_array(%s, function(df) NULL, progress = FALSE)",
                            deparse(big)))
# The whole read only where it fits: about 4 times the text.
free_mb <- tryCatch({
  line <- grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}, error = function(e) NA)
whole <- if (is.finite(free_mb) && free_mb > 5 * size_mb) {
  child_run(sprintf("x <- json_read_file(%s)", deparse(big)))
} else {
  c(secs = NA, mb = NA)
}
unlink(big)
memory_rows <- data.frame(
  what = c(sprintf("`json_stream_array()` of a %.0f MB array, a handler that does nothing", size_mb),
           "`json_read_file()` of the same array"),
  time = c(fmt_time(stream[["secs"]]), if (is.na(whole[["secs"]])) "does not fit" else fmt_time(whole[["secs"]])),
  `peak RSS` = c(sprintf("%.0f MB", stream[["mb"]]),
                 if (is.na(whole[["mb"]])) "-" else sprintf("%.0f MB", whole[["mb"]])),
  check.names = FALSE
)
stream_ratio <- stream[["secs"]] / whole[["secs"]]

# The type scan and the binding, timed in this process.
inputs <- new.env()
records <- records4_files(1e6)
inputs$array <- records$array
inputs$ndjson <- records$ndjson
set.seed(2)
df <- data.frame(id = seq_len(1e6), x = round(runif(1e6), 6),
                 name = sprintf("user_%d", sample.int(1e4, 1e6, TRUE)),
                 ok = sample(c(TRUE, FALSE), 1e6, TRUE))
inputs$one <- file.path(dir, "one.ndjson")
json_write_ndjson_file(df, inputs$one, progress = FALSE)
inputs$many <- file.path(dir, sprintf("part%03d.ndjson", 1:200))
for (i in 1:200) {
  json_write_ndjson_file(df[(i - 1) * 5000 + seq_len(5000), ], inputs$many[[i]], progress = FALSE)
}
cases <- list(
  target("type scan of 1e6 records, one array", "at least 2x the full read",
         quote(json_col_types(array)), quote(json_read_file(array)), 2, TRUE),
  target("type scan of 1e6 records, NDJSON", "at least 2x the full read",
         quote(json_col_types(ndjson)), quote(json_read_ndjson_file(ndjson, data_frame = TRUE, progress = FALSE)),
         2, TRUE),
  target("200 NDJSON files of 5,000 records, `json_read_files(bind = TRUE)`",
         "at most 1.2x one file of the same records",
         quote(json_read_files(many)), quote(json_read_ndjson_file(one, data_frame = TRUE, progress = FALSE)),
         1.2, FALSE)
)
table <- target_table(cases, inputs, "records-any")
unlink(unlist(records))
print(memory_rows, right = FALSE)
print(table, right = FALSE)

write_section("records-any", c(
  "## Records at any size and across many inputs",
  "",
  machine_lines(c("tovrel", "bench")),
  "",
  "The array streamed holds records of an id, a double, a name, a boolean and",
  "an object; each run is a process of its own, whose peak resident memory",
  "(`VmHWM`) is shown. The stream reads 10,000-record chunks on one thread;",
  "the whole read uses the default threads.",
  sprintf("Stream time over whole-read time: %s (target: at most 1.2x; peak RSS below 300 MB).",
          if (is.finite(stream_ratio)) sprintf("%.2fx", stream_ratio) else "-"),
  "",
  md_table(memory_rows),
  "",
  "The type scan and the binding, beside their references in interleaved",
  "`bench::mark` rounds (medians; for \"at least\" the reference's time over",
  "tovrel's, for \"at most\" tovrel's over the reference's).",
  "",
  md_table(table)
))
