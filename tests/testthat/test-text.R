marked <- function(bytes, encoding) {
  x <- rawToChar(as.raw(bytes))
  Encoding(x) <- encoding
  x
}

quoted <- function(...) c(0x22, ..., 0x22)

encoding_msg <- paste(
  "`x` is not valid text in the encoding it declares, so it cannot be read as",
  "UTF-8 JSON; mark it with Encoding() or pass the bytes as a raw vector"
)

test_that("text in any declared encoding is read as UTF-8", {
  cases <- list(
    list(x = marked(quoted(0xe9), "latin1"), expected = "\u00e9"),
    list(x = marked(c(0x7b, quoted(0xe9), 0x3a, 0x31, 0x7d), "latin1"),
         expected = list("\u00e9" = 1L)),
    list(x = marked(quoted(0xc3, 0xa9), "UTF-8"), expected = "\u00e9"),
    # a string declared as bytes is read as its bytes, which are UTF-8 here
    list(x = marked(quoted(0xc3, 0xa9), "bytes"), expected = "\u00e9")
  )
  for (case in cases) {
    expect_identical(json_read(case$x), case$expected, info = Encoding(case$x))
    expect_true(json_validate(case$x))
  }
  expect_identical(Encoding(json_read(marked(quoted(0xe9), "latin1"))), "UTF-8")
  for (encoding in c("unknown", "latin1", "UTF-8", "bytes")) {
    ascii <- marked(charToRaw('{"a": ["b"]}'), encoding)
    expect_identical(json_read(ascii), list(a = "b"), info = encoding)
    expect_true(json_validate(ascii))
  }
})

test_that("text that is invalid in its declared encoding is refused, not altered", {
  # bytes that Windows-1252 leaves unassigned have no faithful conversion
  for (byte in c(0x81, 0x8d, 0x8f, 0x90, 0x9d)) {
    x <- marked(quoted(0x61, byte), "latin1")
    expect_error(json_read(x), class = "tovrel_parse_error", regexp = encoding_msg, fixed = TRUE)
    expect_false(json_validate(x))
  }
  expect_type(json_read(marked(quoted(0x80), "latin1")), "character")

  # text declared UTF-8 is passed on as it is, and the reader checks it
  bad_utf8 <- marked(quoted(0x61, 0xff), "UTF-8")
  expect_error(json_read(bad_utf8), class = "tovrel_parse_error",
               regexp = "invalid JSON at byte 2: invalid UTF-8 encoding in string", fixed = TRUE)
  expect_false(json_validate(bad_utf8))
})

test_that("native text with bytes the native encoding lacks is refused", {
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "native encoding is not UTF-8")
  native <- marked(quoted(0xe9), "unknown")
  expect_error(json_read(native), class = "tovrel_parse_error",
               regexp = "encoding it declares|invalid UTF-8 encoding")
  expect_false(json_validate(native))
})
