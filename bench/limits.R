# n_max and skip: a peek at the first records of a large NDJSON file, and a
# read of its last lines, against reading all of it. The file holds
# TOVREL_LIMITS_LINES lines (2 million by default), plain and gzip'd; each
# read is timed by bench::mark (median), and the figures go to the
# "limits" section of RESULTS.md.
#
#   Rscript bench/limits.R
#   TOVREL_LIMITS_LINES=2e5 Rscript bench/limits.R   # a smaller file

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers("bench")
suppressPackageStartupMessages(library(tovrel))

n <- as.integer(as.numeric(Sys.getenv("TOVREL_LIMITS_LINES", "2e6")))
dir <- tempfile("tovrel-limits-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
lines <- sprintf('{"id":%d,"user":"u%d","ms":%d.25,"ok":%s}', seq_len(n), seq_len(n) %% 5000L,
                 seq_len(n) %% 997L, ifelse(seq_len(n) %% 3L == 0L, "true", "false"))
plain <- file.path(dir, "log.ndjson")
gz <- file.path(dir, "log.ndjson.gz")
writeLines(lines, plain)
con <- gzfile(gz, "wb")
writeLines(lines, con)
close(con)
rm(lines)

reads <- list(
  "all records, plain file" = quote(json_read_ndjson_file(plain, data_frame = TRUE)),
  "all records, gzip file" = quote(json_read_ndjson_file(gz, data_frame = TRUE)),
  "n_max = 10, plain file" = quote(json_read_ndjson_file(plain, data_frame = TRUE, n_max = 10)),
  "n_max = 10, gzip file" = quote(json_read_ndjson_file(gz, data_frame = TRUE, n_max = 10)),
  "n_max = 10, text connection to the gzip file" =
    quote(json_read_ndjson_file(file(gz), data_frame = TRUE, n_max = 10)),
  "n_max = 10, json_stream_ndjson" = quote(json_stream_ndjson(plain, identity, n_max = 10)),
  "skip all but 10 lines, plain file" = quote(json_read_ndjson_file(plain, data_frame = TRUE, skip = n - 10)),
  "skip all but 10 lines, gzip file" = quote(json_read_ndjson_file(gz, data_frame = TRUE, skip = n - 10))
)
# Full reads take seconds: a few of them are enough.
medians <- vapply(names(reads), function(name) {
  res <- bench::mark(eval(reads[[name]]), iterations = if (startsWith(name, "all")) 3 else 20,
                     check = FALSE, filter_gc = FALSE)
  as.numeric(res$median)
}, 0)
full <- medians[[1L]]
table <- data.frame(read = names(reads), median = fmt_time(medians),
                    `share of the full plain read` = sprintf("%.4f", medians / full),
                    check.names = FALSE)
lines <- c(
  "## A peek with n_max, and lines passed over with skip", "",
  machine_lines("tovrel"), "",
  sprintf("An NDJSON file of %s lines (%s plain, %s gzip'd), read as a data frame.",
          format(n, big.mark = ","), fmt_bytes(file.size(plain)), fmt_bytes(file.size(gz))), "",
  md_table(table)
)
writeLines(lines)
write_section("limits", lines)
