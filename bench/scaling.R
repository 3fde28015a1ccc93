# How tovrel's time grows with the size of its input: each workload at
# 1e4, 1e5 and 1e6 units, and the input shapes that could make a careless
# reader or writer quadratic (many distinct keys, deep nesting, long
# strings, many tiny NDJSON lines). Linear growth multiplies the time by
# about 10 at each step; quadratic growth by about 100. Writes its table to
# bench/RESULTS.md.
#
# Run with `make bench` or `make bench-scaling`.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers("bench")
suppressPackageStartupMessages(library(tovrel))

sizes <- as.integer(bench_n() / c(100, 10, 1))

# ---- inputs by shape ---------------------------------------------------------

# An object with `n` distinct keys: {"k1":1,"k2":2,...}.
wide_object <- function(n) paste0("{", paste0('"k', seq_len(n), '":', seq_len(n), collapse = ","), "}")

# Ten records that share n / 10 distinct keys: a data frame of 10 rows and
# n / 10 columns, where a linear search for each key would be quadratic.
wide_records <- function(n) {
  record <- wide_object(max(1L, n %/% 10L))
  paste0("[", paste(rep(record, 10L), collapse = ","), "]")
}

# n / 1000 chains of arrays nested to the depth limit (the root array is
# level 1, each chain 999 more).
deep_json <- function(n) {
  chain <- paste0(strrep("[", 999L), "1", strrep("]", 999L))
  paste0("[", paste(rep(chain, max(1L, n %/% 1000L)), collapse = ","), "]")
}

# The same shape as R lists: 998 nested lists around a number, which the
# writer puts at level 1000.
deep_list <- function(n) {
  chain <- Reduce(function(inner, i) list(inner), seq_len(998L), 1)
  rep(list(chain), max(1L, n %/% 1000L))
}

# One string of about n x 100 bytes, with escapes and multi-byte characters.
long_piece <- "lorem ipsum dolor sit amet, \"quoted\" text\twith a tab\nand a new line: é ü 中文 ✓ "
long_string <- function(n) {
  s <- strrep(long_piece, max(1L, as.integer(n * 100 / nchar(long_piece, "bytes"))))
  Encoding(s) <- "UTF-8"
  s
}
long_json <- function(n) {
  s <- long_string(n)
  s <- gsub("\\", "\\\\", s, fixed = TRUE)
  s <- gsub("\"", "\\\"", s, fixed = TRUE)
  s <- gsub("\t", "\\t", s, fixed = TRUE)
  s <- gsub("\n", "\\n", s, fixed = TRUE)
  paste0("\"", s, "\"")
}

tiny_lines <- function(n) charToRaw(paste0(sprintf('{"a":%d}', seq_len(n)), "\n", collapse = ""))

# Each workload: a name, what a unit is, the inputs it needs for n units
# (a function of n returning a list) and the expression to time.
workload <- function(name, unit, make, expr) list(name = name, unit = unit, make = make, expr = expr)

workloads <- list(
  workload("read records to a data frame", "record",
           function(n) list(x = records_json(records_lines(n))), quote(json_read(x))),
  workload("read records to lists (simplify = \"none\")", "record",
           function(n) list(x = charToRaw(records_json(records_lines(n)))),
           quote(json_read(x, simplify = "none"))),
  workload("validate records", "record",
           function(n) list(x = charToRaw(records_json(records_lines(n)))), quote(json_validate(x))),
  workload("write a data frame", "row",
           function(n) list(x = write_frame(n)), quote(json_write(x))),
  workload("write a list of named lists", "record",
           function(n) list(x = write_records(n)), quote(json_write(x, auto_unbox = TRUE))),
  workload("read NDJSON records to a data frame", "line",
           function(n) list(x = charToRaw(paste0(records_lines(n), "\n", collapse = ""))),
           quote(json_read_ndjson(x, data_frame = TRUE))),
  workload("write a data frame as NDJSON", "row",
           function(n) list(x = write_frame(n)), quote(json_write_ndjson_raw(x))),
  workload("read an object of n distinct keys", "key",
           function(n) list(x = wide_object(n)), quote(json_read(x))),
  workload("write a list of n distinct names", "key",
           function(n) list(x = as.list(stats::setNames(seq_len(n), paste0("k", seq_len(n))))),
           quote(json_write(x, auto_unbox = TRUE))),
  workload("read 10 records of n / 10 distinct keys to a data frame", "key",
           function(n) list(x = wide_records(n)), quote(json_read(x))),
  workload("read arrays nested to the depth limit", "level",
           function(n) list(x = deep_json(n)), quote(json_read(x))),
  workload("write lists nested to the depth limit", "level",
           function(n) list(x = deep_list(n)), quote(json_write(x))),
  workload("read one long string (100 bytes a unit)", "100 bytes",
           function(n) list(x = long_json(n)), quote(json_read(x))),
  workload("write one long string (100 bytes a unit)", "100 bytes",
           function(n) list(x = long_string(n)), quote(json_write(x, auto_unbox = TRUE))),
  workload("read tiny NDJSON lines to a list", "line",
           function(n) list(x = tiny_lines(n)), quote(json_read_ndjson(x))),
  workload("write tiny NDJSON records", "record",
           function(n) list(x = rep(list(list(a = 1L)), n)),
           quote(json_write_ndjson_raw(x, auto_unbox = TRUE)))
)

# ---- measure -----------------------------------------------------------------

rows <- list()
for (w in workloads) {
  times <- mems <- rep(NA_real_, length(sizes))
  errors <- character()
  for (k in seq_along(sizes)) {
    message(sprintf("%-58s n = %g", w$name, sizes[[k]]))
    env <- list2env(w$make(sizes[[k]]))
    t <- time_workload(list(tovrel = w$expr), env, rounds = 3L)
    times[[k]] <- t$best
    mems[[k]] <- t$mem
    if (!is.na(t$error)) errors <- c(errors, t$error)
    rm(env)
    invisible(gc())
  }
  growth <- times[-1L] / times[-length(times)]
  verdict <- if (anyNA(growth)) "–" else if (all(growth <= 20)) "linear" else "SUPERLINEAR"
  rows[[length(rows) + 1L]] <- data.frame(
    Workload = w$name,
    t1 = fmt_time(times[[1L]]), t2 = fmt_time(times[[2L]]), t3 = fmt_time(times[[3L]]),
    "growth per 10x" = paste(fmt_ratio(growth), collapse = ", "),
    "per unit at largest" = if (is.na(times[[3L]])) "–" else sprintf("%.0f ns / %s", times[[3L]] / sizes[[3L]] * 1e9, w$unit),
    "R memory at largest" = fmt_bytes(mems[[3L]]),
    Verdict = if (length(errors)) paste("failed:", errors[[1L]]) else verdict,
    check.names = FALSE
  )
}
table <- do.call(rbind, rows)
names(table)[2:4] <- sprintf("n = %s", format(sizes, big.mark = ",", scientific = FALSE, trim = TRUE))

write_section("scaling", c(
  "## Scaling",
  "",
  machine_lines(c("tovrel", "bench")),
  "",
  "tovrel alone, each workload at three sizes: the fastest of its timed runs",
  "(3 to 250 runs; the question is how the work grows, and the fastest run is",
  "the one least disturbed by other processes and by when R collects",
  "garbage). `growth per 10x` is the time at one size over the time at the",
  "size ten times smaller: about 10 means linear, about 100 would mean",
  "quadratic. A workload counts as linear when both steps stay at or below",
  "20x (caches, page faults and R's global string table make large inputs",
  "somewhat dearer per unit).",
  "",
  md_table(table)
))
message("wrote ", file.path(bench_dir(), "RESULTS.md"))
