expect_json <- function(x, json, ...) {
  expect_identical(json_write(x, ...), json_text(json))
}

test_that("values map to JSON by kind, with and without auto_unbox", {
  named_empty <- setNames(list(), character(0))
  cases <- list(
    list(NULL, "null", "null"),
    list(list(), "[]", "[]"),
    list(named_empty, "{}", "{}"),
    list(structure(integer(0), names = character(0)), "[]", "[]"),
    list(1L, "[1]", "1"),
    list("a", '["a"]', '"a"'),
    list(I(1L), "[1]", "[1]"),
    list(list(1), "[[1]]", "[1]"),
    list(list(NULL, list()), "[null,[]]", "[null,[]]"),
    list(c(TRUE, FALSE, NA), "[true,false,null]", "[true,false,null]"),
    list(NA, "[null]", "null"),
    list(c(1.5, NA, NaN, Inf, -Inf), "[1.5,null,null,null,null]",
         "[1.5,null,null,null,null]"),
    list(c(1L, NA), "[1,null]", "[1,null]"),
    list(c("a", NA), '["a",null]', '["a",null]'),
    list(matrix(1:4, 2), "[[1,3],[2,4]]", "[[1,3],[2,4]]"),
    list(structure(1:2, class = "foo"), "[1,2]", "[1,2]"),
    list(list(a = 1, b = list(c = "x")), '{"a":[1],"b":{"c":["x"]}}',
         '{"a":1,"b":{"c":"x"}}')
  )
  for (case in cases) {
    expect_json(case[[1]], case[[2]])
    expect_json(case[[1]], case[[3]], auto_unbox = TRUE)
  }
})

test_that("names become keys only when every element has one", {
  cases <- list(
    list(c(a = 1), '{"a":1}'),
    list(c(a = 1, b = 2), '{"a":1,"b":2}'),
    list(c(a = 1, 2), "[1,2]"),
    list(setNames(1:2, c("a", NA)), "[1,2]"),
    list(list(a = 1, 2), "[1,2]"),
    list(list(a = 1, a = 2), '{"a":1,"a":2}'),
    list(list(`"k"` = 1), '{"\\"k\\"":1}')
  )
  for (case in cases) {
    expect_json(case[[1]], case[[2]], auto_unbox = TRUE)
  }
  # Names win over unboxing.
  expect_json(c(a = 1), '{"a":1}')
})

test_that("whole doubles are integers; others keep the shortest exact digits", {
  expect_json(c(3, -0, 1e15), "[3,0,1000000000000000]")
  expect_json(c(0.1, 1/3, -2.5e-8, 5e-324), "[0.1,0.3333333333333333,-2.5e-8,5e-324]")
  # The integer range ends just below 2^63.
  expect_json(-2^63, "[-9223372036854775808]")
  expect_json(2^63 - 1024, "[9223372036854774784]")
  expect_json(2^63, "[9223372036854776000.0]")
  expect_json(-2^64, "[-18446744073709552000.0]")
})

test_that("factors are written as their level strings", {
  f <- factor(c("a", NA, "b"))
  expect_json(f, '["a",null,"b"]')
  expect_json(f[1], '"a"', auto_unbox = TRUE)
  odd <- structure(c(0L, 3L, 2L, -1L), levels = c("a", "b"), class = "factor")
  expect_json(odd, '[null,null,"b",null]')
  expect_json(structure(1L, levels = NA_character_, class = "factor"), "[null]")
  expect_json(structure(1:2, class = "factor"), "[null,null]")
  expect_error(
    json_write(structure(1L, levels = 1:2, class = "factor")),
    class = "tovrel_unsupported_type",
    regexp = "cannot serialize a factor whose levels are 'integer', not character"
  )
})

test_that("integer64 values are exact 64-bit integers", {
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("9223372036854775807", NA, "-5", "4611686018427387904"))
  expect_json(x, "[9223372036854775807,null,-5,4611686018427387904]")
  expect_json(x[3], "-5", auto_unbox = TRUE)
  expect_error(
    json_write(structure(1L, class = "integer64")),
    class = "tovrel_unsupported_type",
    regexp = "cannot serialize an integer64 stored as 'integer'"
  )
})

test_that("strings are escaped and written as UTF-8 from any declared encoding", {
  expect_json("\"q\" \\ \n\t / \001", '["\\"q\\" \\\\ \\n\\t / \\u0001"]')
  utf8 <- "caf\u00e9 \U0001F600"
  expect_json(utf8, paste0('["', utf8, '"]'))
  expect_identical(Encoding(json_write(utf8)), "UTF-8")
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  expect_json(latin1, '["caf\u00e9"]')
  expect_json(structure(1L, levels = latin1, class = "factor"), '["caf\u00e9"]')
  expect_json(setNames(list(1), latin1), '{"caf\u00e9":[1]}')
})

test_that("strings that cannot become UTF-8 are refused", {
  bytes <- "a\xff"
  Encoding(bytes) <- "bytes"
  msg_bytes <- 'a string is marked "bytes", an unknown encoding that cannot be converted to the UTF-8 JSON requires'
  expect_error(json_write(bytes), class = "tovrel_write_error", regexp = msg_bytes, fixed = TRUE)
  expect_error(json_write(setNames(list(1), bytes)), class = "tovrel_write_error",
               regexp = msg_bytes, fixed = TRUE)
  latin1 <- "\x81"
  Encoding(latin1) <- "latin1"
  expect_error(
    json_write(latin1), class = "tovrel_write_error", fixed = TRUE,
    regexp = "a string is not valid in the encoding it declares (latin1), so it cannot be converted to the UTF-8 JSON requires"
  )
  bad_utf8 <- "a\xffb"
  Encoding(bad_utf8) <- "UTF-8"
  expect_error(json_write(bad_utf8), class = "tovrel_write_error",
               regexp = "could not write JSON: invalid utf-8 encoding in string")
})

test_that("values without a JSON form are refused by type", {
  cases <- list(
    list(new.env(), "environment"),
    list(1i, "complex"),
    list(as.raw(1), "raw"),
    list(function() 1, "closure"),
    list(quote(a), "symbol"),
    list(list(1, list(sum)), "builtin")
  )
  for (case in cases) {
    expect_error(
      json_write(case[[1]]), class = "tovrel_unsupported_type", fixed = TRUE,
      regexp = sprintf("cannot serialize an R object of type '%s'", case[[2]])
    )
  }
  lt <- as.POSIXlt("2024-01-01", tz = "UTC")
  for (x in list(lt, list(a = lt))) {
    expect_error(json_write(x), class = "tovrel_unsupported_type", fixed = TRUE,
                 regexp = "cannot serialize a POSIXlt; convert it with as.POSIXct() first")
  }
})

nest <- function(x, levels) {
  for (i in seq_len(levels)) x <- list(x)
  x
}

test_that("arrays and objects nest to 1000 levels", {
  deep <- nest(list(), 999)
  expect_identical(nchar(json_write(deep)), 2000L)
  expect_error(json_write(list(deep)), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  expect_error(json_write(nest(list(a = 1), 999)), class = "tovrel_depth_error")
  # A scalar or null at depth 1001 is no container.
  innermost <- nest(1, 1000)
  expect_identical(json_write(innermost, auto_unbox = TRUE),
                   json_text(paste0(strrep("[", 1000), "1", strrep("]", 1000))))
  expect_error(json_write(innermost), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  expect_silent(json_write(nest(NULL, 1000)))
})

test_that("pretty output indents by two spaces; empty containers and arrays of scalars stay on one line", {
  x <- list(a = 1:3, b = list(), c = setNames(list(), character(0)), d = list(e = "f, ]"),
            m = matrix(1:4, 2), l = list(1, list(2)))
  expect_identical(
    json_write(x, pretty = TRUE),
    json_text(paste0('{\n  "a": [1, 2, 3],\n  "b": [],\n  "c": {},\n  "d": {\n    "e": ["f, ]"]\n  },\n',
                     '  "m": [\n    [1, 3],\n    [2, 4]\n  ],\n  "l": [\n    [1],\n    [\n      [2]\n    ]\n  ]\n}'))
  )
  # As jsonlite lays it out, whatever the indent.
  skip_if_not_installed("jsonlite")
  for (x in list(x[-3], head(mtcars, 3), list(a = list(b = list(c = 1:2, d = "x"))))) {
    expect_identical(as.character(json_write(x, pretty = TRUE)),
                     as.character(jsonlite::toJSON(x, pretty = TRUE, digits = NA)))
  }
  expect_identical(json_write(list(a = 1:2, b = list(c = 1)), pretty = TRUE, indent = 4),
                   json_text('{\n    "a": [1, 2],\n    "b": {\n        "c": [1]\n    }\n}'))
  expect_identical(json_write(list(a = 1:2), pretty = TRUE, indent = 0), json_write(list(a = 1:2)))
  for (x in list(list(), setNames(list(), character(0)), NULL)) {
    expect_identical(json_write(x, pretty = TRUE), json_write(x))
  }
  expect_identical(json_write(1, pretty = TRUE, auto_unbox = TRUE), json_text("1"))
})

test_that("matrices and arrays are written as arrays of their rows", {
  cases <- list(
    list(matrix(1:6, 2), "[[1,3,5],[2,4,6]]"),
    list(matrix(1, 1, 1), "[[1]]"),
    list(matrix(integer(0), 0, 3), "[]"),
    list(matrix(integer(0), 2, 0), "[[],[]]"),
    # Names and dimnames are not keys: the shape wins, as it does over unboxing.
    list(matrix(c("a", NA), 1, dimnames = list("r", c("x", "y"))), '[["a",null]]'),
    list(structure(c(0, 1), dim = 1:2, class = "Date"), '[["1970-01-01","1970-01-02"]]'),
    list(array(1:8, c(2, 2, 2)), "[[[1,5],[3,7]],[[2,6],[4,8]]]"),
    list(array(1:3), "[1,2,3]"),
    list(list(m = I(matrix(c(TRUE, FALSE), 2))), '{"m":[[true],[false]]}')
  )
  for (case in cases) {
    expect_json(case[[1]], case[[2]])
    expect_json(case[[1]], case[[2]], auto_unbox = TRUE)
  }
  # A list matrix holds values, unboxed on request.
  m <- matrix(list(1, "a", NULL, 1:2), 2)
  expect_json(m, '[[[1],null],[["a"],[1,2]]]')
  expect_json(m, '[[1,null],["a",[1,2]]]', auto_unbox = TRUE)
  # Element [i, j, k] is at [[i]][[j]][[k]] of the nested arrays.
  a <- array(seq_len(2 * 3 * 4) + 0.25, c(2, 3, 4))
  back <- json_read(json_write(a), simplify = "none")
  expect_identical(back, lapply(1:2, function(i) lapply(1:3, function(j) as.list(a[i, j, ]))))
  # Each row is a level of nesting.
  expect_silent(json_write(nest(matrix(1:4, 2), 998)))
  expect_error(json_write(nest(matrix(1:4, 2), 999)), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
})

test_that("json_write() gives text of class json, printed as the JSON itself", {
  json <- json_write(list(a = "caf\u00e9", b = "q\"uote"), auto_unbox = TRUE)
  text <- '{"a":"caf\u00e9","b":"q\\"uote"}'
  expect_identical(class(json), c("tovrel_json", "json", "character"))
  expect_true(json == text)
  expect_identical(as.character(json), text)
  expect_identical(Encoding(json), "UTF-8")
  expect_output(expect_identical(print(json), json), text, fixed = TRUE)
  expect_identical(capture.output(print(json_write(list(1), pretty = TRUE))), c("[", "  [1]", "]"))
  # The other writers give plain text or bytes.
  expect_identical(class(json_write_raw(1)), "raw")
  expect_identical(class(json_write_ndjson(list(1))), "character")
})

test_that("tovrel and jsonlite load in either order without replacing each other's print method", {
  skip_if_not_installed("jsonlite")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  orders <- list(c("jsonlite", "tovrel"), c("tovrel", "jsonlite"))
  for (order in orders) {
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      sprintf("library(%s)", order),
      "print(json_write(list(a = 1)))",
      "print(jsonlite::toJSON(list(b = 2)))",
      "print(json_write(list(c = jsonlite::toJSON(3))))"
    ), script)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                   stdout = TRUE, stderr = TRUE)
    info <- paste(order, collapse = " then ")
    expect_false(any(grepl("overwritten", out)), info = info)
    expect_identical(trimws(out), c('{"a":[1]}', '{"b":[2]}', '{"c":[3]}'), info = info)
  }
})

test_that("the writer options are checked before any work", {
  bad_digits <- list(-1, 7, 1.5, NA, "3", c(1, 2), TRUE, NULL, Inf)
  path <- tempfile()
  writers <- list(
    function(d) json_write(1, time_digits = d),
    function(d) json_write_raw(1, time_digits = d),
    function(d) json_write_file(1, path, time_digits = d),
    function(d) json_write_ndjson(list(1), time_digits = d),
    function(d) json_write_ndjson_raw(list(1), time_digits = d),
    function(d) json_write_ndjson_file(list(1), path, time_digits = d)
  )
  for (write in writers) {
    for (d in bad_digits) {
      expect_error(write(d), class = "tovrel_arg_error",
                   regexp = "`time_digits` must be a whole number from 0 to 6", fixed = TRUE)
    }
    expect_no_error(write(6L))
    unlink(path)
  }
  expect_error(json_write_file(1, path, time_digits = 9), class = "tovrel_arg_error")
  expect_false(file.exists(path))
  # The option routines refuse what they cannot use, whoever calls them.
  expect_error(.Call(tovrel:::tovrel_write_json, 1, list(time_digits = 9L)),
               class = "tovrel_arg_error", regexp = "`time_digits` must be a whole number from 0 to 6")
  expect_error(.Call(tovrel:::tovrel_write_ndjson, list(1), "pretty"),
               class = "tovrel_arg_error", regexp = "must be a named list")
  # Options not given keep their defaults; the NDJSON records stay compact.
  expect_identical(.Call(tovrel:::tovrel_write_json, list(1), list()), "[[1]]")
  expect_identical(.Call(tovrel:::tovrel_write_ndjson, list(list(1:2)), list(pretty = TRUE, raw = TRUE)),
                   charToRaw("[[1,2]]\n"))
})

test_that("json_write_raw() returns the same text as bytes", {
  x <- list(a = "caf\u00e9", b = 1:3)
  expect_identical(json_write_raw(x), charToRaw(json_write(x)))
  expect_identical(json_write_raw(list()), charToRaw("[]"))
  expect_identical(json_write_raw(x, pretty = TRUE, auto_unbox = TRUE),
                   charToRaw(json_write(x, pretty = TRUE, auto_unbox = TRUE)))
})

test_that("switches must be TRUE or FALSE", {
  for (bad in list(NA, "yes", c(TRUE, FALSE), NULL, 1)) {
    expect_error(json_write(1, pretty = bad), class = "tovrel_arg_error",
                 regexp = "`pretty` must be TRUE or FALSE", fixed = TRUE)
    expect_error(json_write_raw(1, auto_unbox = bad), class = "tovrel_arg_error",
                 regexp = "`auto_unbox` must be TRUE or FALSE", fixed = TRUE)
  }
  # The routine itself takes anything but FALSE as true.
  expect_identical(.Call(tovrel:::tovrel_write, 1L, FALSE, NA, NULL), charToRaw("1"))
})

test_that("json_write_file() writes the text and a newline, gzip for .gz", {
  x <- list(a = 1:2, b = "caf\u00e9")
  path <- tempfile(fileext = ".json")
  gz <- tempfile(fileext = ".json.gz")
  on.exit(unlink(c(path, gz)), add = TRUE)
  expect_identical(json_write_file(x, path, auto_unbox = TRUE), path)
  expect_identical(readBin(path, "raw", 1000), c(json_write_raw(x, auto_unbox = TRUE), as.raw(10)))
  expect_identical(readLines(path, encoding = "UTF-8"), as.character(json_write(x, auto_unbox = TRUE)))
  json_write_file(x, gz, pretty = TRUE)
  con <- gzfile(gz, "rb")
  on.exit(close(con), add = TRUE)
  expect_identical(readBin(con, "raw", 1000), c(json_write_raw(x, pretty = TRUE), as.raw(10)))
  expect_identical(readBin(gz, "raw", 2), as.raw(c(0x1f, 0x8b)))
})

test_that("json_write_file() leaves no partial file when writing fails", {
  dir <- tempfile("tovrel-write-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- file.path(dir, "out.json")
  expect_error(json_write_file(list(1, new.env()), path), class = "tovrel_unsupported_type")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
  writeLines("old", path)
  expect_error(json_write_file(list(1, new.env()), path), class = "tovrel_unsupported_type")
  expect_identical(readLines(path), "old")
  expect_error(json_write_file(1, NA_character_), class = "tovrel_arg_error")
  expect_error(json_write_file(1, path, pretty = NA), class = "tovrel_arg_error")
})

test_that("json_write_file() writes to a connection", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path), add = TRUE)
  con <- file(path)
  json_write_file(c(a = 1), con)
  expect_identical(readBin(path, "raw", 100), charToRaw('{"a":1}\n'))
})

test_that("doubles read back exactly", {
  awkward <- c(0.1, 0.2 + 0.1, 1/3, 2/3, pi, 1e-300, 5e-324,
               2.2250738585072014e-308, 1.7976931348623157e308, 2^53 + 2,
               -2^53, 1e21, 1e22, 123456789.123456789, -1.5e-10, 2^63, -2^63,
               -2^64, 1e300)
  expect_identical(json_read(json_write(awkward)), awkward)
  for (x in awkward) {
    expect_identical(as.double(json_read(json_write(x, auto_unbox = TRUE))), x)
  }
  # Negative zero is written as the integer 0.
  back <- json_read(json_write(c(-0, 0.5)))
  expect_identical(1 / back[1], Inf)
})

test_that("values and data frames survive a round trip", {
  df <- data.frame(a = c(1L, NA, 3L), b = c(0.5, NA, 1/3), c = c("x", NA, "caf\u00e9"),
                   d = c(TRUE, NA, FALSE))
  expect_identical(json_read(json_write(df)), df)
  x <- list(a = 1L, b = list(c = "x", d = 1:2, e = NULL), f = c(TRUE, FALSE))
  expect_identical(json_read(json_write(x, auto_unbox = TRUE)), x)
  path <- tempfile(fileext = ".json.gz")
  on.exit(unlink(path), add = TRUE)
  json_write_file(df, path, pretty = TRUE)
  expect_identical(json_read_file(path), df)
})

test_that("na writes missing and non-finite values as null or by name, in every kind", {
  cases <- list(
    list(c(1, NA, NaN, Inf, -Inf), '[1,null,null,null,null]', '[1,"NA","NaN","Inf","-Inf"]'),
    list(c(1L, NA), '[1,null]', '[1,"NA"]'),
    list(c(TRUE, NA), '[true,null]', '[true,"NA"]'),
    list(c("a", NA), '["a",null]', '["a","NA"]'),
    list(factor(c("a", NA)), '["a",null]', '["a","NA"]'),
    list(.Date(c(0, NA)), '["1970-01-01",null]', '["1970-01-01","NA"]'),
    list(.POSIXct(c(0, NA), tz = "UTC"), '["1970-01-01T00:00:00Z",null]', '["1970-01-01T00:00:00Z","NA"]')
  )
  for (case in cases) {
    expect_identical(json_write(case[[1]]), json_text(case[[2]]))
    expect_identical(json_write(case[[1]], na = "null"), json_text(case[[2]]))
    expect_identical(json_write(case[[1]], na = "string"), json_text(case[[3]]))
    # Outside records there is nothing to leave out.
    expect_identical(json_write(case[[1]], na = "omit"), json_text(case[[2]]))
  }
  skip_if_not_installed("jsonlite")
  x <- list(a = c(1, NA, NaN, Inf), b = c("x", NA), c = c(NA, TRUE))
  expect_identical(as.character(json_write(x, na = "string")),
                   as.character(jsonlite::toJSON(x, na = "string", digits = NA)))
  skip_if_not_installed("bit64")
  expect_identical(json_write(bit64::as.integer64(c(1, NA)), na = "string"), json_text('[1,"NA"]'))
})

test_that("digits rounds doubles to decimal places, or with I() to significant digits", {
  x <- c(pi, -1/3, 123456.789, 0.125, 2.5, 1e-10, -0.001, 1e20, 100, NA)
  cases <- list(
    list(NA, '[3.141592653589793,-0.3333333333333333,123456.789,0.125,2.5,1e-10,-0.001,100000000000000000000.0,100,null]'),
    # Tiny numbers keep their significant digits, as jsonlite keeps them;
    # whole numbers are exact.
    list(2, '[3.14,-0.33,123456.79,0.12,2.5,1e-10,0,100000000000000000000.0,100,null]'),
    list(0, '[3,0,123457,0,2,1e-10,0,100000000000000000000.0,100,null]'),
    # From 10 places on, at most 15 significant digits: none made up.
    list(15, '[3.14159265358979,-0.333333333333333,123456.789,0.125,2.5,1e-10,-0.001,100000000000000000000.0,100,null]'),
    list(I(3), '[3.14,-0.333,1.23e+05,0.125,2.5,1e-10,-0.001,1e+20,100,null]'),
    list(I(1), '[3,-0.3,1e+05,0.1,2,1e-10,-0.001,1e+20,1e+02,null]')
  )
  for (case in cases) {
    expect_identical(json_write(x, digits = case[[1]]), json_text(case[[2]]), info = format(case[[1]]))
  }
  expect_identical(json_write(1e-9, digits = 3), json_text("[1e-09]"))
  expect_identical(json_write(123456.789, digits = 15), json_text("[123456.789]"))
  # Integers are exact whatever the digits; rounded text reads back as the
  # rounded number.
  expect_identical(json_write(123456789L, digits = I(2)), json_text("[123456789]"))
  expect_equal(json_read(json_write(x[1:5], digits = 4)), round(x[1:5], 4))
  expect_equal(json_read(json_write(x[1:5], digits = I(4))), signif(x[1:5], 4))
  skip_if_not_installed("jsonlite")
  y <- c(pi, 1/3, 123456.789, 2.5, 1e-3, 1e-9, 1e-5, 2e-5, 0.000123456, 10000000000.5,
         -12345678901.5, 1.5e-300, 2/3, 123456789012345.67)
  for (d in list(0, 2, 3, 4, 9, 10, 15, 17, I(2), I(5))) {
    expect_identical(as.character(json_write(y, digits = d)),
                     as.character(jsonlite::toJSON(y, digits = d)), info = format(d))
  }
})

test_that("factor = 'integer' writes the level codes", {
  f <- factor(c("b", NA, "a"))
  expect_identical(json_write(f, factor = "integer"), json_text("[2,null,1]"))
  expect_identical(json_write(data.frame(f = f), factor = "integer"),
                   json_text('[{"f":2},{"f":null},{"f":1}]'))
  expect_identical(json_write(f, factor = "integer", na = "string"), json_text('[2,"NA",1]'))
})

test_that("force writes what has no JSON form as null, with one warning for the call", {
  x <- list(a = 1, env = globalenv(), fun = sum, ptr = new("externalptr"), z = 1i)
  expect_error(json_write(x), class = "tovrel_unsupported_type",
               regexp = "cannot serialize an R object of type 'environment'", fixed = TRUE)
  for (writer in list(json_write, json_write_ndjson)) {
    w <- tryCatch(writer(list(x), force = TRUE), warning = identity)
    expect_s3_class(w, "tovrel_force_warning")
    expect_match(conditionMessage(w), "^4 values that JSON cannot represent .* were written as null")
  }
  expect_identical(suppressWarnings(json_write(x, force = TRUE)),
                   json_text('{"a":[1],"env":null,"fun":null,"ptr":null,"z":null}'))
  expect_silent(json_write(list(1), force = TRUE))
})

test_that("jsonlite's unbox() and toJSON() text are honoured", {
  skip_if_not_installed("jsonlite")
  x <- list(a = jsonlite::unbox(1), b = 1, c = jsonlite::unbox("x"),
            d = jsonlite::unbox(data.frame(p = 1, q = "y")), e = jsonlite::toJSON(list(k = 1:2)))
  expect_identical(json_write(x), json_text('{"a":1,"b":[1],"c":"x","d":{"p":1,"q":"y"},"e":{"k":[1,2]}}'))
  expect_identical(as.character(json_write(x)),
                   as.character(jsonlite::toJSON(x, digits = NA, json_verbatim = TRUE)))
})

test_that("writer options are checked, naming the argument", {
  bad <- list(
    list(list(dataframe = "row"), '`dataframe` must be one of "rows", "columns", "values"'),
    list(list(na = NA), '`na` must be one of "null", "string", "omit"'),
    list(list(digits = 18), "`digits` must be NA, a whole number from 0 to 17, or I(n)"),
    list(list(digits = I(0)), "`digits` must be NA, a whole number from 0 to 17, or I(n)"),
    list(list(digits = 1.5), "`digits` must be NA"),
    list(list(factor = "codes"), '`factor` must be one of "string", "integer"'),
    list(list(rownames = "yes"), "`rownames` must be NA, TRUE or FALSE"),
    list(list(time_format = "unix"), '`time_format` must be one of "iso8601", "epoch"'),
    list(list(time_zone = NA_character_), "`time_zone` must be a single string"),
    list(list(time_zone = "Mars/Olympus"), '`time_zone` names no time zone known to this system: "Mars/Olympus"'),
    list(list(force = NA), "`force` must be TRUE or FALSE"),
    list(list(indent = 17), "`indent` must be a whole number from 0 to 16")
  )
  for (case in bad) {
    for (writer in list(json_write, json_write_raw)) {
      expect_error(do.call(writer, c(list(1), case[[1]])), class = "tovrel_arg_error",
                   regexp = case[[2]], fixed = TRUE)
    }
  }
})
