# NDJSON records read the fast way with one line that the scanner leaves
# to yyjson (a nested last line) against the same file without it; every
# tenth line nested, from text and from a file, at n and 2n lines (the time
# should double, not grow fourfold); bad lines skipped in a stream against
# good ones; and nested data frames against list columns on records whose
# nested objects have varying keys and emoji in their strings. Writes the
# "reliability" section of bench/RESULTS.md.
#
# Run from the repository root with tovrel installed in .lib (`make bench`
# does), or alone:
#   R_LIBS=.lib Rscript bench/reliability.R

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers("bench")
suppressPackageStartupMessages(library(tovrel))

n <- bench_n()
dir <- tempfile()
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
set.seed(1)
flat <- sprintf('{"id":%d,"name":"user_%d","score":%.3f,"ok":%s,"tag":"t%d"}', seq_len(n),
                sample(1e4, n, TRUE), runif(n), sample(c("true", "false"), n, TRUE),
                sample(50, n, TRUE))
clean <- file.path(dir, "clean.ndjson")
nested_last <- file.path(dir, "nested_last.ndjson")
writeLines(flat, clean)
writeLines(c(flat[-n], '{"id":1,"name":"x","score":1,"ok":true,"tag":"a","meta":{"k":[1,2]}}'),
           nested_last)

# Every tenth line nested, as text and as a file, at n and 2n lines; as many
# bad lines as flat ones.
mixed_lines <- function(k) {
  lines <- rep_len(flat, k)
  tenth <- seq(10, k, by = 10)
  lines[tenth] <- sprintf('{"id":%d,"name":"x","score":1,"ok":true,"tag":"a","meta":{"k":[1,2]}}', tenth)
  lines
}
mixed_text <- paste(mixed_lines(n), collapse = "\n")
mixed_text2 <- paste(mixed_lines(2 * n), collapse = "\n")
mixed <- file.path(dir, "mixed.ndjson")
writeLines(mixed_lines(n), mixed)
bad <- file.path(dir, "bad.ndjson")
writeLines(rep('{"id":1,"name":', n), bad)

emoji <- c("\U0001F600", "\U0001F680", "\u00e9t\u00e9", "\U0001F44D\U0001F3FD")
keys <- c(letters, paste0("k", 1:14))
inner <- vapply(seq_len(n), function(i) {
  k <- sample(keys, sample(1:3, 1))
  paste(sprintf('"%s":"%s %d"', k, sample(emoji, length(k), TRUE), i), collapse = ",")
}, "")
sparse <- file.path(dir, "sparse.ndjson")
writeLines(enc2utf8(sprintf('{"id":%d,"user":{"name":"u%d %s","meta":{%s}},"n":%d}', seq_len(n),
                            seq_len(n) %% 1000, sample(emoji, n, TRUE), inner, seq_len(n) %% 7)),
           sparse, useBytes = TRUE)

read <- function(path, ...) json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE, ...)
rows <- list()
add_row <- function(label, expr, size = NA) {
  message("reliability  ", label)
  m <- bench::mark(exprs = list(expr), iterations = 3, check = FALSE, filter_gc = FALSE)
  rows[[length(rows) + 1L]] <<- data.frame(
    Workload = label, Median = fmt_time(as.numeric(m$median)),
    "Allocated (bench)" = fmt_bytes(as.numeric(m$mem_alloc)),
    "Result (object.size)" = fmt_bytes(size), check.names = FALSE)
}
lines_label <- format(n, big.mark = ",", scientific = FALSE)
add_row(sprintf("%s flat lines", lines_label), quote(read(clean)))
add_row(sprintf("%s lines, the last nested", lines_label), quote(read(nested_last)))
lines2_label <- format(2 * n, big.mark = ",", scientific = FALSE)
add_row(sprintf("%s lines, every tenth nested, from text", lines_label),
        quote(json_read_ndjson(mixed_text, data_frame = TRUE)))
add_row(sprintf("%s lines, every tenth nested, from text", lines2_label),
        quote(json_read_ndjson(mixed_text2, data_frame = TRUE)))
add_row(sprintf("%s lines, every tenth nested, from a file", lines_label), quote(read(mixed)))
stream <- function(path, ...) json_stream_ndjson(path, function(d) NULL, progress = FALSE, ...)
add_row(sprintf("%s flat lines, streamed", lines_label), quote(stream(clean)))
add_row(sprintf("%s bad lines, streamed, `on_error = \"skip\"`", lines_label),
        quote(suppressWarnings(stream(bad, on_error = "skip"))))
for (nested in c("data.frame", "list")) {
  size <- as.numeric(object.size(read(sparse, nested = nested)))
  add_row(sprintf("%s records, varying nested keys, `nested = \"%s\"`", lines_label, nested),
          bquote(read(sparse, nested = .(nested))), size)
}
table <- do.call(rbind, rows)
print(table, right = FALSE)

write_section("reliability", c(
  "## A line left to yyjson, and nested data frames",
  "",
  machine_lines(c("tovrel", "bench")),
  "",
  "A line that the NDJSON scanner does not take (here a nested last line) is",
  "read by yyjson into the chunk's columns: the rest stays on the fast way.",
  "With every tenth line nested, twice the lines should take twice the time.",
  "A bad line skipped should cost a few times a good one, and the stream's",
  "memory should not grow with them (the places of the first 1,000 are kept).",
  "Nested objects whose keys vary make sparse data frames, whose cells are",
  "kept by column. `bench::mark` counts R vectors, but not the pages of small",
  "vectors that list columns are made of: the size of each result is beside it.",
  "",
  md_table(table)
))
