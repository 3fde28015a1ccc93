# NDJSON records to a data frame on native threads: `threads = 2` against
# `threads = 1`, and against data.table::fread of the same frame as CSV on
# two threads, each pair side by side in one process. Writes the "threads"
# section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone:
#   R_LIBS=.lib Rscript bench/threads.R
#   TOVREL_BENCH_RECORDS="1e5" R_LIBS=.lib Rscript bench/threads.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("bench", "data.table"))
suppressPackageStartupMessages(library(tovrel))

inputs <- new.env()
inputs$noop <- function(chunk) NULL

record_cases <- function(n) {
  paths <- records4_files(n)
  nd <- sprintf("ndjson_%g", n)
  assign(nd, paths$ndjson, inputs)
  assign(sprintf("text_%g", n), as_text(read_bytes(paths$ndjson)), inputs)
  assign(sprintf("csv_%g", n), paths$csv, inputs)
  file_read <- function(threads) {
    bquote(json_read_ndjson_file(.(as.name(nd)), data_frame = TRUE, threads = .(threads),
                                 progress = FALSE))
  }
  text_read <- function(threads) {
    bquote(json_read_ndjson(.(as.name(sprintf("text_%g", n))), data_frame = TRUE,
                            threads = .(threads)))
  }
  size <- sprintf("%s records (%.0f MB of NDJSON)", format(n, big.mark = ",", scientific = FALSE),
                  file.size(paths$ndjson) / 1e6)
  list(
    target(paste(size, "file -> data frame, `threads = 2`"), "at least 1.6x `threads = 1`",
         file_read(2L), file_read(1L), 1.6, TRUE),
    target(paste(size, "file -> data frame, `threads = 2`"), "at most 1.5x `fread` (2 threads)",
         file_read(2L), bquote(data.table::fread(.(as.name(sprintf("csv_%g", n))), nThread = 2L)),
         1.5, FALSE),
    target(paste(size, "text -> data frame, `threads = 2`"), "at least 1.6x `threads = 1`",
         text_read(2L), text_read(1L), 1.6, TRUE),
    target(paste(size, "streamed, `threads = 2`"), "at least 1.3x `threads = 1`",
         bquote(json_stream_ndjson(.(as.name(nd)), noop, chunk_lines = 1e5, threads = 2L,
                                   progress = FALSE)),
         bquote(json_stream_ndjson(.(as.name(nd)), noop, chunk_lines = 1e5, threads = 1L,
                                   progress = FALSE)), 1.3, TRUE)
  )
}

cases <- unlist(lapply(as.numeric(strsplit(Sys.getenv("TOVREL_BENCH_RECORDS", "1e6"), " +")[[1L]]),
                       record_cases), recursive = FALSE)

started <- Sys.time()
table <- target_table(cases, inputs, "threads")
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
unlink(unlist(mget(grep("^(ndjson|csv)_", ls(inputs), value = TRUE), inputs)))
print(table, right = FALSE)

write_section("threads", c(
  "## NDJSON on native threads",
  "",
  machine_lines(c("tovrel", "data.table", "bench")),
  sprintf("- Load average at the start: %s", load_at_start),
  sprintf("- The measurements took %.1f minutes", minutes),
  "",
  "The records of the targets (4 columns: an integer id, a double, a name",
  "among 10,000, a boolean) as NDJSON, read whole from the file and from",
  "one string, and streamed in chunks of 100,000 lines; the reference is",
  "the same call on one thread, or `data.table::fread` of the same frame as",
  "CSV on two threads. Timed as the targets are (interleaved `bench::mark`",
  "rounds, medians; the ratio of the best runs beside it).",
  "",
  md_table(table)
))
