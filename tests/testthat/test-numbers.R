# Integers beyond R's integers (bigint = "double", "string", "integer64")
# and numbers as text.

i64 <- function(x) bit64::as.integer64(x)

test_that("bigint decides what integers beyond R's integers become", {
  skip_if_not_installed("bit64")
  cases <- list(
    list(json = "505874924095815681",
         double = 505874924095815681, string = "505874924095815681",
         integer64 = i64("505874924095815681")),
    # within 2^53 a double is exact: only integer64 changes the type
    list(json = "[1, 4294967296, null]",
         double = c(1, 4294967296, NA), string = c(1, 4294967296, NA),
         integer64 = i64(c("1", "4294967296", NA))),
    list(json = "-2147483648", double = -2147483648, string = -2147483648,
         integer64 = i64("-2147483648")),
    list(json = "[1, 9007199254740993, null]",
         double = c(1, 9007199254740992, NA), string = c("1", "9007199254740993", NA),
         integer64 = i64(c("1", "9007199254740993", NA))),
    list(json = "[-9007199254740993, 2]",
         double = c(-9007199254740992, 2), string = c("-9007199254740993", "2"),
         integer64 = i64(c("-9007199254740993", "2"))),
    # a real among them: numbers stay numbers, as doubles
    list(json = "[1.5, 9007199254740993]",
         double = c(1.5, 9007199254740992), string = c("1.5", "9007199254740993"),
         integer64 = c(1.5, 9007199254740992)),
    # booleans go with the numbers, as in any numeric vector
    list(json = "[true, 9007199254740993]",
         double = c(1, 9007199254740992), string = c("TRUE", "9007199254740993"),
         integer64 = i64(c("1", "9007199254740993"))),
    list(json = "[9223372036854775807, -9223372036854775807]",
         double = c(2^63, -2^63), string = c("9223372036854775807", "-9223372036854775807"),
         integer64 = i64(c("9223372036854775807", "-9223372036854775807"))),
    # beyond 64 bits: kept as text by yyjson, never refused
    list(json = "123456789012345678901234567890",
         double = 123456789012345678901234567890, string = "123456789012345678901234567890"),
    # reals too large for a double are no integers
    list(json = "[1e400, 9007199254740993]",
         double = c(Inf, 9007199254740992), string = c("1e400", "9007199254740993"),
         integer64 = c(Inf, 9007199254740992)),
    # a string among numbers is a list under simplify = "strict" (below:
    # text under "mixed")
    list(json = '["a", 9007199254740993]',
         double = list("a", 9007199254740992), string = list("a", "9007199254740993"),
         integer64 = list("a", i64("9007199254740993"))),
    list(json = '[{"id": 505874924095815681}, {"id": 1}, {}]',
         double = data.frame(id = c(505874924095815681, 1, NA)),
         string = data.frame(id = c("505874924095815681", "1", NA)),
         integer64 = data.frame(id = i64(c("505874924095815681", "1", NA))))
  )
  for (case in cases) {
    for (mode in c("double", "string", "integer64")) {
      if (is.null(case[[mode]])) next
      expect_identical(json_read(case$json, bigint = mode, simplify = "strict"), case[[mode]],
                       info = paste(case$json, mode))
      expect_identical(json_read(charToRaw(case$json), bigint = mode, simplify = "strict"), case[[mode]],
                       info = paste(case$json, mode, "raw"))
      expect_identical(json_read('["a", 9007199254740993]', bigint = mode), c("a", "9007199254740993"))
    }
  }
  expect_identical(json_read('["a", 9007199254740993, 2]', simplify = "mixed", bigint = "string"),
                   c("a", "9007199254740993", "2"))
})

test_that("integer64 cannot hold what lies beyond its range: NA and a warning", {
  skip_if_not_installed("bit64")
  cases <- list(
    list(json = "[9223372036854775808, 1]", expected = i64(c(NA, "1")), lost = 1),
    # -2^63 is bit64's NA
    list(json = "-9223372036854775808", expected = i64(NA), lost = 1),
    list(json = "[123456789012345678901234567890, -123456789012345678901234567890, 5000000000]",
         expected = i64(c(NA, NA, "5000000000")), lost = 2)
  )
  for (case in cases) {
    w <- NULL
    value <- withCallingHandlers(
      json_read(case$json, bigint = "integer64"),
      tovrel_precision_warning = function(cond) {
        w <<- cond
        invokeRestart("muffleWarning")
      }
    )
    expect_identical(value, case$expected, info = case$json)
    expect_s3_class(w, "warning")
    expect_identical(w$lost, case$lost)
    expect_match(conditionMessage(w), "outside the range of integer64 .* read as NA", info = case$json)
  }
})

test_that("the default warns once, with a count, when it rounds integers", {
  expect_warning(
    value <- json_read("[9007199254740993, 9007199254740995, 9007199254740992, 1152921504606846976, 1]"),
    class = "tovrel_precision_warning",
    regexp = '^2 integers beyond 2\\^53 were rounded to the nearest double; use `bigint = "string"` or `bigint = "integer64"` to keep them exact$'
  )
  expect_identical(value, c(9007199254740992, 9007199254740996, 9007199254740992, 2^60, 1))
  w <- tryCatch(json_read('{"a": -9007199254740993}'), warning = identity)
  expect_identical(class(w), c("tovrel_precision_warning", "warning", "condition"))
  expect_match(conditionMessage(w), "^1 integer beyond 2\\^53 was rounded .* to keep it exact$")
  expect_identical(w$rounded, 1)
  # integers beyond 64 bits are rounded too
  expect_warning(json_read("[100000000000000000000000000000]"), class = "tovrel_precision_warning")

  # nothing to warn of: exact integers, reals, or the default given explicitly
  expect_no_warning <- function(expr) expect_warning(expr, regexp = NA)
  expect_no_warning(json_read("[9007199254740992, -9007199254740992, 1152921504606846976]"))
  expect_no_warning(json_read("[0.1, 1e300, 1e400]"))
  expect_no_warning(json_read("[9007199254740993]", bigint = "double"))
  expect_no_warning(json_read("[9007199254740993]", bigint = "string"))
})

test_that("every reader warns once for all it rounded", {
  count_warnings <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, tovrel_precision_warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    vapply(seen, function(w) w$rounded, 0)
  }
  big <- "9007199254740993"
  ndjson <- paste0('{"a":', big, '}\n{"a":', big, '}\n[', big, ']\n')
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeBin(charToRaw(sub("\\[.*\\]\n$", "", ndjson)), path)
  json_path <- tempfile(fileext = ".json")
  on.exit(unlink(json_path), add = TRUE)
  writeLines(sprintf("[%s, %s, [%s]]", big, big, big), json_path)

  expect_identical(count_warnings(json_read_each(c(big, sprintf("[%s, 1]", big), "2"))), 2)
  expect_identical(count_warnings(json_read_file(json_path)), 3)
  expect_identical(count_warnings(json_read_ndjson(ndjson, data_frame = FALSE)), 3)
  expect_identical(count_warnings(json_read_ndjson_file(path, data_frame = TRUE)), 2)
  expect_identical(count_warnings(json_stream_ndjson(path, function(df) NULL, chunk_lines = 1)), 2)
  expect_identical(count_warnings(json_read(sprintf("[[%s, 1], [2, 3]]", big), matrix = TRUE)), 1)
})

test_that("numbers mixed with strings are written in their shortest exact digits", {
  cases <- list(
    list(json = '["a", 0.30000000000000004, 1.2345678901234567]',
         expected = c("a", "0.30000000000000004", "1.2345678901234567")),
    list(json = '[100000, 1.5, "x"]', expected = c("100000", "1.5", "x")),
    list(json = '[100000, "x"]', expected = c("100000", "x")),
    # integral reals without ".0"; exponents where the digits would run long
    list(json = '["x", 1e5, 1.0, -0.0, 1e20, 1e21, 1e-7, 2.5e-300]',
         expected = c("x", "100000", "1", "-0", "100000000000000000000", "1e21", "1e-7", "2.5e-300")),
    # integers in full, raw numbers as written
    list(json = '["x", 9007199254740993, -9223372036854775808, 18446744073709551615, 123456789012345678901234567890, 1e400]',
         expected = c("x", "9007199254740993", "-9223372036854775808", "18446744073709551615",
                      "123456789012345678901234567890", "1e400")),
    list(json = '["x", true, false, null, 2]', expected = c("x", "TRUE", "FALSE", NA, "2"))
  )
  for (case in cases) {
    expect_identical(json_read(case$json, simplify = "mixed"), case$expected, info = case$json)
  }
  df <- json_read('[{"a": 0.1}, {"a": "x"}, {"a": 100000}, {}, {"a": 1e22}]', simplify = "mixed")
  expect_identical(df$a, c("0.1", "x", "100000", NA, "1e22"))

  # the text reads back as the very number
  set.seed(3)
  reals <- c(runif(200) * 10^sample(-20:20, 200, replace = TRUE), -runif(50), 2^(0:60))
  numbers <- json_read(json_write(reals))
  text <- json_read(sprintf('["s", %s', substring(json_write(reals), 2)), simplify = "mixed")
  expect_identical(as.numeric(text[-1]), numbers)
})
