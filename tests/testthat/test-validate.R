# json_validate() answers TRUE from a scanner that builds no document, and
# asks yyjson otherwise: the two must agree on every input. Each case runs
# as a raw vector and, when it is ASCII or valid UTF-8 without NUL, as text.

expect_verdicts <- function(docs, valid) {
  bytes <- lapply(docs, function(doc) if (is.raw(doc)) doc else charToRaw(doc))
  names(bytes) <- vapply(bytes, function(b) paste(b, collapse = " "), "")
  expect_identical(vapply(bytes, json_validate, NA), setNames(rep(valid, length(bytes)), names(bytes)))
  text <- Filter(function(b) !any(b == as.raw(0)) && validUTF8(rawToChar(b)), bytes)
  text <- lapply(text, function(b) { x <- rawToChar(b); Encoding(x) <- "UTF-8"; x })
  expect_identical(vapply(text, json_validate, NA), setNames(rep(valid, length(text)), names(text)))
}

test_that("numbers are checked by their grammar, however large", {
  expect_verdicts(c("0", "-0", "-0.0e+00", "1E400", "-1e-400", "12.5E-3", "[0,-1,2.0e1]",
                    strrep("9", 400), paste0("-", strrep("7", 400), ".", strrep("1", 400), "e-99999999999999999999"),
                    "18446744073709551616", "-9223372036854775809"), TRUE)
  expect_verdicts(c("01", "-01", "-", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1E-", "0x1", "--1",
                    "1e5.0", "[1.]", "[-]", "[01]", "NaN", "-Infinity", "Infinity", "1 2"), FALSE)
})

test_that("literals, containers and whitespace follow the grammar", {
  expect_verdicts(c("true", "false", "null", "[]", "{}", "[[[[]]]]", '{"":{"":[]}}',
                    ' \t\r\n{"a" : [ null , false ] }\n', '[\n    1,\n    2\n]',
                    "\xef\xbb\xbf[1]", "\xef\xbb\xbf \"x\""), TRUE)
  expect_verdicts(c("", " ", "\n\t", "tru", "nul", "fals", "truex", "True", "[1,]", "[,1]",
                    '{"a":1,}', '{"a" 1}', '{"a":}', "{1:2}", '{"a",1}', "[1 2]", "[", "]",
                    '{"a":1]', "[}", "[1]x", "[1]]", "\v1", "\f1", "1\v", "[1,\f2]",
                    "\xa0 1", "[\xef\xbb\xbf1]", "\xef\xbb\xbf\xef\xbb\xbf1", "\xef\xbb\xbf",
                    "1\xef\xbb\xbf"), FALSE)
  expect_verdicts(list(as.raw(c(0x31, 0x00)), as.raw(c(0x00, 0x31)), as.raw(c(0x5b, 0x00, 0x5d))), FALSE)
})

test_that("escapes and surrogate pairs are checked as yyjson reads them", {
  expect_verdicts(c('"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u0000"', '"\\uFFFF\\u00e9"',
                    '"\\ud83d\\ude00"', '"\\uDBFF\\uDFFF"', '["\\ud800\\udc00x"]'), TRUE)
  expect_verdicts(c('"\\x"', '"\\U0041"', '"\\u12g4"', '"\\u123"', '"\\', '"\\u00',
                    '"\\ud800"', '"\\udc00"', '"\\udfff\\ud800"', '"\\ud800\\u0041"',
                    '"\\ud800x"', '"\\ud800\\ud800"', '"\\ud800\\"', '"abc'), FALSE)
})

test_that("strings must be UTF-8 without control characters", {
  utf8 <- function(...) as.raw(c(0x22, ..., 0x22))
  expect_verdicts(list(utf8(0xc2, 0x80), utf8(0xdf, 0xbf), utf8(0xe0, 0xa0, 0x80),
                       utf8(0xed, 0x9f, 0xbf), utf8(0xee, 0x80, 0x80), utf8(0xef, 0xbf, 0xbf),
                       utf8(0xf0, 0x90, 0x80, 0x80), utf8(0xf4, 0x8f, 0xbf, 0xbf),
                       utf8(0x7f)), TRUE)
  expect_verdicts(list(utf8(0x80), utf8(0xbf), utf8(0xc0, 0x80), utf8(0xc1, 0xbf),
                       utf8(0xe0, 0x9f, 0xbf), utf8(0xed, 0xa0, 0x80), utf8(0xed, 0xbf, 0xbf),
                       utf8(0xf0, 0x8f, 0xbf, 0xbf), utf8(0xf4, 0x90, 0x80, 0x80),
                       utf8(0xf5, 0x80, 0x80, 0x80), utf8(0xff), utf8(0xe2, 0x82),
                       utf8(0xe2, 0x28, 0xa1), utf8(0xf0, 0x9f, 0x98), utf8(0x00),
                       utf8(0x1f), utf8(0x0a), utf8(0x09)), FALSE)
})

test_that("a fault is found wherever it falls in a block of input", {
  # Runs are scanned 16 bytes at a time where 16 remain, byte by byte near
  # the end: every offset of a fault in a run, and of the run's end.
  for (k in 0:40) {
    pad <- strrep("a", k)
    expect_verdicts(c(paste0('"', pad, '"'), paste0('["', pad, '\\n', pad, '"]'),
                      paste0('"', pad, "\u00e9\u20ac\U0001F600", pad, '"'),
                      paste0(strrep(" ", k), "1", strrep("\n", k)),
                      paste0("[", strrep("1", k + 1), ".", strrep("0", k + 1), "]")), TRUE)
    expect_verdicts(c(paste0('"', pad, "\t", pad, '"'), paste0('"', pad, '\\q"'),
                      paste0('"', pad), paste0(strrep(" ", k), "1", strrep(" ", k), "\v"),
                      paste0("[", strrep("1", k + 1), "x]"), paste0("[1.", strrep("0", k), "e]")), FALSE)
    expect_verdicts(list(as.raw(c(0x22, rep(0x61, k), 0xed, 0xa0, 0x80, 0x22)),
                         as.raw(c(0x22, rep(0x61, k), 0xe3, 0x81, 0x22)),
                         as.raw(c(0x22, rep(0x61, k), 0x00, 0x22))), FALSE)
  }
})

test_that("nesting deeper than the scanner follows is left to yyjson", {
  deep <- 70000
  expect_verdicts(c(paste0(strrep("[", deep), strrep("]", deep)),
                    paste0(strrep('{"a":[', deep), "1", strrep("]}", deep))), TRUE)
  expect_verdicts(c(paste0(strrep("[", deep), strrep("]", deep - 1)),
                    paste0(strrep("[", deep), "}", strrep("]", deep - 1))), FALSE)
  res <- json_validate(paste0(strrep("[", deep), "}", strrep("]", deep - 1)), reason = TRUE)
  expect_s3_class(attr(res, "error"), "tovrel_parse_error")
})

test_that("a long validation stops soon after a time limit", {
  skip_on_os("windows")
  # The scanner reads a GB a second or more: half a second of it is enough.
  run <- limited_run('text <- paste0("[", strrep("{\\"a\\":[1,2]},", 1e6 * n), "0]")',
                     "stopifnot(json_validate(text))", target = 0.5, max_scale = 64)
  expect_stopped_early(run)
})
