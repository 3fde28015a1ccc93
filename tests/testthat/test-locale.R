# Text in R's native encoding when that encoding is not UTF-8. `make test`
# runs the suite a second time under a Latin-1 locale, where these run; in a
# UTF-8 session they are skipped.

native <- function(...) rawToChar(as.raw(c(...)))

skip_if_native_utf8 <- function() {
  skip_if(l10n_info()[["UTF-8"]], "the native encoding is UTF-8")
}

test_that("Latin-1 native text is read and written as UTF-8", {
  skip_if_native_utf8()
  skip_if_not(l10n_info()[["Latin-1"]], "the native encoding is not Latin-1")
  cafe <- native(0x63, 0x61, 0x66, 0xe9)
  doc <- native(0x7b, 0x22, 0xe9, 0x22, 0x3a, 0x22, 0x63, 0x61, 0x66, 0xe9, 0x22, 0x7d)  # {"e":"cafe"}
  expect_identical(Encoding(doc), "unknown")
  want <- list("\u00e9" = "caf\u00e9")

  got <- json_read(doc)
  expect_identical(got, want)
  expect_identical(Encoding(c(names(got), got[[1]])), c("UTF-8", "UTF-8"))
  expect_true(json_validate(doc))
  expect_identical(json_read_each(c(a = doc)), list(a = want))
  lines <- paste0(doc, "\n", doc, "\n")
  expect_identical(json_read_ndjson(lines, data_frame = FALSE), list(want, want))
  expect_identical(json_read_ndjson(lines, data_frame = TRUE),
                   data.frame("\u00e9" = rep("caf\u00e9", 2), check.names = FALSE))

  out <- json_write(setNames(list(cafe), cafe), auto_unbox = TRUE)
  expect_identical(Encoding(out), "UTF-8")
  expect_identical(charToRaw(out), charToRaw(enc2utf8('{"caf\u00e9":"caf\u00e9"}')))
  df <- data.frame(x = c(cafe, NA))
  names(df) <- cafe
  expect_identical(json_write_ndjson(df), '{"caf\u00e9":"caf\u00e9"}\n{"caf\u00e9":null}\n')
  expect_identical(json_read(json_write(df)), data.frame("caf\u00e9" = c("caf\u00e9", NA), check.names = FALSE))
})

test_that("bytes invalid in the native encoding are refused and never altered", {
  skip_if_native_utf8()
  # Every byte is a character in Latin-1; in ASCII, the C locale's encoding,
  # no byte above 0x7f is.
  old <- Sys.getlocale("LC_CTYPE")
  on.exit(Sys.setlocale("LC_CTYPE", old), add = TRUE)
  skip_if(!nzchar(suppressWarnings(Sys.setlocale("LC_CTYPE", "C"))), "no C locale")
  doc <- native(0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0x63, 0xe9, 0x22, 0x7d)  # {"a":"c\xe9"}
  before <- charToRaw(doc)
  msg <- paste("`x` is not valid text in the encoding it declares, so it cannot be read as",
               "UTF-8 JSON; mark it with Encoding() or pass the bytes as a raw vector")

  expect_error(json_read(doc), class = "tovrel_parse_error", regexp = msg, fixed = TRUE)
  expect_error(json_read_ndjson(doc), class = "tovrel_parse_error", regexp = msg, fixed = TRUE)
  expect_error(json_read_ndjson(doc, data_frame = TRUE), class = "tovrel_parse_error",
               regexp = msg, fixed = TRUE)
  expect_error(json_read_each(doc), class = "tovrel_parse_error",
               regexp = sub("`x`", "`x[[1]]`", msg, fixed = TRUE), fixed = TRUE)
  expect_false(json_validate(doc))
  expect_error(json_write(list(a = "ok", b = doc)), class = "tovrel_write_error",
               regexp = "a string is not valid in the encoding it declares (the native one)", fixed = TRUE)
  expect_error(json_write_ndjson(list("ok", doc)), class = "tovrel_write_error",
               regexp = "record 2: a string is not valid in the encoding it declares (the native one)", fixed = TRUE)
  expect_identical(charToRaw(doc), before)
  expect_identical(Encoding(doc), "unknown")

  # Declared as what it is, the same bytes read.
  Encoding(doc) <- "latin1"
  expect_identical(json_read(doc), list(a = "c\u00e9"))
  expect_identical(json_read_ndjson(doc, data_frame = TRUE), data.frame(a = "c\u00e9"))
})

test_that("Latin-1 text with a byte Windows-1252 leaves undefined is refused in any locale", {
  doc <- native(0x22, 0x61, 0x81, 0x22)
  Encoding(doc) <- "latin1"
  msg <- "`x` is not valid text in the encoding it declares"
  expect_error(json_read(doc), class = "tovrel_parse_error", regexp = msg, fixed = TRUE)
  expect_error(json_read_ndjson(doc), class = "tovrel_parse_error", regexp = msg, fixed = TRUE)
  record <- native(0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0x81, 0x22, 0x7d)
  Encoding(record) <- "latin1"
  expect_error(json_read_ndjson(record, data_frame = TRUE), class = "tovrel_parse_error",
               regexp = msg, fixed = TRUE)
  expect_error(json_write(doc), class = "tovrel_write_error",
               regexp = "a string is not valid in the encoding it declares (latin1)", fixed = TRUE)
  expect_identical(charToRaw(doc), as.raw(c(0x22, 0x61, 0x81, 0x22)))
})
