nested_arrays <- function(depth) paste0(strrep("[", depth), strrep("]", depth))

test_that("JSON values map to R values, from text and from bytes alike", {
  cases <- list(
    list(json = "1", expected = 1L),
    list(json = "-0", expected = 0L),
    list(json = "1.0", expected = 1),
    list(json = "1e2", expected = 100),
    list(json = "2147483647", expected = 2147483647L),
    list(json = "-2147483647", expected = -2147483647L),
    # -2147483648 is NA_integer_ in R, so it cannot be an integer
    list(json = "2147483648", expected = 2147483648),
    list(json = "-2147483648", expected = -2147483648),
    list(json = "18446744073709551615", expected = 2^64),
    list(json = "18446744073709551616", expected = 2^64),
    list(json = "-99999999999999999999", expected = -1e20),
    list(json = "1e400", expected = Inf),
    list(json = "-1e400", expected = -Inf),
    list(json = "true", expected = TRUE),
    list(json = "false", expected = FALSE),
    list(json = "null", expected = NULL),
    list(json = '""', expected = ""),
    list(json = '"a\\"b\\\\c\\n"', expected = "a\"b\\c\n"),
    list(json = '"\\u00e9\\ud83d\\ude00"', expected = "\u00e9\U0001F600"),
    list(json = "{}", expected = setNames(list(), character(0))),
    list(json = '{"a": 1, "a": "x"}', expected = list(a = 1L, a = "x")),
    list(json = '{"a": {"b": null, "c": [1, 2]}}',
         expected = list(a = list(b = NULL, c = 1:2)))
  )
  for (case in cases) {
    expect_identical(json_read(case$json, bigint = "double"), case$expected, info = case$json)
    expect_identical(json_read(charToRaw(case$json), bigint = "double"), case$expected, info = case$json)
  }
  expect_identical(Encoding(json_read('"\\u00e9"')), "UTF-8")
})

test_that("repeated keys keep their own bytes, however alike they look", {
  # Keys alike in length and in their first, middle and last bytes, keys
  # longer than any cache would hold, non-ASCII and empty keys, met again
  # and again within a document and across documents.
  keys <- c("a", "b", "ab_x_cd", "ab_y_cd", "abxcd", "abycd", "", "\u00e9t\u00e9",
            strrep("k", 64), paste0(strrep("k", 64), "x"), strrep("long", 40),
            sprintf("key%03d", 1:300))
  object <- paste0("{", paste0('"', keys, '":', seq_along(keys), collapse = ","), "}")
  json <- paste0("[", paste(rep(object, 3), collapse = ","), "]")
  for (round in 1:2) {
    objects <- json_read(json, simplify = "none")
    for (o in objects) expect_identical(names(o), keys)
    expect_identical(names(json_read(json)), keys)
  }
  expect_identical(Encoding(names(json_read('{"\u00e9":1}'))), "UTF-8")
  expect_error(json_read('{"a":1,"a\\u0000":2}'), class = "tovrel_parse_error",
               regexp = "JSON contains an object key with an embedded NUL", fixed = TRUE)
})

test_that("a string value read many times is one value to R, changed on its own", {
  # Repeats of a cached value share their CHARSXP, never their vector:
  # changing one of them, even in place, must leave the others as read.
  json <- paste0("[", paste(rep('{"s": "same", "t": ["same", 1]}', 600), collapse = ","), "]")
  if (requireNamespace("data.table", quietly = TRUE)) {
    y <- json_read(json, simplify = "none")
    data.table::setattr(y[[1]]$s, "mark", TRUE)
    expect_null(attributes(y[[2]]$s))
  }
  x <- json_read(json, simplify = "none")
  x[[1]]$s[1] <- "changed"
  attr(x[[2]]$s, "mark") <- TRUE
  x[[3]]$t[[1]][2] <- "more"
  expect_identical(x[[1]]$s, "changed")
  expect_identical(x[[2]]$s, structure("same", mark = TRUE))
  expect_identical(x[[3]]$t[[1]], c("same", "more"))
  expect_identical(x[-(1:3)], rep(list(list(s = "same", t = list("same", 1L))), 597))
})

test_that("repeated string values keep their own bytes, however alike they look", {
  # Values alike in length, head and tail, differing only inside; non-ASCII,
  # empty and long values; each met many times, in vectors, in lists, in
  # data-frame columns and across NDJSON lines.
  alike <- paste0(strrep("h", 16), c("aaaa", "aaab", "baaa", "\u00e9\u00e9"), strrep("t", 8))
  values <- c(alike, "a", "b", "", "\u00e9t\u00e9", strrep("long", 300),
              paste0(strrep("long", 300), "!"), sprintf("v%03d", 1:200))
  set.seed(1)
  many <- sample(rep(values, 5))
  json <- paste0("[", paste0('"', many, '"', collapse = ","), "]")
  expect_identical(json_read(json), many)
  expect_identical(unlist(json_read(json, simplify = "none")), many)
  rows <- paste0('{"s":"', many, '","n":', seq_along(many), "}")
  expect_identical(json_read(paste0("[", paste(rows, collapse = ","), "]"))$s, many)
  lines <- json_read_ndjson(paste(rows, collapse = "\n"), data_frame = FALSE)
  expect_identical(vapply(lines, `[[`, "", "s"), many)
  expect_true(all(Encoding(json_read(json)[grepl("\u00e9", many)]) == "UTF-8"))

  # Mostly distinct values, then repeats: the same text either way.
  distinct <- sprintf("item %05d", 1:6000)
  mixed <- c(distinct, rep(values, 20))
  expect_identical(json_read(paste0("[", paste0('"', mixed, '"', collapse = ","), "]")), mixed)

  # Many distinct values, each met again and again, in a document large
  # enough for the cache to grow; some written with escapes, which give the
  # same text as the plain ones; and a NUL after the cache has grown.
  set.seed(2)
  names <- sprintf("user_%05d", sample.int(20000, 3e5, replace = TRUE))
  text <- paste0('"', names, '"')
  escaped <- seq(1, length(names), by = 97)
  text[escaped] <- sub("user", "us\\\\u0065r", text[escaped])
  expect_identical(json_read(paste0("[", paste(text, collapse = ","), "]")), names)
  expect_error(json_read(paste0("[", paste(text, collapse = ","), ',"a\\u0000"]')),
               class = "tovrel_parse_error",
               regexp = "JSON contains a string with an embedded NUL", fixed = TRUE)

  expect_error(json_read(paste0("[", paste(rep('"a"', 600), collapse = ","), ',"a\\u0000"]')),
               class = "tovrel_parse_error",
               regexp = "JSON contains a string with an embedded NUL", fixed = TRUE)
})

test_that("a byte order mark is skipped, and error positions count it", {
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  expect_identical(json_read(c(bom, charToRaw('{"a": [1]}'))), list(a = 1L))
  expect_identical(json_read("\ufeff[true]"), TRUE)
  expect_error(json_read(c(bom, charToRaw("[1,"))),
               class = "tovrel_parse_error", regexp = "invalid JSON at byte 6", fixed = TRUE)
})

test_that("json_read(x) alone reads and fails as a call with an option does", {
  marked_bytes <- "[\"caf\xc3\xa9\"]"
  Encoding(marked_bytes) <- "bytes"
  inputs <- list('{"a": [1, 2], "b": null}', charToRaw("[true]"), marked_bytes,
                 '[{"a": 1}, {"a": 2, "b": "x"}]', "{\n  \"a\": [1, 2,]\n}",
                 as.raw(c(0x22, 0xff, 0x22)), "[\"\\u0000\"]", "tests/data.json",
                 '{"a": 1}\n{"a": 2}\n', NA_character_, c("1", "2"), 1)
  outcome <- function(expr) {
    tryCatch(expr, error = function(e) {
      list(class = class(e), message = conditionMessage(e), where = e[c("byte", "line", "column")])
    })
  }
  for (x in inputs) {
    expect_identical(outcome(json_read(x)), outcome(json_read(x, threads = NULL)),
                     info = deparse(x))
  }
  # a session option reaches both; the limit error names what to raise
  old <- options(tovrel.max_cells = 1)
  expect_identical(outcome(json_read(inputs[[4]])),
                   outcome(json_read(inputs[[4]], threads = NULL)))
  expect_error(json_read(inputs[[4]]), class = "tovrel_limit_error",
               regexp = "raise `max_cells` to allow more", fixed = TRUE)
  options(old)
  expect_snapshot(json_read("{\n  \"a\": [1, 2,]\n}"), error = TRUE)
})

test_that("input that is not one JSON document is refused, and does not validate", {
  cases <- list(
    list(json = "", msg = "invalid JSON at byte 0: input length is 0"),
    list(json = raw(0), msg = "invalid JSON at byte 0: input length is 0"),
    list(json = "1 2", msg = "invalid JSON at byte 2: unexpected content after document"),
    list(json = "[1,]", msg = "invalid JSON at byte 2: trailing comma is not allowed"),
    list(json = "NaN", msg = "invalid JSON at byte 0:"),
    list(json = "[1,", msg = "invalid JSON at byte 3: unexpected end of data"),
    list(json = as.raw(c(0x22, 0xff, 0x22)),
         msg = "invalid JSON at byte 1: invalid UTF-8 encoding in string")
  )
  for (case in cases) {
    expect_error(json_read(case$json), class = "tovrel_parse_error",
                 regexp = case$msg, fixed = TRUE)
    expect_false(json_validate(case$json))
  }
})

test_that("strings and keys that R cannot hold are refused, naming which", {
  nul <- "with an embedded NUL (\\u0000), which an R string cannot hold"
  cases <- list(
    list(json = '"a\\u0000b"', what = "a string"),
    list(json = '["a", "b\\u0000"]', what = "a string"),
    # the key is converted before its value, so the key is reported
    list(json = '{"k\\u0000": "v\\u0000"}', what = "an object key")
  )
  for (case in cases) {
    expect_error(json_read(case$json), class = "tovrel_parse_error",
                 regexp = paste("JSON contains", case$what, nul), fixed = TRUE)
    expect_true(json_validate(case$json))
  }
})

test_that("nesting is limited to 1000 levels; an error leaves nothing behind", {
  deep <- json_read(nested_arrays(1000), simplify = "none")
  for (i in seq_len(999)) deep <- deep[[1]]
  expect_identical(deep, list())

  for (level in c("none", "strict")) {
    expect_error(json_read(nested_arrays(1001), simplify = level),
                 class = "tovrel_depth_error",
                 regexp = "JSON nests deeper than 1000 levels", fixed = TRUE)
  }
  expect_error(json_read(paste0(strrep('{"a":', 1001), "1", strrep("}", 1001))),
               class = "tovrel_depth_error")
  expect_true(json_validate(nested_arrays(1001)))

  expect_identical(json_read("[1, 2]"), 1:2)
})

test_that("the document of a failed read is freed once R collects garbage", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to measure memory")
  # AddressSanitizer holds freed memory in quarantine, up to 256 MB.
  skip_if(Sys.getenv("TOVREL_SANITIZER") == "asan", "freed memory is quarantined")
  rss_mb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  # a parsed document of some 20 MB that fails at its first element
  doc <- charToRaw(paste0("[", nested_arrays(1001), strrep(",1.5", 1e6), "]"))
  gc()
  before <- rss_mb()
  for (i in 1:15) {
    expect_error(json_read(doc), class = "tovrel_depth_error")
    gc()
  }
  # kept documents would take 300 MB
  expect_lt(rss_mb() - before, 150)
})

test_that("NA is refused as input, and validates as FALSE", {
  expect_error(json_read(NA_character_), class = "tovrel_arg_error",
               regexp = "`x` must be JSON text, not NA", fixed = TRUE)
  expect_error(.Call("tovrel_parse_str", NA_character_, 1L, 1, PACKAGE = "tovrel"),
               class = "tovrel_parse_error", regexp = "`x` is NA, not JSON text", fixed = TRUE)
  expect_false(json_validate(NA_character_))
})

test_that("json_validate(reason = TRUE) gives the condition a read raises", {
  latin <- "[\"\x81\"]"
  Encoding(latin) <- "latin1"
  invalid <- list("[1,]", "{\n  \"a\" 1\n}", as.raw(c(0x22, 0xff, 0x22)), "", latin,
                  "1\n2")
  for (x in invalid) {
    res <- json_validate(x, reason = TRUE)
    read <- tryCatch(json_read(x), tovrel_error = identity)
    err <- attr(res, "error")
    expect_false(as.vector(res))
    expect_identical(names(attributes(res)), "error")
    expect_identical(class(err), class(read))
    expect_identical(conditionMessage(err), conditionMessage(read))
    expect_identical(err[c("byte", "line", "column")], read[c("byte", "line", "column")])
    expect_identical(json_validate(x), FALSE)
  }
  err <- attr(json_validate("{\n  \"a\" 1\n}", reason = TRUE), "error")
  expect_identical(c(err$byte, err$line, err$column), c(8, 2, 7))
  expect_match(conditionMessage(err), '\n  line 2, column 7:   "a" 1\n {26}\\^$')

  # NA is not JSON text: the error is the one json_read() raises.
  err <- attr(json_validate(NA_character_, reason = TRUE), "error")
  expect_s3_class(err, "tovrel_arg_error")
  expect_identical(conditionMessage(err), "`x` must be JSON text, not NA")

  # Valid input has no attribute, with or without a reason.
  for (x in list("[1]", charToRaw('{"a": null}'))) {
    expect_identical(json_validate(x, reason = TRUE), TRUE)
  }
  expect_error(json_validate("1", reason = NA), class = "tovrel_arg_error",
               regexp = "`reason` must be TRUE or FALSE", fixed = TRUE)
})

test_that("unusable arguments are refused in R, naming the argument", {
  missing_file <- tempfile()
  cases <- list(
    list(call = quote(json_read(1)),
         msg = "`x` must be a single string or a raw vector, not double of length 1"),
    list(call = quote(json_read(c("1", NA))),
         msg = "`x` is a vector of lines of text, but line 2 is NA"),
    list(call = quote(json_read("1", simplify = "loose")),
         msg = '`simplify` must be one of "strict", "none" or "mixed", not "loose"'),
    list(call = quote(json_read("1", simplify = NA)), msg = "`simplify` must be one of"),
    list(call = quote(json_read("1", max_cells = -1)),
         msg = "`max_cells` must be NULL or a single non-negative number"),
    list(call = quote(json_read("1", max_cells = NA)), msg = "`max_cells` must be"),
    list(call = quote(json_read("1", max_cells = "10")), msg = "`max_cells` must be"),
    list(call = quote(json_read_each(1)),
         msg = "`x` must be a character vector or a list of strings and raw vectors"),
    list(call = quote(json_read_each(list("1", 2))), msg = "`x[[2]]` must be a single string"),
    list(call = quote(json_read_each(list("1", c("2", "3")))), msg = "`x[[2]]` must be a single string"),
    list(call = quote(json_read_each("1", data_frame = NA)), msg = "`data_frame` must be"),
    list(call = quote(json_read_each("1", data_frame = TRUE, max_cells = 0)),
         msg = "`data_frame = TRUE` needs `simplify` other than"),
    list(call = quote(json_read_file(1)), msg = "`file` must be a file path"),
    list(call = quote(json_read_file(missing_file)), msg = "`file`: cannot open"),
    list(call = quote(json_read_file(missing_file, max_cells = -1)), msg = "`max_cells`"),
    list(call = quote(json_validate(list("1"))), msg = "`x` must be a single string")
  )
  for (case in cases) {
    # and at once, without a warning on the way
    expect_no_warning(expect_error(eval(case$call), class = "tovrel_arg_error",
                                   regexp = case$msg, fixed = TRUE, info = deparse(case$call)))
  }
})

test_that("the routines refuse an `x` of the wrong type instead of crashing", {
  parse <- list(
    list(routine = "tovrel_parse_str", x = character(0),
         msg = "`x` must be a character vector with at least one element, not 'character' of length 0"),
    list(routine = "tovrel_parse_str", x = 1L,
         msg = "`x` must be a character vector with at least one element, not 'integer' of length 1"),
    list(routine = "tovrel_parse_raw", x = "[1]",
         msg = "`x` must be a raw vector, not 'character' of length 1"),
    list(routine = "tovrel_parse_raw", x = NULL,
         msg = "`x` must be a raw vector, not 'NULL' of length 0")
  )
  for (case in parse) {
    expect_error(.Call(case$routine, case$x, 1L, 1, PACKAGE = "tovrel"),
                 class = "tovrel_parse_error", regexp = case$msg, fixed = TRUE)
  }
  for (x in list(character(0), 1L, NULL)) {
    expect_false(.Call("tovrel_validate_str", x, PACKAGE = "tovrel"))
  }
  for (x in list("[1]", 1:3, NULL)) {
    expect_false(.Call("tovrel_validate_raw", x, PACKAGE = "tovrel"))
  }
})

test_that("the cell budget is truncated to a count; below 1 data frames are off", {
  records <- '[{"a": 1}, {"a": 2}]'
  for (budget in list(Inf, 1e20, 2, 2L, 2.9)) {
    expect_identical(json_read(records, max_cells = budget), data.frame(a = 1:2),
                     info = format(budget))
  }
  for (budget in list(0, 0.9)) {
    expect_identical(json_read(records, max_cells = budget), list(list(a = 1L), list(a = 2L)))
  }
  expect_error(json_read(records, max_cells = 1.9), class = "tovrel_limit_error",
               regexp = "needs more than the 1 cells left of the document's 1 cell limit",
               fixed = TRUE)
})

test_that("json_read_each reads one document per element, keeping names", {
  out <- json_read_each(c(a = "1", b = "null", c = "[true, false]"))
  expect_identical(out, list(a = 1L, b = NULL, c = c(TRUE, FALSE)))
  out <- json_read_each(list(charToRaw('{"k": "v"}'), '["a", 1]'), simplify = "mixed")
  expect_identical(out, list(list(k = "v"), c("a", "1")))
  expect_identical(json_read_each(character(0)), list())
  # NA is NULL, in a character vector or a list, and in a vector of NAs alone
  expect_identical(json_read_each(c(a = "[1]", b = NA)), list(a = 1L, b = NULL))
  expect_identical(json_read_each(list(NA_character_, "2")), list(NULL, 2L))
  expect_identical(json_read_each(c(NA, NA)), list(NULL, NULL))

  # a failure names its element and keeps its class
  expect_error(json_read_each(c("1", "[")), class = "tovrel_parse_error",
               regexp = "element 2: invalid JSON at byte 1", fixed = TRUE)
  expect_error(json_read_each(c(nested_arrays(1001), "1")), class = "tovrel_depth_error",
               regexp = "element 1: JSON nests deeper than 1000 levels", fixed = TRUE)
})

test_that("json_read_each(on_error = \"skip\") leaves NULL where an element does not read", {
  x <- c(a = "1", b = "[", c = nested_arrays(1001), d = '{"k": "v"}', e = '"\\u0000"')
  expect_warning(out <- json_read_each(x, on_error = "skip"),
                 "^skipped 3 elements that could not be read \\(elements 2, 3, 5\\)$",
                 class = "tovrel_skip_warning")
  skipped <- structure(data.frame(element = c(2, 3, 5), byte = c(1, NA, NA),
                                  message = c("unexpected end of data", "JSON nests deeper than 1000 levels",
                                              "JSON contains a string with an embedded NUL (\\u0000), which an R string cannot hold")),
                       count = 3)
  expect_identical(out, structure(list(a = 1L, b = NULL, c = NULL, d = list(k = "v"), e = NULL),
                                  skipped = skipped))
  expect_identical(expect_silent(json_read_each(c("1", "2"), on_error = "skip")), list(1L, 2L))
  # rows: an element that does not read is a row of NA, as NA is
  expect_warning(df <- json_read_each(c('{"id": 1}', '{"id":', "[2]", NA, '{"id": 4}'),
                                      data_frame = TRUE, on_error = "skip"),
                 "\\(elements 2, 3\\)$", class = "tovrel_skip_warning")
  expect_identical(df, structure(data.frame(id = c(1L, NA, NA, NA, 4L)),
                                 skipped = structure(data.frame(element = c(2, 3), byte = c(6, 0),
                                                                message = c("unexpected end of data", "not a JSON object")),
                                                     count = 2)))
})

test_that("json_read_each makes a row per element, as NDJSON lines of the same text", {
  cases <- list(
    list(x = c('{"id": 1, "tag": "a"}', '{"id": 2.5}', '{"tag": null, "id": 3}'), args = list()),
    list(x = c('{"a": {"b": [1]}}', '{"a": {"b": [], "c": "\u00e9"}}'), args = list(nested = "data.frame")),
    list(x = c('{"a": {"b": 1}}', '{"a": {"b": "x"}}'), args = list(nested = "flatten", simplify = "mixed")),
    list(x = c('{"a": 1}', '[2]', '{"b": 3}'), args = list(query = c("/a", "/0")))
  )
  for (case in cases) {
    expected <- do.call(json_read_ndjson, c(list(paste(case$x, collapse = "\n"), data_frame = TRUE), case$args))
    expect_identical(do.call(json_read_each, c(list(case$x, data_frame = TRUE), case$args)), expected,
                     info = case$x[[1]])
  }
  # NA rows; an element may span lines, begin with a byte order mark or be bytes
  df <- json_read_each(list('{"id": 1}', NA_character_, '{\n "id": 3,\n "x": true}',
                            "\ufeff{\"id\": 4}", charToRaw('{"id": 5}')), data_frame = TRUE)
  expect_identical(df, data.frame(id = c(1L, NA, 3:5), x = c(NA, NA, TRUE, NA, NA)))
  expect_identical(json_read_each(c(NA, NA), data_frame = TRUE),
                   structure(list(), names = character(0), row.names = c(NA, -2L), class = "data.frame"))
  expect_identical(json_read_each(character(0), data_frame = TRUE), data.frame())

  errors <- list(
    list(x = c('{"a": 1}', '{"a":\n1,}'), class = "tovrel_parse_error",
         msg = "^element 2: invalid JSON at byte 7: trailing comma is not allowed\n  line 2, column 2: 1,\\}"),
    list(x = c('{"a": 1}', "[1]"), class = "tovrel_parse_error",
         msg = "^element 2: not a JSON object; with `data_frame = TRUE` every element must hold one, or be NA$"),
    list(x = c('{"a": 1}', ""), class = "tovrel_parse_error", msg = "^element 2: invalid JSON at byte 0"),
    list(x = c(NA, '{"a": [1]}', paste0('{"a": ', nested_arrays(1000), "}")), class = "tovrel_depth_error",
         msg = "^element 3: JSON nests deeper than 1000 levels")
  )
  for (case in errors) {
    expect_error(json_read_each(case$x, data_frame = TRUE), class = case$class, regexp = case$msg,
                 info = case$x[[2]])
  }
  err <- tryCatch(json_read_each(c("{}", "{} x"), data_frame = TRUE), tovrel_parse_error = identity)
  expect_identical(c(err$element, err$line, err$column), c(2, 1, 4))
  # one budget for all the rows
  expect_error(json_read_each(c('{"a": 1, "b": 1}', '{"c": 1}'), data_frame = TRUE, max_cells = 3),
               class = "tovrel_limit_error", regexp = "2 records x 2 columns needs more than the 3 cells")
})

test_that("json_read_file reads plain and compressed files and connections", {
  text <- '[{"id": 1, "tag": "\u00e9"}, {"id": 2}]'
  expected <- data.frame(id = 1:2, tag = c("\u00e9", NA))
  writers <- list(plain = file, gz = gzfile, bz2 = bzfile, xz = xzfile)
  for (kind in names(writers)) {
    path <- tempfile(fileext = paste0(".", kind))
    con <- writers[[kind]](path, "wb")
    writeBin(charToRaw(enc2utf8(text)), con)
    close(con)
    expect_identical(json_read_file(path), expected, info = kind)
    expect_identical(json_read_file(file(path)), expected, info = kind)
    unlink(path)
  }

  path <- tempfile()
  writeLines(enc2utf8(text), path, useBytes = TRUE)
  con <- file(path, "rb")
  expect_identical(json_read_file(con), expected)
  expect_true(isOpen(con))  # an open connection is left open
  close(con)
  con <- file(path, "r", encoding = "UTF-8")
  expect_identical(json_read_file(con), expected)
  close(con)
  con <- textConnection(c("[1,", "2]"))
  expect_identical(json_read_file(con), 1:2)
  close(con)
  latin1 <- tempfile()
  writeBin(as.raw(c(0x5b, 0x22, 0xe9, 0x22, 0x5d)), latin1)
  con <- file(latin1, "r", encoding = "latin1")
  expect_identical(json_read_file(con), "\u00e9")
  close(con)
  unlink(latin1)
  con <- rawConnection(charToRaw('{"a": []}'))
  expect_identical(json_read_file(con), list(a = list()))
  close(con)
  expect_identical(json_read_file(path, simplify = "none", max_cells = 0),
                   list(list(id = 1L, tag = "\u00e9"), list(id = 2L)))

  writeLines(c("[1,", "2,]"), path)
  expect_error(json_read_file(path), class = "tovrel_parse_error",
               regexp = "invalid JSON at byte 5: trailing comma is not allowed", fixed = TRUE)
  unlink(path)

  plain <- system.file("extdata", "stations.json", package = "tovrel")
  gz <- system.file("extdata", "stations.json.gz", package = "tovrel")
  expect_s3_class(json_read_file(plain), "data.frame")
  expect_identical(json_read_file(gz), json_read_file(plain))
})

test_that("the sample documents read and validate", {
  dir <- sample_data_dir()
  files <- file.path(dir, c("twitter.json", "citm_catalog.json", "canada.json"))
  skip_if_not(all(file.exists(files)), "sample documents not found")
  for (f in files) expect_true(json_validate(readBin(f, "raw", file.size(f))))
  twitter <- json_read_file(files[[1]], bigint = "double")
  expect_s3_class(twitter$statuses, "data.frame")
  expect_identical(dim(twitter$statuses), c(100L, 25L))
  # ids beyond 2^53 are doubles, the same as their string form says
  expect_type(twitter$statuses$id, "double")
  expect_identical(twitter$statuses$id, as.numeric(twitter$statuses$id_str))
  citm <- json_read_file(files[[2]])
  expect_identical(dim(citm$performances), c(243L, 9L))
  canada <- json_read_file(files[[3]])
  rings <- canada$features$geometry$coordinates[[1]]
  expect_length(rings, 480L)
  expect_identical(dim(rings[[1]]), c(14L, 2L))
  expect_type(rings[[1]], "double")
  expect_type(json_read_file(files[[3]], matrix = FALSE, nested = "list")$features$geometry[[1]]$coordinates[[1]][[1]],
              "double")
})

test_that("small documents share a parse buffer safely across errors and collections", {
  good <- '{"a": [1, 2, 3], "b": "x"}'
  expected <- list(a = 1:3, b = "x")
  bad <- c('{"a": "x\\u0000y"}', nested_arrays(1001), '[{"k": 1, "k": 2}]')
  for (round in 1:3) {
    for (b in bad) {
      expect_error(json_read(b),
                   class = "tovrel_error")
      expect_identical(json_read(good), expected)
      expect_true(json_validate(good))
    }
    gc()
    expect_identical(json_read(good), expected)
    expect_identical(json_read_each(rep(good, 3)), rep(list(expected), 3))
  }
  # a value read while an earlier document is still held is not disturbed
  first <- json_read(good)
  second <- json_read('{"a": [4], "b": "y"}')
  expect_identical(first, expected)
  expect_identical(second, list(a = 4L, b = "y"))
  # Unclosed arrays need more memory than yyjson's bound for the buffer:
  # still invalid JSON, not a lack of memory.
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (n in c(12, 20, 179, 5000)) {
    open <- strrep("[", n)
    writeLines(open, path)
    for (read in list(function() json_read(open), function() json_read(charToRaw(open)),
                      function() json_read_file(path), function() json_read_files(bind = FALSE, path))) {
      expect_error(read(), class = "tovrel_parse_error", regexp = "unexpected end of data")
    }
    expect_false(json_validate(open))
    expect_identical(json_read(good), expected)
  }
})

test_that("running out of memory while parsing is a memory error, not invalid JSON", {
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # 40 MB of input needs some 360 MB of parsed document: more than the
  # address space left under the limit.
  res <- run_child(r"(
    x <- c(charToRaw("["), rep(charToRaw("0,"), 2e7))
    x[length(x)] <- charToRaw("]")
    s <- rawToChar(x)
    calls <- list(
      read_raw = function() json_read(x),
      read_text = function() json_read(s),
      validate_raw = function() json_validate(x),
      validate_text = function() json_validate(s),
      validate_open = function() { x[length(x)] <- charToRaw(","); json_validate(x) },
      ndjson = function() json_read_ndjson(c(charToRaw("1\n"), x), data_frame = FALSE)
    )
    for (n in names(calls)) {
      out <- tryCatch({ calls[[n]](); "value" }, error = function(e) paste(class(e)[[1]], conditionMessage(e)))
      cat(sprintf("outcome %s: %s\n", n, out))
    }
  )", limit = "ulimit -v 450000")
  out <- child_lines(res, "outcome ")
  expect_length(out, 6)
  msg <- "tovrel_memory_error out of memory reading 40000001 bytes of JSON: yyjson could not allocate the document"
  # Validating a valid document needs no memory; an unclosed one is parsed
  # by yyjson to be sure, which runs out of memory before its end.
  expect_identical(out, c(paste("read_raw:", msg), paste("read_text:", msg),
                          "validate_raw: value", "validate_text: value",
                          paste("validate_open:", msg),
                          paste0("ndjson: tovrel_memory_error line 2: ", sub("^tovrel_memory_error ", "", msg))))
})

test_that("every empty array and data frame class is an object of its own", {
  skip_if_not_installed("data.table")
  # Attributes set by reference change the object itself, not a copy.
  first <- json_read("[]")
  data.table::setattr(first, "class", "changed")
  expect_identical(json_read("[]"), list())
  expect_identical(json_read('{"a":[],"b":[[]]}', simplify = "strict"), list(a = list(), b = list(list())))
  first <- .Call("tovrel_parse_str", "[]", 1L, 10, PACKAGE = "tovrel")
  data.table::setattr(first, "class", "changed")
  expect_identical(.Call("tovrel_parse_str", "[]", 1L, 10, PACKAGE = "tovrel"), logical(0))
  cl <- class(json_read('[{"a":1}]'))
  data.table::setattr(cl, "names", "changed")
  expect_identical(attributes(json_read('[{"a":1}]'))$class, "data.frame")
})

test_that("values that a read makes once for many stay apart when one is changed", {
  # empty arrays, and the names of objects with the same keys, in lists,
  # list columns and typed among their neighbours
  x <- json_read('[[], {"a": 1, "b": []}, {"a": 2, "b": []}, [[], ["x"], []]]')
  expected <- list(list(), list(a = 1L, b = list()), list(a = 2L, b = list()),
                   list(character(0), "x", character(0)))
  expect_identical(x, expected)
  x[[1]][[1]] <- TRUE
  names(x[[2]])[1] <- "z"
  attr(x[[4]][[1]], "changed") <- TRUE
  x[[3]]$b[[1]] <- NA
  expected[[1]] <- list(TRUE)
  names(expected[[2]])[1] <- "z"
  attr(expected[[4]][[1]], "changed") <- TRUE
  expected[[3]]$b <- list(NA)
  expect_identical(x, expected)
  records <- json_read('[{"id": 1, "tags": []}, {"id": 2, "tags": []}]', nested = "list")
  records$tags[[2]] <- "a"
  expect_identical(records$tags, list(list(), "a"))
})

test_that("the text routines read text marked as bytes as its bytes", {
  bytes <- function(x) { Encoding(x) <- "bytes"; x }
  good <- bytes("[\"caf\xc3\xa9\"]")
  bad <- bytes("[\"caf\xe9\"]")
  call <- function(routine, ...) .Call(routine, ..., PACKAGE = "tovrel")
  expect_identical(call("tovrel_parse_str", good, 1L, 5e7), "caf\u00e9")
  expect_identical(call("tovrel_parse_ndjson_str", bytes(paste0("1\n", good)), 1L, 5e7), list(1L, "caf\u00e9"))
  expect_true(call("tovrel_validate_str", good))
  expect_false(call("tovrel_validate_str", bad))
  expect_error(call("tovrel_parse_str", bad, 1L, 5e7), class = "tovrel_parse_error",
               regexp = "invalid JSON at byte 5: invalid UTF-8 encoding in string", fixed = TRUE)
  expect_error(call("tovrel_parse_ndjson_str", bad, 1L, 5e7), class = "tovrel_parse_error",
               regexp = "invalid JSON on line 1 at byte 5")
})

test_that("the sample documents read as jsonlite::fromJSON() reads them, as the vignette says", {
  skip_if_not_installed("jsonlite")
  dir <- sample_data_dir()
  skip_if(!nzchar(dir), "the sample documents are not here")
  # The one difference: ids beyond 2^53 rounded are warned of.
  warns <- c(twitter = "tovrel_precision_warning", citm_catalog = NA, canada = NA)
  for (name in names(warns)) {
    path <- file.path(dir, paste0(name, ".json"))
    want <- jsonlite::fromJSON(path)
    if (is.na(warns[[name]])) {
      expect_no_warning(got <- json_read_file(path))
    } else {
      expect_warning(got <- json_read_file(path), class = warns[[name]])
    }
    expect_identical(got, want, info = name)
    expect_identical(suppressWarnings(json_read(readBin(path, "raw", file.size(path)))), want, info = name)
  }
})

test_that("text as readLines() gives it, a vector of lines, reads as one text", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines(c("{", '  "id": 1,', '  "tags": ["a", "b"]', "}"), path)
  lines <- readLines(path)
  expect_identical(json_read(lines), json_read_file(path))
  expect_true(json_validate(lines))
  expect_identical(unclass(json_format(lines, pretty = FALSE)), '{"id":1,"tags":["a","b"]}')
  # Positions in errors count the vector's lines.
  err <- tryCatch(json_read(c("[1,", "2,", "3 4]")), tovrel_parse_error = identity)
  expect_identical(c(err$line, err$column), c(3, 3))
  # NDJSON lines one per element, as readLines() gives a file of them.
  events <- system.file("extdata", "events.ndjson", package = "tovrel")
  # (The file is UTF-8, which readLines() is told in any locale.)
  expect_identical(json_read_ndjson(readLines(events, encoding = "UTF-8")),
                   json_read_ndjson_file(events))
  bytes <- c('{"a":1}', '{"a":2}')
  Encoding(bytes) <- "bytes"
  expect_identical(json_read_ndjson(bytes), data.frame(a = 1:2))
  expect_error(json_read_ndjson(c('{"a":1}', NA)), class = "tovrel_arg_error",
               regexp = "line 2 is NA", fixed = TRUE)
})
