# The workload of `make memcheck` (tools/memcheck.sh runs it under valgrind):
# reads and writes of every shape, and errors of every kind, many of them in
# the middle of a conversion, when native memory is held by owners. After a
# final gc() every native object must have been freed, so the script ends
# with SIGTERM, which skips R's exit finalizers: valgrind's leak check then
# sees whatever the finalizers of collected owners did not free.
suppressPackageStartupMessages(library(tovrel))

fails <- function(expr, class) {
  cls <- tryCatch({ expr; "value" }, tovrel_error = function(e) class(e)[[1L]],
                  error = function(e) paste("R error:", conditionMessage(e)))
  if (!identical(cls, class)) stop(sprintf("expected %s, got %s", class, cls), call. = FALSE)
  invisible(cls)
}

# An error raised by R itself inside R_CheckUserInterrupt, as a user
# interrupt would be: the elapsed-time limit is checked there.
interrupted <- function(expr) {
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  res <- tryCatch({ expr; "value" }, error = function(e) conditionMessage(e))
  setTimeLimit(elapsed = Inf)
  res
}

nest <- function(k, inner) paste0(strrep("[", k), inner, strrep("]", k))
records <- function(n) {
  sprintf('[%s]', paste(sprintf('{"i":%d,"x":%s,"s":"r%d","l":[%d,true]}', seq_len(n),
                                 ifelse(seq_len(n) %% 2 == 0, "1.5", "null"), seq_len(n), seq_len(n)),
                         collapse = ","))
}

# ---- reads of every shape ----------------------------------------------------
docs <- c(
  'null', 'true', '1', '-1.5e300', '1e400', '18446744073709551616', '"caf\\u00e9 \\ud83d\\ude00"',
  '[]', '{}', '[1,2,null]', '[true,false]', '[1,2.5]', '["a",null]', '["a",1,true]',
  '[[1],[2,[3]]]', '{"a":{"b":[1,{"c":null}]}}', records(20),
  '[{"a":1},{"b":"x"},{"a":2.5,"c":[1,2]}]', '[{},{}]', '[{"a":[{"b":1},{"b":2}]}]',
  '\xef\xbb\xbf{"bom":1}', '[123456789012345678901234567890, -1e400]'
)
for (d in docs) {
  for (simplify in c("strict", "none", "mixed")) {
    for (cells in c(0, 3, 5e7)) {
      tryCatch(json_read(d, simplify, cells), tovrel_limit_error = function(e) NULL)
      tryCatch(json_read(charToRaw(d), simplify, cells), tovrel_limit_error = function(e) NULL)
    }
  }
  json_validate(d)
}
json_read_each(c(a = "1", b = "[1,2]", c = records(3)))
lat <- "\"caf\xe9\""
Encoding(lat) <- "latin1"
json_read(lat)
path <- tempfile(fileext = ".json.gz")
con <- gzfile(path, "wb"); writeBin(charToRaw(records(50)), con); close(con)
json_read_file(path)

nd <- paste(c('{"a":1,"b":"x"}', "", '{"a":2,"c":[1,2]}', '[1,2]', '  ', '{"a":null}'), collapse = "\r\n")
json_read_ndjson(nd)
json_read_ndjson(charToRaw(nd), simplify = "mixed")
json_read_ndjson(gsub('\r\n\\[1,2\\]', "", nd), data_frame = TRUE)
ndpath <- tempfile(fileext = ".ndjson")
writeLines(rep(c('{"a":1,"b":"x"}', '{"a":2}'), 20), ndpath)
json_read_ndjson_file(ndpath, data_frame = TRUE)
json_stream_ndjson(ndpath, function(df) NULL, chunk_lines = 7)

# ---- writes of every shape ---------------------------------------------------
df <- data.frame(
  l = c(TRUE, NA, FALSE), i = c(1L, NA, 3L), d = c(1.5, NaN, -Inf),
  s = c("a", NA, "caf\u00e9"), f = factor(c("x", NA, "y")),
  date = as.Date(c("2024-01-31", NA, "1969-12-31")),
  t = as.POSIXct(c(0, NA, 1.7e9), origin = "1970-01-01", tz = "UTC"),
  stringsAsFactors = FALSE
)
df$list <- list(1:2, NULL, list(a = "b"))
df$i64 <- structure(c(0, 1e-300, NA), class = "integer64")
df$m <- matrix(1:6, 3)
df$inner <- data.frame(x = c("p", NA, "q"))
df$inner$doc <- structure(c("[1]", "{}", "null"), class = "json")
values <- list(
  NULL, TRUE, c(a = 1L, b = NA), c(1.5, NA, NaN, Inf, -0, 1e15, 2^63), c("x", NA, "\u20ac"),
  factor(c("a", "b", NA)), as.Date("2000-02-29"), Sys.time(), list(1, list(2, "three")),
  list(a = 1, b = list(c = TRUE, d = NULL)), df, df[0, ], data.frame(), I(1), lat,
  structure(list(), names = character()), matrix(1:4, 2), array(list(1, "a"), c(1, 2, 1)),
  structure(c('{"a":[1,2.50]}', "[\n1]"), class = "json")
)
for (v in values) {
  for (pretty in c(FALSE, TRUE)) for (unbox in c(FALSE, TRUE)) {
    json_write(v, pretty, unbox)
    json_write_raw(v, pretty, unbox)
  }
}
json_write_ndjson(df, time_digits = 3)
json_write(df, time_digits = 6)
json_write_ndjson_raw(list(1, "a", NULL, list(a = 1)), auto_unbox = TRUE)
json_write_file(df, tempfile(fileext = ".json.gz"), pretty = TRUE)
json_write_ndjson_file(df, tempfile(fileext = ".ndjson"), chunk_rows = 2)

# NDJSON records with long strings not marked UTF-8: each conversion copies
# the string into R's transient memory and releases it, which must not touch
# the memory of the record being built.
latin1_long <- function(n, ch) { s <- strrep(ch, n); Encoding(s) <- "latin1"; s }
long_records <- list(list(a = latin1_long(7e4, "\xe9"), b = latin1_long(3e5, "\xe8")),
                     list(b = latin1_long(10, "\xe0")), list(c = factor(latin1_long(2e5, "\xfc"))))
stopifnot(validUTF8(json_write_ndjson(long_records, auto_unbox = TRUE)))
json_write_ndjson_raw(data.frame(a = c(latin1_long(1e5, "\xe9"), "x"), n = 1:2))
json_write_ndjson_file(long_records, tempfile(fileext = ".ndjson"), chunk_rows = 1)

# ---- errors in the middle of a conversion ---------------------------------------
fails(json_read("[1,2,"), "tovrel_parse_error")
fails(json_read(""), "tovrel_parse_error")
fails(json_read(charToRaw('"\xff"')), "tovrel_parse_error")
# Depth errors after much has been converted: records, then a deep array.
deep_mid <- sprintf('{"a":%s,"b":%s}', records(30), nest(1200, "1"))
fails(json_read(deep_mid), "tovrel_depth_error")
fails(json_read(deep_mid, simplify = "none"), "tovrel_depth_error")
fails(json_read(sprintf('[{"a":1},{"a":%s}]', nest(1100, "2"))), "tovrel_depth_error")
fails(json_read(records(200), max_cells = 10), "tovrel_limit_error")
fails(json_read(sprintf('[%s,%s]', records(10), records(10)), max_cells = 45), "tovrel_limit_error")
fails(json_read('[{"a":"ok"},{"a":"n\\u0000l"}]'), "tovrel_parse_error")
fails(json_read('[{"a":1},{"k\\u0000":1}]'), "tovrel_parse_error")
fails(json_read('[{"a":1},{"a":1,"a":2}]'), "tovrel_parse_error")
fails(json_read_each(list("[1]", "[1,", "2")), "tovrel_parse_error")
fails(json_read_ndjson('{"a":1}\n{"a":2}\n{"a":\n{"a":4}'), "tovrel_parse_error")
fails(json_read_ndjson(paste0('[1]\n[2]\n', nest(1500, "3"))), "tovrel_depth_error")
fails(json_read_ndjson(paste0(records(5), "\n", records(5)), max_cells = 25), "tovrel_limit_error")
fails(json_read_ndjson('{"a":1}\n{"a":"\\u0000"}', data_frame = TRUE), "tovrel_parse_error")
fails(json_read_ndjson('{"a":1}\n[1]', data_frame = TRUE), "tovrel_parse_error")
writeLines(c('{"a":1}', '{"a":2}', '{"a":'), ndpath)
fails(json_stream_ndjson(ndpath, function(df) NULL, chunk_lines = 1), "tovrel_parse_error")

# Writes that fail after part of the document is built.
fails(json_write(list(1:10, "x", list(a = 1, b = new.env()))), "tovrel_unsupported_type")
fails(json_write(c(as.list(1:100), list(quote(sym)))), "tovrel_unsupported_type")
deep <- 1
for (k in 1:1100) deep <- list(deep)
fails(json_write(list(a = 1:5, b = deep)), "tovrel_depth_error")
bad_df <- df
bad_df$s <- c("a", "b", rawToChar(as.raw(c(0x63, 0xff))))
Encoding(bad_df$s) <- "bytes"
fails(json_write(bad_df), "tovrel_write_error")
bad_utf8 <- rawToChar(as.raw(c(0x61, 0xff)))
Encoding(bad_utf8) <- "UTF-8"
fails(json_write(list("ok", bad_utf8)), "tovrel_write_error")
fails(json_write(structure(1e9, class = "Date")), "tovrel_write_error")
fails(json_write(list(1:10, structure(c("[1]", "[1,"), class = "json"))), "tovrel_write_error")
fails(json_write(list(1:10, .POSIXct(253402300799.9999)), time_digits = 3), "tovrel_write_error")
fails(json_write_ndjson(list(list(a = 1), list(a = 2), new.env())), "tovrel_unsupported_type")
fails(json_write_ndjson(list(list(a = 1), list(a = bad_utf8))), "tovrel_write_error")
fails(json_write_ndjson(bad_df), "tovrel_write_error")
fails(json_write_ndjson(c(long_records, list(list(a = bad_utf8)))), "tovrel_write_error")
out <- tempfile(fileext = ".json")
fails(json_write_file(list(1, new.env()), out), "tovrel_unsupported_type")
stopifnot(!file.exists(out))
fails(json_write_ndjson_file(list(list(a = 1), list(a = 2), sum), out, chunk_rows = 1), "tovrel_unsupported_type")
stopifnot(!file.exists(out))

# ---- interrupts in the middle of a conversion ----------------------------------
big <- sprintf("[%s]", paste(rep('{"a":[1,"x",{"b":null}]}', 100000), collapse = ","))
cat("interrupted read:", interrupted(json_read(big, simplify = "none")), "\n")
cat("interrupted NDJSON read:", interrupted(json_read_ndjson(paste(rep('[1,{"a":[2,3]}]', 30000), collapse = "\n"))), "\n")
big_list <- rep(list(list(a = 1L, b = "x")), 60000)
cat("interrupted write:", interrupted(json_write(big_list)), "\n")
cat("interrupted NDJSON write:", interrupted(json_write_ndjson(big_list)), "\n")

# Finalizers of the owners left behind by the errors run here.
# (MEMCHECK_SKIP_GC=1 skips this, to check that the log check sees them.)
if (!identical(Sys.getenv("MEMCHECK_SKIP_GC"), "1")) {
  invisible(gc())
  invisible(gc())
}
# The library's unload hook frees the memory it keeps across calls. (The
# package itself never unloads its library: an owner collected later would
# call a finalizer that is gone.)
library.dynam.unload("tovrel", system.file(package = "tovrel"))
cat("memcheck workload done\n")
# Exit without R's exit finalizers, so that only native memory that the
# collections above did not free is still allocated.
tools::pskill(Sys.getpid(), tools::SIGTERM)
Sys.sleep(60)
