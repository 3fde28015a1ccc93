# Files and queries: many small files with json_read_files() against
# RcppSimdJson::fload(), one small file, JSON Pointer queries against a
# full read, and the sample documents read and validated (what the parse
# arena is for). Writes its table to the "files" section of
# bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib:
#   R_LIBS=.lib Rscript bench/files.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("jsonlite", "RcppSimdJson", "bench"))
suppressPackageStartupMessages(library(tovrel))

data <- data_dir()
inputs <- new.env()
for (doc in c("twitter", "citm_catalog", "canada")) {
  assign(paste0(doc, "_raw"), read_bytes(file.path(data, paste0(doc, ".json"))), inputs)
}

# ---- files -------------------------------------------------------------------

dir <- tempfile("tovrel-bench-files-")
dir.create(dir)

# About 2 KB: 32 records.
small_file <- function() {
  path <- file.path(dir, "small.json")
  k <- 1:32
  writeLines(jsonlite::toJSON(data.frame(id = k, name = sprintf("user %d", k),
                                         score = round(k * 1.37, 2), ok = k %% 2 == 0)), path)
  path
}

inputs$cldr <- cldr_files(dir)
inputs$tweets <- tweet_files(dir, data)
inputs$small <- small_file()
inputs$pointers <- c("/statuses/0/id", "/statuses/0/user/screen_name", "/statuses/50/text",
                     "/statuses/99/retweet_count", "/search_metadata/count")

# Both readers should give the same values.
same <- identical(unname(json_read_files(bind = FALSE, inputs$tweets, simplify = "none")),
                  lapply(inputs$tweets, function(p) {
                    json_read(rawToChar(read_bytes(p)), simplify = "none")
                  }))
if (!same) warning("json_read_files and json_read differ on the tweet files", call. = FALSE)

mb <- function(paths) sprintf("%.1f MB", sum(file.size(paths)) / 1e6)
cases <- list(
  list(sprintf("one file of %s", fmt_bytes(file.size(inputs$small))),
       quote(json_read_file(small)), quote(RcppSimdJson::fload(small))),
  list(sprintf("766 CLDR-like files (%s), json_read_files", mb(inputs$cldr)),
       quote(json_read_files(bind = FALSE, cldr)), quote(RcppSimdJson::fload(cldr))),
  list("the same, lapply(files, json_read_file)",
       quote(lapply(cldr, json_read_file)), quote(RcppSimdJson::fload(cldr))),
  list("the same, json_read_files(bind = FALSE, workers = 2)",
       quote(json_read_files(bind = FALSE, cldr, workers = 2)), quote(RcppSimdJson::fload(cldr))),
  list(sprintf("300 tweet files (%s), json_read_files", mb(inputs$tweets)),
       quote(json_read_files(bind = FALSE, tweets)), quote(RcppSimdJson::fload(tweets))),
  list("the same, lapply(files, json_read_file)",
       quote(lapply(tweets, json_read_file)), quote(RcppSimdJson::fload(tweets))),
  list("twitter.json, whole (raw)",
       quote(json_read(twitter_raw)), quote(RcppSimdJson::fparse(twitter_raw))),
  list("twitter.json, query of one pointer",
       quote(json_read(twitter_raw, query = "/statuses/0/user/screen_name")),
       quote(RcppSimdJson::fparse(twitter_raw, query = "/statuses/0/user/screen_name"))),
  list("twitter.json, query of five pointers",
       quote(json_read(twitter_raw, query = pointers)),
       quote(RcppSimdJson::fparse(twitter_raw, query = pointers))),
  list("citm_catalog.json, whole (raw)",
       quote(json_read(citm_catalog_raw)), quote(RcppSimdJson::fparse(citm_catalog_raw))),
  list("canada.json, whole (raw)",
       quote(json_read(canada_raw)), quote(RcppSimdJson::fparse(canada_raw))),
  list("validate twitter.json (raw)",
       quote(json_validate(twitter_raw)), quote(RcppSimdJson::is_valid_json(twitter_raw))),
  list("validate citm_catalog.json (raw)",
       quote(json_validate(citm_catalog_raw)), quote(RcppSimdJson::is_valid_json(citm_catalog_raw))),
  list("validate canada.json (raw)",
       quote(json_validate(canada_raw)), quote(RcppSimdJson::is_valid_json(canada_raw)))
)
only <- Sys.getenv("TOVREL_BENCH_ONLY")
if (nzchar(only)) cases <- cases[grepl(only, vapply(cases, `[[`, "", 1L))]

started <- Sys.time()
rows <- list()
for (cs in cases) {
  message("files    ", cs[[1L]])
  t <- time_workload(list(tovrel = cs[[2L]], RcppSimdJson = cs[[3L]]), inputs)
  rows[[length(rows) + 1L]] <- data.frame(
    Workload = cs[[1L]],
    tovrel = fmt_time(t$median[[1L]]), RcppSimdJson = fmt_time(t$median[[2L]]),
    "RcppSimdJson ÷ tovrel" = fmt_ratio(t$median[[2L]] / t$median[[1L]]),
    "best: tovrel / RcppSimdJson" = paste(fmt_time(t$best[[1L]]), fmt_time(t$best[[2L]]), sep = " / "),
    runs = paste(t$runs, collapse = "/"),
    check.names = FALSE
  )
}
table <- do.call(rbind, rows)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
unlink(dir, recursive = TRUE)
print(table, right = FALSE)

report <- c(
  "## Files and queries: json_read_files, json_read_file and query against RcppSimdJson",
  "",
  machine_lines(c("tovrel", "RcppSimdJson", "bench")),
  sprintf("- The measurements took %.1f minutes", minutes),
  "",
  "Medians (and the best run) of `bench::mark` runs, timed as in the tables",
  "above, garbage collections included. The RcppSimdJson column is",
  "`fload(files)` for files, `fparse(raw, query = )` for queries, `fparse()`",
  "for whole documents and `is_valid_json()` for validation. The query rows",
  "convert only the selected values; the rest of the document is parsed, not",
  "converted. `workers = 2` forks two processes on a machine with 2 cores",
  "shared with other work, and sends the values back serialized.",
  "",
  md_table(table)
)
if (!nzchar(only)) write_section("files", report)
