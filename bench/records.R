# JSON columns and arrays of records: json_read_each() of 100,000 short JSON
# strings (and of as many small objects) against RcppSimdJson::fparse() of
# the same vector, time and R memory, and a million flat records as one
# JSON array against fparse() and against the same records as NDJSON; the
# array and the small objects as the rows of a data frame on two native
# threads against one. Each row times both calls in interleaved
# `bench::mark` rounds in one process.
# Writes the "records" section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone:
#   R_LIBS=.lib Rscript bench/records.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("RcppSimdJson", "bench"))
suppressPackageStartupMessages(library(tovrel))

n <- bench_n()
inputs <- new.env()
set.seed(5)
# What a column of JSON text holds: short strings, or small objects.
inputs$strings <- sprintf('"%s %d"', sample(c("alpha", "beta", "gamma", "delta"), 1e5, TRUE),
                          seq_len(1e5))
inputs$objects <- sprintf('{"id":%d,"name":"user_%d","ok":%s}', seq_len(1e5),
                          sample.int(1e4, 1e5, TRUE), sample(c("true", "false"), 1e5, TRUE))
lines <- records_lines(n)
inputs$array <- records_json(lines)
inputs$ndjson <- paste(lines, collapse = "\n")
rm(lines)
stopifnot(identical(json_read_each(inputs$strings), RcppSimdJson::fparse(inputs$strings)),
          identical(json_read_each(inputs$objects), RcppSimdJson::fparse(inputs$objects)),
          identical(json_read(inputs$array), json_read_ndjson(inputs$ndjson, data_frame = TRUE)),
          identical(json_read(inputs$array, threads = 2), json_read(inputs$array, threads = 1)),
          identical(json_read_each(inputs$objects, data_frame = TRUE, threads = 2),
                    json_read_each(inputs$objects, data_frame = TRUE, threads = 1)))

row <- function(label, goal, tovrel, reference, bound, memory = FALSE) {
  list(label = label, goal = goal, tovrel = tovrel, reference = reference, bound = bound,
       memory = memory)
}
strings <- "100,000 short JSON strings, `json_read_each`"
objects <- "100,000 small JSON objects, `json_read_each`"
records <- sprintf("%s flat records as one JSON array, `json_read`", format(n, big.mark = ","))
objects_df <- "100,000 small JSON objects, `json_read_each(data_frame = TRUE)`"
cases <- list(
  row(strings, "at least as fast as `fparse`", quote(json_read_each(strings)),
      quote(RcppSimdJson::fparse(strings)), 1),
  row(strings, "R memory within 2x of `fparse`'s", quote(json_read_each(strings)),
      quote(RcppSimdJson::fparse(strings)), 2, memory = TRUE),
  row(objects, "at least as fast as `fparse`", quote(json_read_each(objects)),
      quote(RcppSimdJson::fparse(objects)), 1),
  row(objects, "R memory within 2x of `fparse`'s", quote(json_read_each(objects)),
      quote(RcppSimdJson::fparse(objects)), 2, memory = TRUE),
  row(records, "at least 2x `fparse`", quote(json_read(array)),
      quote(RcppSimdJson::fparse(array)), 2),
  row(records, "at least as fast as the same records as NDJSON", quote(json_read(array)),
      quote(json_read_ndjson(ndjson, data_frame = TRUE)), 1),
  row(records, "the same, one thread each", quote(json_read(array, threads = 1)),
      quote(json_read_ndjson(ndjson, data_frame = TRUE, threads = 1)), 1),
  row(records, "`threads = 2` faster than `threads = 1`", quote(json_read(array, threads = 2)),
      quote(json_read(array, threads = 1)), 1),
  row(objects_df, "`threads = 2` faster than `threads = 1`",
      quote(json_read_each(objects, data_frame = TRUE, threads = 2)),
      quote(json_read_each(objects, data_frame = TRUE, threads = 1)), 1)
)

rows <- list()
for (cs in cases) {
  message("records  ", cs$label, ": ", cs$goal)
  t <- suppressWarnings(time_workload(list(tovrel = cs$tovrel, reference = cs$reference), inputs))
  if (cs$memory) {
    ratio <- t$mem[[1L]] / t$mem[[2L]]
    best <- NA_real_
    met <- ratio <= cs$bound
    shown <- fmt_bytes(t$mem)
  } else {
    ratio <- t$median[[2L]] / t$median[[1L]]
    best <- t$best[[2L]] / t$best[[1L]]
    met <- ratio >= cs$bound
    shown <- fmt_time(t$median)
  }
  rows[[length(rows) + 1L]] <- target_row(cs$label, cs$goal, shown, ratio, best, met, t$runs)
}
table <- do.call(rbind, rows)
print(table, right = FALSE)

write_section("records", c(
  "## JSON columns and arrays of records",
  "",
  machine_lines(c("tovrel", "RcppSimdJson", "bench")),
  "",
  "`json_read_each()` reads the scalars and flat objects of a character vector",
  "straight from the elements' bytes, and `json_read()` reads an array of flat",
  "records with the record scanner of NDJSON; both give what `fparse()` gives",
  "for the same input (a list of values, a data frame), checked before timing.",
  "Each row times tovrel and its reference in interleaved `bench::mark` rounds",
  "in one process (medians, garbage collections included; the ratio of the",
  "best runs beside it). Time ratios are the reference's time over tovrel's;",
  "memory ratios tovrel's R memory over the reference's, as bench counts it",
  "(pages of small vectors are not counted). The records are those of the",
  "main benchmark. The rows of `threads = 2` compare the same call on two",
  "native threads (which scan parts of the array, or blocks of the elements,",
  "while R's thread makes the data frame afterwards) and on one.",
  "",
  md_table(table)
))
