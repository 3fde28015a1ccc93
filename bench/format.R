# json_format() against jsonlite::prettify() and jsonlite::minify() on the
# sample documents: indenting by 2 and by 4 spaces, and minifying, from text
# and from raw bytes. Writes its table to the "format" section of
# bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib:
#   R_LIBS=.lib Rscript bench/format.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("jsonlite", "bench"))
suppressPackageStartupMessages(library(tovrel))

data <- data_dir()
inputs <- new.env()
docs <- c("twitter", "citm_catalog", "canada")
for (doc in docs) {
  bytes <- read_bytes(file.path(data, paste0(doc, ".json")))
  assign(paste0(doc, "_raw"), bytes, inputs)
  assign(paste0(doc, "_text"), as_text(bytes), inputs)
}

# One workload per document and layout; jsonlite reads text only, so its
# figure for raw input includes rawToChar().
doc_cases <- function(doc) {
  text <- as.name(paste0(doc, "_text"))
  raw <- as.name(paste0(doc, "_raw"))
  label <- function(what) sprintf("%s.json, %s", doc, what)
  list(
    list(label("indent 2, text"),
         bquote(json_format(.(text))), bquote(jsonlite::prettify(.(text), indent = 2))),
    list(label("indent 4, text"),
         bquote(json_format(.(text), indent = 4)), bquote(jsonlite::prettify(.(text), indent = 4))),
    list(label("indent 3, text"),
         bquote(json_format(.(text), indent = 3)), bquote(jsonlite::prettify(.(text), indent = 3))),
    list(label("minify, text"),
         bquote(json_format(.(text), pretty = FALSE)), bquote(jsonlite::minify(.(text)))),
    list(label("indent 2, raw"),
         bquote(json_format(.(raw))), bquote(jsonlite::prettify(rawToChar(.(raw)), indent = 2))),
    list(label("minify, raw"),
         bquote(json_format(.(raw), pretty = FALSE)), bquote(jsonlite::minify(rawToChar(.(raw)))))
  )
}
cases <- unlist(lapply(docs, doc_cases), recursive = FALSE)

# Both packages should give the same document back (their layouts differ in
# details such as the space after a colon).
for (doc in docs) {
  text <- get(paste0(doc, "_text"), inputs)
  same <- identical(json_read(json_format(text), simplify = "none"),
                    json_read(as.character(jsonlite::prettify(text)), simplify = "none"))
  if (!same) warning(doc, ": json_format and jsonlite::prettify give different documents", call. = FALSE)
}

started <- Sys.time()
rows <- list()
for (cs in cases) {
  message("format   ", cs[[1L]])
  t <- time_workload(list(tovrel = cs[[2L]], jsonlite = cs[[3L]]), inputs)
  rows[[length(rows) + 1L]] <- data.frame(
    Workload = cs[[1L]],
    tovrel = fmt_time(t$median[[1L]]), jsonlite = fmt_time(t$median[[2L]]),
    "jsonlite ÷ tovrel" = fmt_ratio(t$median[[2L]] / t$median[[1L]]),
    "R memory: tovrel / jsonlite" = paste(fmt_bytes(t$mem[[1L]]), fmt_bytes(t$mem[[2L]]), sep = " / "),
    runs = paste(t$runs, collapse = "/"),
    check.names = FALSE
  )
}
table <- do.call(rbind, rows)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

report <- c(
  "## Reformatting: json_format against jsonlite::prettify and minify",
  "",
  machine_lines(c("tovrel", "jsonlite", "bench")),
  sprintf("- The measurements took %.1f minutes", minutes),
  "",
  "Medians of `bench::mark` runs, timed as in the tables above. `json_format()`",
  "keeps the text of every number, the order of keys and duplicate keys, as",
  "`jsonlite` does; it indents by 2 or 4 spaces in yyjson's writer and by other",
  "widths in one more pass over its two-space text. Raw inputs are the same bytes",
  "as a raw vector (jsonlite's figure includes `rawToChar()`).",
  "",
  md_table(table)
)
write_section("format", report)
message("wrote ", file.path(bench_dir(), "RESULTS.md"))
