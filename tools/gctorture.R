# `make gctorture`: reads and writes of every shape, errors included, run
# once normally and once under gctorture(TRUE), where every allocation
# collects garbage, so that an R object left unprotected in the native code
# is freed and reused at once. Both runs must give identical results.
suppressPackageStartupMessages(library(tovrel))
# Compiling R functions on first use would be slow under gctorture.
invisible(compiler::enableJIT(0))

outcome <- function(f) {
  tryCatch(list(value = f()), error = function(e) list(class = class(e), message = conditionMessage(e)))
}

records <- '[{"l":true,"i":1,"d":1.5,"s":"a","m":1,"big":18446744073709551616,"n":null,"o":{"x":[1,2]}},
             {"l":null,"i":2,"d":2,"s":null,"m":"b","big":1,"z":[{"p":1},{"p":"q"}]},
             {"i":-3,"s":"caf\\u00e9","m":true,"o":[]}]'
latin1 <- "caf\xe9"
Encoding(latin1) <- "latin1"
df <- data.frame(l = c(TRUE, NA), i = c(1L, NA), d = c(NaN, 2.5), s = c("x", NA),
                 f = factor(c("u", "v")), day = as.Date(c("2024-02-29", NA)),
                 t = as.POSIXct(c(1e9, NA), origin = "1970-01-01", tz = "UTC"),
                 stringsAsFactors = FALSE)
df$lst <- list(list(a = 1, b = "z"), 1:3)
df$i64 <- structure(c(2^40, 0), class = "integer64")
shaped <- data.frame(id = 1:2)
shaped$m <- array(c(1.5, 2, 3, 4), c(2, 2, 1))
shaped$inner <- data.frame(s = c("a", latin1), t = as.POSIXct(c(0.25, -0.5), origin = "1970-01-01", tz = "UTC"))
shaped$inner$deeper <- data.frame(f = factor(c("u", NA)))
shaped$doc <- structure(c('{"k":[1,2.50]}', "[\n1]"), class = "json")
bad_utf8 <- rawToChar(as.raw(c(0x61, 0xff)))
Encoding(bad_utf8) <- "UTF-8"
deep <- 1
for (k in 1:1001) deep <- list(deep)
long_latin1 <- strrep(latin1, 3e4)

# The native routines are called directly: the R wrappers would add nothing
# but time under gctorture.
ns <- asNamespace("tovrel")
parse_str <- ns$tovrel_parse_str
parse_raw <- ns$tovrel_parse_raw
parse_ndjson <- ns$tovrel_parse_ndjson_str
write_json <- ns$tovrel_write
write_lines <- ns$tovrel_write_lines
write_opts <- ns$tovrel_write_json
write_ndjson_opts <- ns$tovrel_write_ndjson
read <- function(x, level = 1L, cells = 5e7) .Call(parse_str, x, level, cells)
write <- function(x, pretty = FALSE, unbox = FALSE, raw = FALSE) .Call(write_json, x, pretty, unbox, raw)

words <- c("alpha", "beta", "\u00e9t\u00e9", "", strrep("long", 30))
picks <- rep_len(words, 600)
repeats <- paste0("[", paste0('{"w":"', picks, '","l":["', picks, '",1]}', collapse = ","), "]")
repeat_lines <- paste0('{"w":"', rep_len(picks, 800), '","n":[1,"', picks[1:2], '"]}', collapse = "\n")

shapes <- '[{"id":9007199254740993,"xy":[[1,2],[3,4]],"g":{"a":1,"b":{"c":"x"}}},
            {"id":2,"xy":[[5,6],[7,8]],"g":{"a":2.5}},{"id":3}]'
shape_lines <- paste0('{"id":9007199254740993,"g":{"a":1,"b":{"c":"x"}},"xy":[[1,2]]}\n',
                      '{"id":2,"g":{"a":2.5}}\n{"g":null}\n')
shape_files <- file.path(tempdir(), c("gct-a.json", "gct-b.json"))
writeLines(shapes, shape_files[[1]])
writeLines('[{"g":{"z":true}}]', shape_files[[2]])
repeats_file <- file.path(tempdir(), "gct-repeats.json")
writeLines(repeats, repeats_file)
bad_file <- file.path(tempdir(), "gct-bad.json")
writeLines('{"a":\n[1,,2]}', bad_file)

flat_lines <- c('{"id":1,"name":"a\\u00e9","x":1.5,"ok":true}', '{"id":2,"name":"a\\u00e9","ok":null}',
                '{"name":"b","id":3,"x":-2.5e-3,"extra":"e"}', "", '{"id":4,"x":7,"name":"b"}')
flat_file <- file.path(tempdir(), "gct-flat.ndjson")
writeLines(rep(flat_lines, 50), flat_file)

cases <- list(
  read_scalars = function() list(read("1"), read("-2.5"), read('"s\\n\\u00e9"'), read("1e400")),
  read_vectors = function() list(read("[1,2,null]"), read("[1,2.5,18446744073709551616]"),
                                 read("[true,null]"), read('["a","\\ud83d\\ude00",null]')),
  read_mixed = function() list(read('["a",1,2.5,true,null]', 2L), read('[1,"a"]', 2L)),
  read_nested = function() read('{"a":[1,[2,[3,{"b":null}]]],"c":{},"d":[[1],[2,3]],"a":2}'),
  read_none = function() read('[[1,2],{"a":[true]},[]]', 0L),
  read_records = function() read(records),
  read_records_mixed = function() read(records, 2L),
  read_records_nodf = function() read(records, 1L, 0),
  # Enough values for the string cache to be on; its entries must outlive
  # every collection while the document is converted.
  read_repeats = function() list(read(repeats), read(repeats, 0L), read(repeats, 2L),
                                 .Call(parse_ndjson, repeat_lines, 1L, 5e7)),
  read_raw = function() .Call(parse_raw, charToRaw(paste0("\xef\xbb\xbf", records)), 1L, 5e7),
  read_latin1 = function() read(paste0('"', latin1, '"')),
  ndjson = function() .Call(parse_ndjson, '{"a":1}\n\n{"a":"x","b":[1,2]}\r\n[{"c":1},{"c":true}]', 1L, 5e7),
  ndjson_df = function() json_read_ndjson('{"a":1,"c":{"d":1}}\n{"a":2.5,"b":"x"}\n', data_frame = TRUE),
  # Flat records go straight into columns; a file is read natively in blocks.
  ndjson_flat = function() list(
    json_read_ndjson(paste(flat_lines, collapse = "\n"), data_frame = TRUE),
    json_read_ndjson_file(flat_file, data_frame = TRUE, progress = FALSE),
    local({
      chunks <- list()
      json_stream_ndjson(flat_file, function(d) chunks[[length(chunks) + 1L]] <<- d,
                         chunk_lines = 64, progress = FALSE)
      chunks
    })
  ),
  validate = function() c(json_validate(records), json_validate("[1,"), json_validate(charToRaw("{}"))),
  read_shapes = function() lapply(c("list", "data.frame", "flatten"), function(nested) {
    json_read(shapes, matrix = TRUE, nested = nested, bigint = "string")
  }),
  # Elements of a vector: a list, rows the fast way (flat records, NA as a
  # row of NA) and the general way (a record over two lines), sparse
  # nested frames, empty arrays typed like their neighbours.
  read_each = function() list(
    json_read_each(c(flat_lines[-4], NA)),
    json_read_each(c(rep(flat_lines[-4], 20), NA), data_frame = TRUE),
    json_read_each(c(flat_lines[-4], '{"id":\n5}'), data_frame = TRUE),
    json_read_each(c('{"a":{"b":["x"],"c":{"d":1}}}', NA, '{"a":{"b":[]}}', "{}"),
                   data_frame = TRUE, nested = "data.frame")
  ),
  read_query = function() list(json_read(shapes, query = c("/0/xy", "/1/g", "/9")),
                               json_read_ndjson(shape_lines, query = c("/id", "/g"), data_frame = TRUE,
                                                nested = "flatten", bigint = "string"),
                               json_read_ndjson(shape_lines, query = c("/g/a", "/xy")),
                               json_read_files(bind = FALSE, shape_files, query = "/0/g", nested = "data.frame")),
  # Default options: the string caches kept across calls, values shared,
  # errors raised through the reader's hook.
  read_file = function() suppressWarnings(list(
    lapply(c(shape_files, shape_files), json_read_file), json_read_files(bind = FALSE, shape_files),
    json_read_file(repeats_file), outcome(function() json_read_file(bad_file))
  )),
  format = function() list(json_format(records), json_format(charToRaw(records), indent = 3),
                           json_format(records, pretty = FALSE)),
  # Relaxed JSON, mended where R or JSON cannot hold it; records that do
  # not read left out.
  relaxed = function() {
    doc <- charToRaw('{a: "x\xffy", b: [0x10, .5, NaN,], /* c */ "k\xc3": +1e400}')
    lines <- charToRaw(paste0('{"a":"x\xffy","b":1,}\n{"a":\n[1]\n', strrep('{"a":"q","b":0x2}\n', 3)))
    allow <- c("json5", "invalid_unicode")
    suppressWarnings(list(
      json_read(doc, allow = allow), json_format(doc, allow = allow), json_validate(doc, allow = allow),
      json_read_ndjson(lines, data_frame = TRUE, on_error = "skip", allow = allow),
      json_read_ndjson(lines, on_error = "skip", allow = allow),
      json_read_each(list(doc, "[", "1"), on_error = "skip", allow = allow),
      json_read_each(c('{"a": 1}', "{", NA, "[1]"), on_error = "skip", data_frame = TRUE),
      json_read_files(bind = FALSE, c(shape_files[[1]], bad_file, shape_files[[2]]), on_error = "skip")
    ))
  },
  err_parse = function() read("[1,,2]"),
  err_depth = function() read(paste0('[{"a":1},', strrep("[", 1001), strrep("]", 1001), "]")),
  err_limit = function() read(records, 1L, 5),
  err_nul = function() read('[{"a":1,"b":"x"},{"a\\u0000":2}]'),
  err_dup = function() read('[{"a":1},{"b":1,"b":2}]'),
  err_ndjson = function() .Call(parse_ndjson, '1\n[2]\n{"a":\n', 1L, 5e7),
  err_ndjson_line = function() .Call(parse_ndjson, '1\n[{"a":1},{"a":1,"a":2}]', 1L, 5e7),

  write_vectors = function() lapply(list(c(a = TRUE, b = NA), 1:3, c(1.5, NA, -0, 2^63), c("x", NA, "\u20ac"),
                                         factor(c("a", NA)), as.Date("2000-01-01"),
                                         as.POSIXct(0, origin = "1970-01-01", tz = "UTC"),
                                         structure(1, class = "integer64"), latin1, NULL), write),
  write_unbox = function() write(list(a = 1, b = "x", c = I(2), d = list()), unbox = TRUE),
  write_nested = function() write(list(a = list(b = list(c = 1:2)), d = list(NULL, TRUE)), pretty = TRUE),
  write_df = function() write(df),
  write_df_raw = function() write(df, pretty = TRUE, unbox = TRUE, raw = TRUE),
  write_ndjson_df = function() .Call(write_lines, df, FALSE, FALSE),
  write_ndjson_list = function() .Call(write_lines, list(1, list(a = "b"), NULL), TRUE, TRUE),
  write_shaped = function() list(.Call(write_opts, shaped, list(time_digits = 3L, pretty = TRUE)),
                                 .Call(write_opts, list(matrix(letters[1:4], 2), shaped$doc), list(auto_unbox = TRUE)),
                                 .Call(write_ndjson_opts, shaped, list(time_digits = 6L, raw = TRUE))),
  write_options = function() {
    named <- structure(df[, 1:6], row.names = c("p", "q"))
    opts <- list(na = 1L, digits = 3L, digits_signif = TRUE, factor_codes = TRUE, rownames = 1L,
                 time_zone = "Europe/Berlin", force = TRUE, pretty = TRUE, indent = 3L)
    x <- list(named, shaped, globalenv(), structure(1, class = "scalar"))
    suppressWarnings(list(lapply(0:2, function(mode) .Call(write_opts, x, c(opts, dataframe = mode))),
                          .Call(write_ndjson_opts, list(named, sum), list(na = 2L, time_epoch = TRUE, force = TRUE)),
                          .Call(write_ndjson_opts, named, list(dataframe = 2L))))
  },
  err_verbatim = function() .Call(write_opts, list(shaped, structure(c("1", "[1,"), class = "json")), list()),
  # Long strings not marked UTF-8: converted through transient memory.
  write_ndjson_latin1 = function() .Call(write_lines, list(list(a = long_latin1, b = latin1), list(c = long_latin1)),
                                         TRUE, FALSE),
  err_unsupported = function() write(list(1, "a", new.env())),
  err_encoding = function() write(list(a = "ok", b = bad_utf8)),
  err_date = function() write(structure(1e9, class = "Date")),
  err_depth_write = function() write(deep),
  err_ndjson_record = function() .Call(write_lines, list(list(a = 1), list(a = sum)), FALSE, FALSE)
)

normal <- lapply(cases, outcome)
cat(sprintf("gctorture: %d cases run normally; now under gctorture(TRUE)\n", length(cases)))
bad <- character()
for (name in names(cases)) {
  start <- Sys.time()
  gctorture(TRUE)
  tortured <- outcome(cases[[name]])
  gctorture(FALSE)
  same <- identical(tortured, normal[[name]])
  cat(sprintf("  %-20s %-9s %5.1f s\n", name, if (same) "same" else "DIFFERENT",
              as.numeric(Sys.time() - start, units = "secs")))
  if (!same) {
    bad <- c(bad, name)
    str(list(normal = normal[[name]], tortured = tortured), max.level = 3L)
  }
}
if (length(bad)) {
  cat(sprintf("gctorture: %d case(s) differ: %s\n", length(bad), paste(bad, collapse = ", ")))
  quit(status = 1L)
}
cat(sprintf("gctorture: all %d cases give the same results\n", length(cases)))
