# Column types fixed up front (col_types) against inference, on 1e6 NDJSON
# log lines of 12 fields (TOVREL_BENCH_COL_TYPES="1e6"): the whole read, the
# same with the full prototype, and two of the 12 fields by a prototype of
# two columns; then the same records as one JSON array. Writes the section
# "col_types" of bench/RESULTS.md.
#
#   Rscript bench/col_types.R
local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
suppressPackageStartupMessages(library(tovrel))

col_types_bench <- function(n) {
  nd <- tempfile(fileext = ".ndjson")
  on.exit(unlink(nd))
  json_write_ndjson_file(wide_log_lines(n), nd, auto_unbox = TRUE, progress = FALSE)
  read <- function(...) json_read_ndjson_file(nd, data_frame = TRUE, progress = FALSE, ...)
  proto <- read()[0, ]
  two <- proto[c("user", "ms")]
  stopifnot(identical(read(col_types = proto), read()),
            identical(read(col_types = two), read()[c("user", "ms")]))
  # Processor time (user and system) of each read, the median of `times`:
  # the machine the figures come from is shared, and elapsed time there
  # measures the neighbours as much as the read.
  cpu <- function(expr, times = 7L) {
    expr <- substitute(expr)
    spent <- vapply(seq_len(times), function(i) {
      gc(FALSE)
      t <- proc.time()
      eval(expr)
      sum((proc.time() - t)[c("user.self", "sys.self")])
    }, 0)
    median(spent) * 1000
  }
  x <- readBin(nd, "raw", file.size(nd))
  text <- function(...) json_read_ndjson(x, data_frame = TRUE, ...)
  med <- c(inferred = cpu(read()), prototype = cpu(read(col_types = proto)),
           two_of_12 = cpu(read(col_types = two)),
           text_inferred = cpu(text()), text_prototype = cpu(text(col_types = proto)),
           text_two_of_12 = cpu(text(col_types = two)))
  # The same records as one array, [rec,rec,...], read by json_read().
  arr <- x
  ends <- which(arr == as.raw(0x0a))
  arr[ends[-length(ends)]] <- as.raw(0x2c)
  arr <- c(charToRaw("["), arr[-length(arr)], charToRaw("]"))
  rm(ends)
  array <- function(...) json_read(arr, ...)
  stopifnot(identical(array(col_types = proto), text()),
            identical(array(col_types = two), text()[c("user", "ms")]))
  med <- c(med, array_inferred = cpu(array()), array_prototype = cpu(array(col_types = proto)),
           array_two_of_12 = cpu(array(col_types = two)))
  cat(sprintf("%g log lines of 12 fields (NDJSON %.1f MB)\n", n, file.size(nd) / 1e6))
  print(round(med, 1))
  reads <- c("all 12 fields, types inferred", "all 12 fields, full prototype",
             "2 of 12 fields, prototype of 2")
  # The array against the same records as NDJSON in a raw vector: the
  # target is at most 1.15x.
  data.frame(
    input = rep(c("file (`json_read_ndjson_file`)", "raw vector (`json_read_ndjson`)",
                  "one array, raw vector (`json_read`)"), each = 3),
    read = rep(reads, 3),
    `median CPU ms` = sprintf("%.1f", med),
    `vs inferred` = sprintf("%.2fx", rep(med[c("inferred", "text_inferred", "array_inferred")],
                                         each = 3) / med),
    `array vs NDJSON` = c(rep("", 6), sprintf("%.2fx", med[7:9] / med[4:6])),
    check.names = FALSE
  )
}

n <- as.numeric(Sys.getenv("TOVREL_BENCH_COL_TYPES", "1e6"))
table <- col_types_bench(n)
write_section("col_types", c(
  sprintf("## col_types: fixed column types on %s NDJSON log lines of 12 fields",
          format(n, big.mark = ",", scientific = FALSE)), "",
  "`json_read_ndjson_file(f, data_frame = TRUE)` with the types inferred, with the",
  "prototype `json_read_ndjson_file(f, data_frame = TRUE)[0, ]`, and with a prototype",
  "of two of the columns (the other keys are checked as JSON but not converted);",
  "then the same records as one JSON array read by `json_read()` (`array vs NDJSON`:",
  "its time over that of the NDJSON raw vector with the same `col_types`).",
  "Median processor time (user + system) of 7 reads each.", "",
  md_table(table)
))
