# The performance targets, each measured side by side with its reference in
# one process: NDJSON records against the same records as one array and
# against data.table::fread of them as CSV, streaming against the whole
# read, many small files against RcppSimdJson::fload, and the sample
# documents read and validated against RcppSimdJson. Writes the "targets"
# section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone:
#   R_LIBS=.lib Rscript bench/targets.R
#   TOVREL_BENCH_RECORDS="1e5" R_LIBS=.lib Rscript bench/targets.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("jsonlite", "RcppSimdJson", "bench", "data.table"))
suppressPackageStartupMessages(library(tovrel))

data <- data_dir()
inputs <- new.env()
for (doc in c("twitter", "citm_catalog", "canada")) {
  bytes <- read_bytes(file.path(data, paste0(doc, ".json")))
  assign(paste0(doc, "_raw"), bytes, inputs)
  assign(paste0(doc, "_text"), as_text(bytes), inputs)
}
dir <- tempfile("tovrel-bench-targets-")
dir.create(dir)
inputs$cldr <- cldr_files(dir)
inputs$tweets <- tweet_files(dir, data)
inputs$noop <- function(chunk) NULL

# Small documents, from twitter.json: a flat record, a user and a status.
local({
  statuses <- jsonlite::fromJSON(file.path(data, "twitter.json"), simplifyVector = FALSE)$statuses
  as_json <- function(x) as.character(jsonlite::toJSON(x, auto_unbox = TRUE, null = "null", digits = NA))
  user <- statuses[[1L]]$user
  inputs$small_record <- as_json(user[c("id", "name", "screen_name", "followers_count", "verified",
                                        "lang", "created_at")])
  inputs$small_user <- as_json(user)
  inputs$small_status <- as_json(statuses[[3L]])
  inputs$one <- "1"
})
many_dir <- file.path(dir, "many")
dir.create(many_dir)
inputs$tweet_arrays <- tweet_array_files(many_dir, data, 2000L, 5e3, 1e4)
inputs$twitter_copies <- file_copies(many_dir, file.path(data, "twitter.json"), 200L)
inputs$logs <- wide_log_lines(bench_n())
inputs$log_file <- file.path(dir, "logs.json")
inputs$log_ndjson <- file.path(dir, "logs.ndjson")
inputs$log_csv <- file.path(dir, "logs.csv")

record_cases <- function(n) {
  paths <- records4_files(n)
  for (what in names(paths)) assign(sprintf("%s_%g", what, n), paths[[what]], inputs)
  nd <- as.name(sprintf("ndjson_%g", n))
  # On one thread, as the CSV and the stream are read: bench/threads.R
  # measures the threads.
  ndjson <- bquote(json_read_ndjson_file(.(nd), data_frame = TRUE, threads = 1L, progress = FALSE))
  size <- sprintf("%s records (%.0f MB of NDJSON)", format(n, big.mark = ",", scientific = FALSE),
                  file.size(paths$ndjson) / 1e6)
  list(
    target(paste(size, "-> data frame"), "at most 1.3x one JSON array", ndjson,
           bquote(json_read_file(.(as.name(sprintf("array_%g", n))), threads = 1L)), 1.3, FALSE),
    target(paste(size, "-> data frame"), "at most 1.5x `fread` (1 thread)", ndjson,
           bquote(data.table::fread(.(as.name(sprintf("csv_%g", n))), nThread = 1L)), 1.5, FALSE),
    target(paste(size, "streamed, a handler that does nothing"), "at most 1.3x the whole read",
           bquote(json_stream_ndjson(.(nd), noop, progress = FALSE)), ndjson, 1.3, FALSE)
  )
}

doc_cases <- function(doc, bound, form) {
  x <- as.name(sprintf("%s_%s", doc, form))
  name <- sprintf("%s.json, %s", doc, form)
  cases <- list(
    target(name, sprintf("at least %gx `fparse`", bound), bquote(json_read(.(x))),
           bquote(RcppSimdJson::fparse(.(x))), bound, TRUE)
  )
  if (doc == "canada") {
    cases <- c(cases, list(target(paste(name, "`matrix = TRUE`"), "at least 1x `fparse`",
                                  bquote(json_read(.(x), matrix = TRUE)),
                                  bquote(RcppSimdJson::fparse(.(x))), 1, TRUE)))
  }
  c(cases, list(target(paste("validate", name), "at least 1x `is_valid_json`",
                       bquote(json_validate(.(x))),
                       bquote(RcppSimdJson::is_valid_json(.(x))), 1, TRUE)))
}

mb <- function(paths) sprintf("%.1f MB", sum(file.size(paths)) / 1e6)
small_case <- function(name, what) {
  x <- as.name(name)
  target(sprintf("%s (%s), `json_read` per call", what, fmt_bytes(nchar(inputs[[name]], "bytes"))),
         "at least 1x `fparse`", bquote(json_read(.(x))), bquote(RcppSimdJson::fparse(.(x))),
         1, TRUE)
}
# Many files against fload(), and at the default threads against one.
files_cases <- function(name, what) {
  x <- as.name(name)
  list(
    target(sprintf("%s (%s), `json_read_files`", what, mb(inputs[[name]])), "at least 1.3x `fload`",
           bquote(json_read_files(.(x))), bquote(RcppSimdJson::fload(.(x))), 1.3, TRUE),
    target("the same, default threads against `threads = 1`", "no slower than 1 thread",
           bquote(json_read_files(.(x))), bquote(json_read_files(.(x), threads = 1L)), 1, TRUE)
  )
}
rows <- format(bench_n(), big.mark = ",", scientific = FALSE)
# Reading small documents and many files, sharing repeated values, writing
# files.
issue_cases <- c(list(
  small_case("one", "the document `1`"),
  small_case("small_record", "a flat record"),
  small_case("small_user", "a user object"),
  small_case("small_status", "a status"),
  target("citm_catalog.json, raw", "at least 1.1x `fparse`", quote(json_read(citm_catalog_raw)),
         quote(RcppSimdJson::fparse(citm_catalog_raw)), 1.1, TRUE)),
  files_cases("tweet_arrays", "2,000 files of 5-10 KB"),
  files_cases("twitter_copies", "200 files of 632 KB"),
  list(
    target(sprintf("%s log lines of 12 fields, `json_write_file`", rows),
           "no slower than `json_write`", quote(json_write_file(logs, log_file)),
           quote(json_write(logs)), 1, FALSE),
    target(sprintf("%s log lines of 12 fields, `json_write_ndjson_file`", rows),
           "at most 1.5x `fwrite` (1 thread)",
           quote(json_write_ndjson_file(logs, log_ndjson, progress = FALSE)),
           quote(data.table::fwrite(logs, log_csv, nThread = 1L)), 1.5, FALSE),
    target("the same, 4 threads", "at most 1.5x `fwrite` (4 threads)",
           quote(json_write_ndjson_file(logs, log_ndjson, progress = FALSE)),
           quote(data.table::fwrite(logs, log_csv, nThread = 4L)), 1.5, FALSE)
  )
)
only <- Sys.getenv("TOVREL_BENCH_ONLY")
cases <- c(
  unlist(lapply(as.numeric(strsplit(Sys.getenv("TOVREL_BENCH_RECORDS", "1e5 1e6"), " +")[[1L]]),
                record_cases), recursive = FALSE),
  list(
    target(sprintf("300 tweet files (%s), `json_read_files`", mb(inputs$tweets)),
           "at least 1.2x `fload`", quote(json_read_files(bind = FALSE, tweets)),
           quote(RcppSimdJson::fload(tweets)), 1.2, TRUE),
    target("the same, `lapply(files, json_read_file)`", "at least 1.2x `fload`",
           quote(lapply(tweets, json_read_file)), quote(RcppSimdJson::fload(tweets)), 1.2, TRUE),
    target(sprintf("766 CLDR-like files (%s), `json_read_files`", mb(inputs$cldr)),
           "at least 1.2x `fload`", quote(json_read_files(bind = FALSE, cldr)),
           quote(RcppSimdJson::fload(cldr)), 1.2, TRUE),
    target("the same, `lapply(files, json_read_file)`", "at least 1.2x `fload`",
           quote(lapply(cldr, json_read_file)), quote(RcppSimdJson::fload(cldr)), 1.2, TRUE)
  ),
  unlist(lapply(c("raw", "text"), function(form) {
    c(doc_cases("twitter", 1.5, form), doc_cases("citm_catalog", 1.5, form),
      doc_cases("canada", 0.8, form))
  }), recursive = FALSE),
  issue_cases
)
# TOVREL_BENCH_ONLY (a pattern) measures only the targets whose workload
# matches, and prints them without writing RESULTS.md.
if (nzchar(only)) cases <- Filter(function(cs) grepl(only, cs$label), cases)

started <- Sys.time()
table <- target_table(cases, inputs, "targets")
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
unlink(c(dir, unlist(mget(grep("^(ndjson|array|csv)_", ls(inputs), value = TRUE), inputs))),
       recursive = TRUE)
print(table, right = FALSE)

if (!nzchar(only)) write_section("targets", c(
  "## Performance targets, each beside its reference",
  "",
  machine_lines(c("tovrel", "RcppSimdJson", "data.table", "bench")),
  sprintf("- The measurements took %.1f minutes", minutes),
  "",
  "Each row times tovrel and its reference in interleaved `bench::mark`",
  "rounds in one process (medians, garbage collections included; the ratio",
  "of the best runs beside it). Ratios read as the target does: for \"at",
  "most\", tovrel's time over the reference's; for \"at least\", the",
  "reference's time over tovrel's. The records are 4 columns (an integer",
  "id, a double, a name among 10,000, a boolean), written by tovrel as",
  "NDJSON and as one array and by `data.table::fwrite` as CSV. Streaming",
  "reads 10,000-line chunks. Documents are read as a raw vector and as a",
  "UTF-8 string. The last column is the machine's load average when the",
  "row was measured, shared by both sides of its ratio. The \"no slower",
  "than\" rows time tovrel against itself: `json_read_files()` at its",
  "default threads against one thread, `json_write_file()` against",
  "`json_write()` of the same data frame to a string.",
  "",
  md_table(table)
))
