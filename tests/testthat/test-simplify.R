test_that("arrays of scalars become the narrowest vector that holds them", {
  cases <- list(
    # As jsonlite reads it.
    list(json = "[]", expected = list()),
    list(json = "[null]", expected = NA),
    list(json = "[null, null, null]", expected = rep(NA, 3)),
    list(json = "[true, false, null]", expected = c(TRUE, FALSE, NA)),
    list(json = "[1, 2, null]", expected = c(1L, 2L, NA)),
    list(json = "[-1, -2147483647]", expected = c(-1L, -2147483647L)),
    list(json = "[true, 5]", expected = c(1L, 5L)),
    list(json = "[true, 2.5]", expected = c(1, 2.5)),
    list(json = "[1, 2.5]", expected = c(1, 2.5)),
    list(json = "[1.0]", expected = 1),
    list(json = "[2147483647]", expected = 2147483647L),
    list(json = "[-2147483647]", expected = -2147483647L),
    list(json = "[-2147483648]", expected = -2147483648),
    list(json = "[2147483648, 1]", expected = c(2147483648, 1)),
    list(json = "[null, 18446744073709551616, 1e400, -1e400]",
         expected = c(NA, 2^64, Inf, -Inf)),
    list(json = '["a", null]', expected = c("a", NA)),
    # escaped and plain strings together
    list(json = '["a", "b\\n", "\\u00e9"]', expected = c("a", "b\n", "\u00e9"))
  )
  for (case in cases) {
    for (level in c("strict", "mixed")) {
      expect_identical(json_read(case$json, simplify = level, bigint = "double"), case$expected,
                       info = paste(case$json, level))
    }
  }
})

test_that("long arrays convert in full", {
  ints <- c(seq_len(70000), NA)
  expect_identical(json_read(paste0("[", paste(c(1:70000, "null"), collapse = ","), "]")), ints)
  reals <- seq_len(70000) / 4
  expect_identical(json_read(paste0("[", paste(format(reals, nsmall = 2), collapse = ","), "]")), reals)
  words <- rep(c("x", "y\u00e9"), 35000)
  expect_identical(json_read(paste0('["', paste(words, collapse = '","'), '"]')), words)
})

test_that("simplify decides how strings mixed with other scalars are read", {
  cases <- list(
    list(json = '["a", 1]',
         strict = list("a", 1L), mixed = c("a", "1"), none = list("a", 1L)),
    list(json = '[1, "a"]',
         strict = list(1L, "a"), mixed = c("1", "a"), none = list(1L, "a")),
    list(json = '["x", true, null]',
         strict = list("x", TRUE, NULL), mixed = c("x", "TRUE", NA), none = list("x", TRUE, NULL)),
    list(json = '[1, 2]', strict = 1:2, mixed = 1:2, none = list(1L, 2L)),
    list(json = '[]', strict = list(), mixed = list(), none = list()),
    # each number is written in its own shortest exact digits
    list(json = '["a", 100000, 2]',
         strict = list("a", 100000L, 2L), mixed = c("a", "100000", "2"),
         none = list("a", 100000L, 2L)),
    list(json = '["a", 100000, 2.5]',
         strict = list("a", 100000L, 2.5), mixed = c("a", "100000", "2.5"),
         none = list("a", 100000L, 2.5)),
    list(json = '["a", 1, 2.5, false]',
         strict = list("a", 1L, 2.5, FALSE), mixed = c("a", "1", "2.5", "FALSE"),
         none = list("a", 1L, 2.5, FALSE))
  )
  for (case in cases) {
    for (level in c("strict", "mixed", "none")) {
      expect_identical(json_read(case$json, simplify = level), case[[level]],
                       info = paste(case$json, level))
    }
  }
})

test_that("arrays holding arrays or objects stay lists; each element simplified alone", {
  cases <- list(
    list(json = "[1, [2, 3]]", strict = list(1L, 2:3), none = list(1L, list(2L, 3L))),
    list(json = "[[1], [2]]", strict = list(1L, 2L), none = list(list(1L), list(2L))),
    list(json = '[[1, "a"], ["b"]]', strict = list(list(1L, "a"), "b"),
         none = list(list(1L, "a"), list("b"))),
    list(json = '[{"a": 1}, 2]', strict = list(list(a = 1L), 2L), none = list(list(a = 1L), 2L)),
    list(json = '{"m": [[true], []]}', strict = list(m = list(TRUE, logical(0))),
         none = list(m = list(list(TRUE), list())))
  )
  for (case in cases) {
    expect_identical(json_read(case$json, matrix = FALSE, simplify = "strict"), case$strict,
                     info = case$json)
    expect_identical(json_read(case$json, simplify = "none"), case$none, info = case$json)
  }
  expect_identical(json_read('[[1, "a"], ["b"]]', matrix = FALSE), list(c("1", "a"), "b"))
})

test_that("arrays of objects are data frames only while cells are allowed", {
  records <- '[{"a": 1}, {"a": 2}]'
  expect_identical(json_read(records), data.frame(a = 1:2))
  as_list <- list(list(a = 1L), list(a = 2L))
  expect_identical(json_read(records, max_cells = 0), as_list)
  expect_identical(json_read(records, simplify = "none"), as_list)
  expect_identical(json_read("[]", max_cells = 0), list())
})

test_that("a simplify level outside the named ones behaves as strict", {
  for (level in list(NA_integer_, 3L, -1L)) {
    expect_identical(.Call("tovrel_parse_str", '["a", 1]', level, 10, PACKAGE = "tovrel"),
                     list("a", 1L))
    expect_identical(.Call("tovrel_parse_str", "[1, null]", level, 10, PACKAGE = "tovrel"),
                     c(1L, NA))
  }
  # The routine reads an empty array as logical(0), whatever the readers do.
  expect_identical(.Call("tovrel_parse_str", '{"a": []}', 1L, 10, PACKAGE = "tovrel"), list(a = logical(0)))
  expect_identical(.Call("tovrel_parse_ndjson_str", "[]", 2L, 10, PACKAGE = "tovrel"), list(logical(0)))
})

test_that("values shared between results are copied before they change", {
  # Empty arrays and the class of data frames are one object each, shared by
  # every result; changing one result must leave the others alone.
  x <- json_read('{"a": [], "b": [], "c": [{"id": 1}], "d": [{"id": 2}]}')
  x$a[2] <- TRUE
  attr(x$b, "note") <- "changed"
  class(x$c) <- c("special", "data.frame")
  expect_identical(x$a, list(NULL, TRUE))
  expect_identical(x$b, structure(list(), note = "changed"))
  expect_identical(class(x$d), "data.frame")
  again <- json_read('{"a": [], "b": [], "c": [{"id": 1}]}')
  expect_identical(again$a, list())
  expect_identical(again$b, list())
  expect_identical(class(again$c), "data.frame")
})
