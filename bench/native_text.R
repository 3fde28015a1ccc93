# Text in the native encoding of a UTF-8 locale, as readChar() and
# readLines() give it (not marked UTF-8), against the same text marked
# UTF-8: json_read and json_validate of twitter.json, json_write of 100,000
# tweet texts, and that write against jsonlite::toJSON. Each row times both
# calls in interleaved `bench::mark` rounds in one process. Writes the
# "native text" section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone, in a UTF-8 locale:
#   R_LIBS=.lib Rscript bench/native_text.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers(c("jsonlite", "bench"))
suppressPackageStartupMessages(library(tovrel))
if (!isTRUE(l10n_info()[["UTF-8"]])) stop("bench/native_text.R needs a UTF-8 locale")

# The same strings unmarked (native) and marked UTF-8.
both_ways <- function(x) {
  native <- x
  Encoding(native) <- "unknown"
  utf8 <- x
  Encoding(utf8) <- "UTF-8"
  stopifnot(any(Encoding(native) == "unknown"), all(Encoding(utf8) %in% c("UTF-8", "unknown")))
  list(native = native, utf8 = utf8)
}

inputs <- new.env()
path <- file.path(data_dir(), "twitter.json")
twitter <- both_ways(readChar(path, file.size(path), useBytes = TRUE))
inputs$twitter_native <- twitter$native
inputs$twitter_utf8 <- twitter$utf8
# Tweet texts, each made distinct by its number, as a column of them would be.
texts <- suppressWarnings(json_read(twitter$utf8))$statuses$text
tweets <- both_ways(paste(rep_len(texts, 1e5), seq_len(1e5)))
inputs$tweets_native <- tweets$native
inputs$tweets_utf8 <- tweets$utf8

row <- function(label, goal, tovrel, reference, bound, faster) {
  list(label = label, goal = goal, tovrel = tovrel, reference = reference,
       bound = bound, faster = faster)
}
doc <- "twitter.json, not marked"
cases <- list(
  row(doc, "`json_read` within 1.15x of the text marked UTF-8",
      quote(json_read(twitter_native)), quote(json_read(twitter_utf8)), 1.15, FALSE),
  row(doc, "`json_validate` within 1.15x of the text marked UTF-8",
      quote(json_validate(twitter_native)), quote(json_validate(twitter_utf8)), 1.15, FALSE),
  row("100,000 tweet texts, not marked", "`json_write` within 1.15x of the texts marked UTF-8",
      quote(json_write(tweets_native)), quote(json_write(tweets_utf8)), 1.15, FALSE),
  row("100,000 tweet texts, not marked", "`json_write` at least 2x `jsonlite::toJSON`",
      quote(json_write(tweets_native)), quote(jsonlite::toJSON(tweets_native)), 2, TRUE)
)

table <- target_table(cases, inputs, "native text")
print(table, right = FALSE)

write_section("native text", c(
  "## Text not marked UTF-8, beside the same text marked",
  "",
  machine_lines(c("tovrel", "jsonlite", "bench")),
  sprintf("- Locale: %s", Sys.getlocale("LC_CTYPE")),
  "",
  "In a UTF-8 locale, `readChar()` and `readLines()` give text in the native",
  "encoding, not marked UTF-8; tovrel checks that it is well-formed UTF-8",
  "instead of converting it. Each row times tovrel and its reference in",
  "interleaved `bench::mark` rounds in one process (medians, garbage",
  "collections included; the ratio of the best runs beside it). Ratios read",
  "as the target does: for \"within\", tovrel's time over the reference's;",
  "for \"at least\", the reference's time over tovrel's. The tweet texts are",
  "those of twitter.json, repeated to 100,000 and numbered.",
  "",
  md_table(table)
))
