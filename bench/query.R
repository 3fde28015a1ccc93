# Two fields by `query` against the whole read, on 2e5 NDJSON lines of two
# kinds (TOVREL_BENCH_QUERY="2e5"): log lines of 12 fields (query "/user",
# "/ms") and the 4-field records of the targets (query "/id", "/name"). A
# query of top-level keys takes the NDJSON scanner, which converts only the
# queried keys; the general query path (one document per line) is shown
# beside it. Writes the section "log query" of bench/RESULTS.md.
#
#   Rscript bench/query.R
local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
suppressPackageStartupMessages({
  library(tovrel)
  library(bench)
})

query_bench <- function(label, nd, query) {
  read <- function(...) json_read_ndjson_file(nd, data_frame = TRUE, progress = FALSE, ...)
  general <- function() {
    old <- options(tovrel.general_path = TRUE)
    on.exit(options(old))
    read(query = query)
  }
  stopifnot(identical(read(query = query), general()),
            identical(read(query = query), read()[sub("^/", "", query)]))
  res <- bench::mark(whole = read(), query = read(query = query), general = general(),
                     check = FALSE, min_iterations = 5, max_iterations = 15,
                     filter_gc = FALSE, memory = FALSE)
  med <- setNames(as.numeric(res$median), c("whole", "query", "general"))
  cat(sprintf("%s: %s\n", label, paste(sprintf("%s %.1f ms", names(med), med * 1e3),
                                       collapse = ", ")))
  data.frame(
    lines = label,
    read = c("whole lines -> data frame", sprintf("`query = c(%s)`", paste0('"', query, '"', collapse = ", ")),
             "the same query, general path (a document per line)"),
    median = fmt_time(med),
    `whole / read` = sprintf("%.2fx", med[["whole"]] / med),
    check.names = FALSE
  )
}

n <- as.numeric(Sys.getenv("TOVREL_BENCH_QUERY", "2e5"))
log <- tempfile(fileext = ".ndjson")
json_write_ndjson_file(wide_log_lines(n), log, auto_unbox = TRUE, progress = FALSE)
rec <- records4_files(n)
table <- rbind(
  query_bench(sprintf("log, 12 fields (%.1f MB)", file.size(log) / 1e6), log, c("/user", "/ms")),
  query_bench(sprintf("records, 4 fields (%.1f MB)", file.size(rec$ndjson) / 1e6), rec$ndjson,
              c("/id", "/name"))
)
unlink(c(log, unlist(rec)))
write_section("log query", c(
  "## Two fields of a wide log by query", "",
  sprintf("`Rscript bench/query.R` (%s, %d cores, load average %.1f): %s NDJSON lines",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), parallel::detectCores(),
          as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
          format(n, big.mark = ",", scientific = FALSE)),
  "read whole into a data frame against two fields by `query` with `data_frame = TRUE`.",
  "A query of top-level keys takes the NDJSON scanner, which keeps the queried keys",
  "and checks the others as JSON without converting them; the general path parses",
  "every line into a document. Medians of `bench::mark`, garbage collections included.", "",
  md_table(table)
))
