# NDJSON speed and memory: tovrel against jsonlite::stream_in/stream_out on
# the same records, written to and read from temporary files by both; then
# the peak memory of streaming a generated NDJSON file of at least 1 GB in
# small chunks, measured in a fresh R process.
#
#   Rscript bench/ndjson.R
#   TOVREL_BENCH_ROWS=1e6 TOVREL_BENCH_GB=2 Rscript bench/ndjson.R
#   TOVREL_BENCH_GB=0 Rscript bench/ndjson.R     # skip the large file
#
# Prints the median time of each and its ratio to tovrel's, and the peak
# resident memory (VmHWM) of the streaming process. A first section sets
# NDJSON -> data frame against the same records as one JSON array, against
# data.table::fread of the same frame as CSV (one thread), and streaming and
# queries against the whole read, at 1e5 and 1e6 records of 4 columns
# (TOVREL_BENCH_RECORDS="1e5 1e6"; empty skips it), and a query for two
# fields of 1e6 log lines of 12 fields against reading them whole
# (TOVREL_BENCH_LOG="1e6").
local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
suppressPackageStartupMessages({
  library(tovrel)
  library(bench)
})

records <- function(n) {
  set.seed(1)
  data.frame(
    id = seq_len(n),
    name = sprintf("station-%06d", seq_len(n)),
    value = round(runif(n, -50, 50), 3),
    ok = runif(n) > 0.5,
    kind = sample(c("alpha", "beta", "gamma"), n, TRUE),
    day = format(as.Date("2024-01-01") + sample(0:365, n, TRUE)),
    stringsAsFactors = FALSE
  )
}

compare <- function(label, exprs, env = parent.frame()) {
  res <- bench::mark(exprs = exprs, env = env, check = FALSE, min_iterations = 3,
                     max_iterations = 10, time_unit = "ms", filter_gc = FALSE,
                     memory = FALSE)
  med <- as.numeric(res$median)
  names(med) <- names(exprs)
  cat(sprintf("%-34s %s\n", label, paste(sprintf(
    "%s %9.1f ms (x%5.2f)", names(med), med, med / med[[1L]]
  ), collapse = "  ")))
  invisible(med)
}

# ---- NDJSON records against one array and CSV ------------------------------

records_vs <- function(n) {
  paths <- records4_files(n)
  on.exit(unlink(unlist(paths)))
  nd <- paths$ndjson
  arr <- paths$array
  csv <- paths$csv
  cat(sprintf("\n%g records of 4 columns (NDJSON %.1f MB)\n", n, file.size(nd) / 1e6))
  med <- compare("ndjson -> data frame", list(
    ndjson = quote(json_read_ndjson_file(nd, data_frame = TRUE, progress = FALSE)),
    array = quote(json_read_file(arr)),
    fread = quote(data.table::fread(csv, nThread = 1L)),
    stream = quote(json_stream_ndjson(nd, function(d) NULL, progress = FALSE)),
    query2 = quote(json_read_ndjson_file(nd, data_frame = TRUE, query = c("/id", "/name"),
                                         progress = FALSE))
  ))
  cat(sprintf("  ratios: ndjson/array %.2f, ndjson/fread %.2f, stream/ndjson %.2f, query2/ndjson %.2f\n",
              med[["ndjson"]] / med[["array"]], med[["ndjson"]] / med[["fread"]],
              med[["stream"]] / med[["ndjson"]], med[["query2"]] / med[["ndjson"]]))
}

for (n in as.numeric(strsplit(Sys.getenv("TOVREL_BENCH_RECORDS", "1e5 1e6"), " +")[[1]])) {
  if (!is.na(n)) records_vs(n)
}

# ---- two fields of a wide log ---------------------------------------------------

# Log lines of 12 fields, as a web server writes them: a query for two of
# them converts nothing else.
wide_log_query <- function(n) {
  log <- wide_log_lines(n)
  nd <- tempfile(fileext = ".ndjson")
  on.exit(unlink(nd))
  json_write_ndjson_file(log, nd, auto_unbox = TRUE, progress = FALSE)
  cat(sprintf("\n%g log lines of 12 fields (NDJSON %.1f MB)\n", n, file.size(nd) / 1e6))
  med <- compare("two fields by query", list(
    whole = quote(json_read_ndjson_file(nd, data_frame = TRUE, progress = FALSE)),
    query2 = quote(json_read_ndjson_file(nd, data_frame = TRUE, query = c("/user", "/ms"),
                                         progress = FALSE))
  ))
  cat(sprintf("  ratio: query2/whole %.2f\n", med[["query2"]] / med[["whole"]]))
}

for (n in as.numeric(strsplit(Sys.getenv("TOVREL_BENCH_LOG", "1e6"), " +")[[1]])) {
  if (!is.na(n)) wide_log_query(n)
}

# ---- against jsonlite --------------------------------------------------------

rows <- as.numeric(Sys.getenv("TOVREL_BENCH_ROWS", "1e5"))
df <- records(rows)
path_tovrel <- tempfile(fileext = ".ndjson")
path_jsonlite <- tempfile(fileext = ".ndjson")

cat(sprintf("tovrel %s, jsonlite %s - %g records; median time, (xN) = time / tovrel's\n",
            packageVersion("tovrel"), packageVersion("jsonlite"), rows))
compare("write data frame to file", list(
  tovrel = quote(json_write_ndjson_file(df, path_tovrel)),
  jsonlite = quote(jsonlite::stream_out(df, file(path_jsonlite), verbose = FALSE))
))
cat(sprintf("  file sizes: tovrel %.1f MB, jsonlite %.1f MB\n",
            file.size(path_tovrel) / 1e6, file.size(path_jsonlite) / 1e6))
compare("write data frame to a string", list(
  tovrel = quote(json_write_ndjson(df)),
  jsonlite = quote({
    con <- rawConnection(raw(), "wb")
    jsonlite::stream_out(df, con, verbose = FALSE)
    close(con)
  })
))
compare("read file into a data frame", list(
  tovrel = quote(json_read_ndjson_file(path_jsonlite, data_frame = TRUE)),
  jsonlite = quote(jsonlite::stream_in(file(path_jsonlite), verbose = FALSE))
))
compare("read file into a list of records", list(
  tovrel = quote(json_read_ndjson_file(path_jsonlite)),
  jsonlite = quote(jsonlite::stream_in(file(path_jsonlite), simplifyVector = FALSE,
                                       verbose = FALSE))
))
compare("stream file, 10000-line chunks", list(
  tovrel = quote(json_stream_ndjson(path_jsonlite, function(d) NULL, chunk_lines = 10000)),
  jsonlite = quote(jsonlite::stream_in(file(path_jsonlite), handler = function(d) NULL,
                                       pagesize = 10000, verbose = FALSE))
))
unlink(c(path_tovrel, path_jsonlite))

# ---- a file larger than the chunks by far ----------------------------------

gb <- as.numeric(Sys.getenv("TOVREL_BENCH_GB", "1"))
stream_big <- function(gb) {
  big <- tempfile(fileext = ".ndjson")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(big, script)))
  block <- json_write_ndjson_raw(records(1e5))
  copies <- ceiling(gb * 1e9 / length(block))
  con <- file(big, "wb")
  for (i in seq_len(copies)) writeBin(block, con)
  close(con)

  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(tovrel))",
    "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "before <- hwm()",
    "rows <- 0",
    "t <- system.time(lines <- json_stream_ndjson(commandArgs(TRUE)[[1]],",
    "  function(d) rows <<- rows + nrow(d), chunk_lines = as.integer(commandArgs(TRUE)[[2]])))",
    "cat(sprintf('%.0f lines, %.0f rows in %.1f s (%.0f MB/s); peak RSS %.0f MB (%.0f MB before streaming)\\n',",
    "  lines, rows, t[['elapsed']], file.size(commandArgs(TRUE)[[1]]) / 1e6 / t[['elapsed']], hwm(), before))"
  ), script)
  cat(sprintf("\nstreaming %.2f GB (%d copies of %g records), data frames per chunk:\n",
              file.size(big) / 1e9, copies, 1e5))
  for (chunk in c(1000L, 10000L)) {
    cat(sprintf("  chunk_lines = %5d: ", chunk))
    out <- system2(file.path(R.home("bin"), "Rscript"), c(script, big, chunk), stdout = TRUE)
    cat(out, sep = "\n")
  }
}

gb <- as.numeric(Sys.getenv("TOVREL_BENCH_GB", "1"))
if (gb > 0) stream_big(gb)
