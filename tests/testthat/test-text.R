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

# In a UTF-8 locale native text (as readLines() and readChar() give it) is
# UTF-8 already: it is checked, not converted.
skip_if_native_not_utf8 <- function() {
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "native encoding is not UTF-8")
}

utf8_cases <- list(
  two_bytes = c(0xc3, 0xa9),
  three_bytes = c(0xe3, 0x81, 0x82),
  four_bytes = c(0xf0, 0x9f, 0x98, 0x80),
  # long runs take the wide paths: ASCII by words, three-byte characters by blocks
  long_mixed = c(rep(charToRaw("abcdefgh"), 3), rep(c(0xe6, 0x97, 0xa5), 12), 0x21,
                 rep(c(0xc3, 0xa9, 0xf0, 0x9f, 0x98, 0x80), 4)),
  edges = c(0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xed, 0x9f, 0xbf, 0xee, 0x80, 0x80,
            0xf0, 0x90, 0x80, 0x80, 0xf4, 0x8f, 0xbf, 0xbf)
)

test_that("native UTF-8 text reads, validates and writes as the same text marked", {
  skip_if_native_not_utf8()
  for (name in names(utf8_cases)) {
    chars <- utf8_cases[[name]]
    doc <- c(charToRaw('{"'), chars, charToRaw('": ["'), chars, charToRaw('", 1]}'))
    native <- marked(doc, "unknown")
    utf8 <- marked(doc, "UTF-8")
    expect_identical(Encoding(native), "unknown")
    expect_identical(json_read(native), json_read(utf8), info = name)
    expect_true(json_validate(native), info = name)
    expect_identical(json_read_each(c(native, native)), json_read_each(c(utf8, utf8)), info = name)
    lines <- marked(c(doc, 0x0a, doc, 0x0a), "unknown")
    expect_identical(json_read_ndjson(lines), json_read_ndjson(marked(charToRaw(lines), "UTF-8")),
                     info = name)

    text <- marked(chars, "unknown")
    value <- marked(chars, "UTF-8")
    expect_identical(json_write(setNames(list(text), text)), json_write(setNames(list(value), value)),
                     info = name)
    expect_identical(json_write(factor(text)), json_write(value), info = name)
    df <- setNames(data.frame(x = text), text)
    expect_identical(json_write_ndjson(df), json_write_ndjson(setNames(data.frame(x = value), value)),
                     info = name)
    expect_identical(Encoding(json_write(text)), "UTF-8")
  }
  # invalid JSON in valid text: the same verdict and error as marked text
  broken <- c(charToRaw('{"'), 0xe3, 0x81, 0x82, charToRaw('": tru}'))
  expect_false(json_validate(marked(broken, "unknown")))
  marked_msg <- tryCatch(json_read(marked(broken, "UTF-8")), error = conditionMessage)
  expect_error(json_read(marked(broken, "unknown")), class = "tovrel_parse_error",
               regexp = marked_msg, fixed = TRUE)
})

test_that("native text that is not well-formed UTF-8 is refused in a UTF-8 locale", {
  skip_if_native_not_utf8()
  cases <- list(
    latin1_byte = 0xe9,
    lone_continuation = 0x80,
    overlong_two = c(0xc0, 0xaf),
    overlong_three = c(0xe0, 0x80, 0xaf),
    overlong_four = c(0xf0, 0x8f, 0xbf, 0xbf),
    surrogate = c(0xed, 0xa0, 0x80),
    above_max = c(0xf4, 0x90, 0x80, 0x80),
    no_such_lead = c(0xf5, 0x80, 0x80, 0x80),
    cut_short = c(0xe3, 0x81),
    bad_in_long_run = c(rep(c(0xe6, 0x97, 0xa5), 6), 0xed, 0xa0, 0x80, rep(c(0xe6, 0x97, 0xa5), 6))
  )
  write_msg <- "a string is not valid in the encoding it declares (the native one)"
  for (name in names(cases)) {
    bytes <- cases[[name]]
    for (doc in list(c(quoted(0x61, bytes)), c(0x5b, quoted(0x61), 0x2c, bytes, 0x5d),
                     c(0x7b, quoted(bytes), charToRaw(":1}")))) {
      x <- marked(doc, "unknown")
      expect_error(json_read(x), class = "tovrel_parse_error", regexp = encoding_msg,
                   fixed = TRUE, info = name)
      expect_false(json_validate(x), info = name)
      expect_error(json_read_ndjson(x), class = "tovrel_parse_error", regexp = encoding_msg,
                   fixed = TRUE, info = name)
      expect_identical(charToRaw(x), as.raw(doc))
    }
    for (s in list(marked(bytes, "unknown"), marked(c(0x61, bytes, 0x62), "unknown"))) {
      expect_error(json_write(list(a = "ok", b = s)), class = "tovrel_write_error",
                   regexp = write_msg, fixed = TRUE, info = name)
      expect_error(json_write(setNames(list(1), s)), class = "tovrel_write_error",
                   regexp = write_msg, fixed = TRUE, info = name)
      expect_error(json_write_ndjson(list("ok", s)), class = "tovrel_write_error",
                   regexp = paste("record 2:", write_msg), fixed = TRUE, info = name)
    }
  }
})

test_that("native text is taken exactly when it is well-formed UTF-8", {
  skip_if_native_not_utf8()
  # Random strings of characters at the edges of the rules, one byte in some
  # of them replaced by a byte where the rules change, checked against R's
  # own validUTF8(), alone and after a run that takes the wide paths.
  set.seed(21)
  chars <- list(0x61, c(0xc2, 0x80), c(0xdf, 0xbf), c(0xe0, 0xa0, 0x80), c(0xed, 0x9f, 0xbf),
                c(0xee, 0x80, 0x80), c(0xef, 0xbf, 0xbf), c(0xf0, 0x90, 0x80, 0x80),
                c(0xf4, 0x8f, 0xbf, 0xbf))
  swaps <- c(0x61, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xe0, 0xed, 0xf0, 0xf4, 0xf5, 0xff)
  run <- as.raw(c(rep(0x61, 9), rep(c(0xe6, 0x97, 0xa5), 5)))
  tails <- replicate(1500, simplify = FALSE, {
    b <- unlist(sample(chars, sample.int(4L, 1L), replace = TRUE))
    if (runif(1) < 0.6) b[sample.int(length(b), 1L)] <- sample(swaps, 1L)
    as.raw(b)
  })
  strings <- c(tails, lapply(tails, function(t) c(run, t)))
  valid <- vapply(strings, function(b) validUTF8(rawToChar(b)), NA)
  # refused by the encoding check, not later by the writer's own
  written <- vapply(strings, function(b) {
    tryCatch({
      json_write(rawToChar(b))
      "written"
    }, tovrel_write_error = function(e) {
      if (grepl("encoding it declares", conditionMessage(e))) "refused" else conditionMessage(e)
    })
  }, "")
  validated <- vapply(strings, function(b) json_validate(rawToChar(c(as.raw(0x22), b, as.raw(0x22)))), NA)
  hex <- vapply(strings, paste, "", collapse = " ")
  expect_identical(hex[written != ifelse(valid, "written", "refused")], character())
  expect_identical(hex[validated != valid], character())
  expect_gt(sum(valid), 300)
  expect_gt(sum(!valid), 300)
})

test_that("native text follows the locale as the session changes it", {
  skip_if_native_not_utf8()
  old <- Sys.getlocale("LC_CTYPE")
  on.exit(Sys.setlocale("LC_CTYPE", old), add = TRUE)
  x <- marked(quoted(0xc3, 0xa9), "unknown")
  expect_identical(json_read(x), "\u00e9")
  # In Latin-1 the same two bytes are two characters; in ASCII (C) neither is one.
  if (nzchar(suppressWarnings(Sys.setlocale("LC_CTYPE", "en_US.ISO-8859-1")))) {
    expect_identical(json_read(x), "\u00c3\u00a9")
    expect_identical(as.character(json_write(marked(c(0xc3, 0xa9), "unknown"))), '["\u00c3\u00a9"]')
    Sys.setlocale("LC_CTYPE", old)
  }
  skip_if(!nzchar(suppressWarnings(Sys.setlocale("LC_CTYPE", "C"))), "no C locale")
  expect_error(json_read(x), class = "tovrel_parse_error", regexp = encoding_msg, fixed = TRUE)
  expect_false(json_validate(x))
  Sys.setlocale("LC_CTYPE", old)
  expect_identical(json_read(x), "\u00e9")
  expect_true(json_validate(x))
})
