# Reading speed: tovrel::json_read against jsonlite::fromJSON (and
# RcppSimdJson::fparse when installed) on the three classic JSON files and on
# an array of records read into a data frame.
#
#   Rscript bench/read.R                 # data from $TOVREL_DATA or shared/data
#   TOVREL_BENCH_ROWS=1e6 Rscript bench/read.R
#
# Prints the median time of each reader and its ratio to tovrel.
local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
suppressPackageStartupMessages({
  library(tovrel)
  library(bench)
})
has_simdjson <- requireNamespace("RcppSimdJson", quietly = TRUE)

records_json <- function(n) {
  set.seed(1)
  df <- data.frame(
    id = seq_len(n),
    name = sprintf("station-%06d", seq_len(n)),
    value = round(runif(n, -50, 50), 3),
    ok = runif(n) > 0.5,
    kind = sample(c("alpha", "beta", "gamma"), n, TRUE),
    stringsAsFactors = FALSE
  )
  paste(jsonlite::toJSON(df, dataframe = "rows", digits = NA))
}

compare <- function(label, text) {
  raw <- charToRaw(text)
  exprs <- list(
    tovrel = quote(json_read(raw)),
    jsonlite = quote(jsonlite::fromJSON(text, simplifyVector = TRUE))
  )
  if (has_simdjson) exprs$RcppSimdJson <- quote(RcppSimdJson::fparse(raw))
  res <- bench::mark(exprs = exprs, check = FALSE, min_iterations = 5,
                     max_iterations = 50, time_unit = "ms", filter_gc = FALSE)
  med <- as.numeric(res$median)
  names(med) <- names(exprs)
  cat(sprintf("%-22s %s\n", label, paste(sprintf(
    "%s %9.2f ms (x%6.2f)", names(med), med, med / med[["tovrel"]]
  ), collapse = "  ")))
  invisible(med)
}

data <- data_dir()
cat("tovrel", format(packageVersion("tovrel")), "- median time; (xN) = time / tovrel's\n")
for (f in c("twitter.json", "citm_catalog.json", "canada.json")) {
  text <- readChar(file.path(data, f), file.size(file.path(data, f)), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  compare(f, text)
}
rows <- as.numeric(Sys.getenv("TOVREL_BENCH_ROWS", "1e5"))
compare(sprintf("%g records", rows), records_json(rows))
