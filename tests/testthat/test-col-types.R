# col_types: columns of fixed types, the same on every read.

# One record per JSON kind, the value under "v".
kinds <- c("null", "true", "1", "1.5", "1e300", "12345678901234567890", '"text"',
           '"2024-01-02"', '"2024-01-02T03:04:05.5+01:00"', "[]", "{}")
kind_lines <- paste0('{"v": ', kinds, "}", collapse = "\n")

# What each type makes of the kinds above, and how many of them do not fit.
conversions <- list(
  logical = list(c(NA, TRUE, rep(NA, 9)), 9),
  integer = list(c(NA, NA, 1L, rep(NA, 8)), 9),
  double = list(c(NA, NA, 1, 1.5, 1e300, 12345678901234567890, rep(NA, 5)), 6),
  character = list(c(NA, "TRUE", "1", "1.5", "1e300", "12345678901234567890", "text", "2024-01-02",
                     "2024-01-02T03:04:05.5+01:00", NA, NA), 2),
  Date = list(structure(c(NA, NA, 1, 1.5, rep(NA, 3), 19724, NA, NA, NA), class = "Date"), 7),
  POSIXct = list(.POSIXct(c(NA, NA, 1, 1.5, rep(NA, 3), 1704153600, 1704161045.5, NA, NA),
                          tz = "UTC"), 6),
  json = list(structure(c(NA, "true", "1", "1.5", "1e300", "12345678901234567890", '"text"',
                          '"2024-01-02"', '"2024-01-02T03:04:05.5+01:00"', "[]", "{}"),
                        class = "json"), 0)
)

read_kinds <- function(type, general = FALSE) {
  old <- options(tovrel.general_path = general)
  on.exit(options(old))
  warned <- NULL
  value <- withCallingHandlers(
    json_read_ndjson(kind_lines, data_frame = TRUE, bigint = "double",
                     col_types = structure(list(type), names = "v")),
    tovrel_type_warning = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    }
  )
  list(v = value$v, count = if (is.null(warned)) 0 else warned$count)
}

test_that("each type takes what fits it and makes the rest NA, counted", {
  for (type in names(conversions)) {
    got <- read_kinds(type)
    expect_identical(got$v, conversions[[type]][[1]], info = type)
    expect_identical(got$count, conversions[[type]][[2]], info = type)
    # The documents' data frames follow the same rules.
    doc <- suppressWarnings(json_read(paste0("[", gsub("\n", ",", kind_lines), "]"),
                                      bigint = "double", col_types = c(v = type)))
    expect_identical(doc$v, got$v, info = type)
  }
})

test_that("integer64, factor and list columns", {
  skip_if_not_installed("bit64")
  got <- read_kinds("integer64")
  expect_s3_class(got$v, "integer64")
  expect_identical(as.character(got$v), c(NA, NA, "1", rep(NA, 8)))
  expect_identical(got$count, 9)
  levels <- c("text", "2024-01-02")
  f <- suppressWarnings(json_read_ndjson(kind_lines, data_frame = TRUE,
                                         col_types = data.frame(v = factor(levels = levels))))$v
  expect_identical(f, factor(c(rep(NA, 6), "text", "2024-01-02", NA, NA, NA), levels = levels))
  l <- json_read_ndjson(kind_lines, data_frame = TRUE, bigint = "double",
                        col_types = list(v = "list"))$v
  expect_identical(l[1:7], list(NULL, TRUE, 1L, 1.5, 1e300, 12345678901234567890, "text"))
  expect_identical(l[[11]], structure(list(), names = character()))
})

test_that("integer64 columns hold every 64-bit integer exactly, and nothing beyond", {
  skip_if_not_installed("bit64")
  cases <- c("9223372036854775807" = "9223372036854775807",
             "9223372036854775296" = "9223372036854775296",  # 2^63 - 512
             "9223372036854775295" = "9223372036854775295",
             "-9223372036854775807" = "-9223372036854775807",
             "-9223372036854775296" = "-9223372036854775296",
             "9.223372036854775e18" = "9223372036854774784",
             "4611686018427387905" = "4611686018427387905",
             "-1" = "-1",
             "9223372036854775808" = NA, "-9223372036854775808" = NA,
             "18446744073709551615" = NA, "1e19" = NA, "9.3e18" = NA)
  lines <- sprintf('{"id":%s}', names(cases))
  text <- paste(lines, collapse = "\n")
  want <- unname(cases)
  types <- c(id = "integer64")
  reads <- list(
    text = function() json_read_ndjson(text, data_frame = TRUE, col_types = types),
    threads = function() {
      json_read_ndjson(paste(rep(lines, 2000), collapse = "\n"), data_frame = TRUE,
                       col_types = types, threads = 2)[seq_along(lines), , drop = FALSE]
    },
    array = function() json_read(paste0("[", paste(lines, collapse = ","), "]"), col_types = types),
    each = function() json_read_each(lines, data_frame = TRUE, col_types = types)
  )
  for (way in names(reads)) {
    expect_warning(got <- reads[[way]](), "did not fit their column types")
    expect_identical(as.character(got$id), want, info = way)
    expect_same_ways(reads[[way]], info = way)
  }
  # Within the range, nothing to warn of, the fast way too.
  fits <- paste(lines[!is.na(want)], collapse = "\n")
  expect_no_warning(got <- json_read_ndjson(fits, data_frame = TRUE, col_types = types))
  expect_identical(as.character(got$id), want[!is.na(want)])
})

test_that("the fast and the general way agree under col_types", {
  proto <- data.frame(id = integer(), name = character(), score = double(), ok = logical(),
                      day = as.Date(character()), at = .POSIXct(double(), tz = "UTC"),
                      kind = factor(levels = c("a", "b")))
  lines <- c('{"id": 1, "name": "x", "score": 2, "ok": true, "day": "2024-02-29", "at": "2024-01-02T03:04:05Z", "kind": "a", "extra": 1}',
             '{"id": 2, "score": 2.5, "ok": null, "day": null, "kind": "b", "extra": "s"}',
             '{"name": "z", "at": "2024-01-02T03:04:05.25-0130", "extra": [1, {"a": 2}]}',
             '{"id": 1.5, "name": 7, "day": "2023-02-29", "kind": "c", "ok": 1}')
  for (x in list(lines[1:3], lines)) {
    text <- paste(x, collapse = "\n")
    for (types in list(proto, c(id = "double", day = "Date"), c(extra = "json"))) {
      both <- ndjson_both(function() json_read_ndjson(text, data_frame = TRUE, col_types = types))
      expect_identical(both$fast, both$general)
    }
  }
  got <- suppressWarnings(json_read_ndjson(paste(lines, collapse = "\n"), data_frame = TRUE,
                                           col_types = proto))
  expect_identical(names(got), names(proto))
  expect_identical(got$at, .POSIXct(c(1704164645, NA, 1704164645.25 + 5400, NA), tz = "UTC"))
  expect_identical(got$day, as.Date(c("2024-02-29", NA, NA, NA)))
})

test_that("a prototype leaves other keys out unconverted; type names add absent columns", {
  # A string with \u0000 cannot be an R string, but is never converted.
  x <- '[{"a": 1, "b": "x\\u0000y", "c": {"d": [1, 2]}}]'
  expect_error(json_read(x), class = "tovrel_parse_error")
  expect_identical(json_read(x, col_types = data.frame(a = double())), data.frame(a = 1))
  expect_warning(got <- json_read('[{"b": "x", "a": 1}]', col_types = c(z = "integer", a = "character")),
                 class = "tovrel_col_types_warning")
  expect_identical(got, data.frame(b = "x", a = "1", z = NA_integer_))
  expect_identical(json_read("[]", col_types = data.frame(a = double())), data.frame(a = double()))
  expect_identical(json_read_ndjson("\n", data_frame = TRUE, col_types = data.frame(a = double())),
                   data.frame(a = double()))
})

test_that("a type name that matches no key of any record warns, naming the nearest key", {
  recs <- '{"id": 1, "name": "a"}\n{"id": 2, "tag": null}'
  # Every way of reading the records tells the names apart from the keys
  # they met, the key all null included.
  reads <- list(
    text = function(ct) json_read_ndjson(recs, col_types = ct),
    general = function(ct) {
      old <- options(tovrel.general_path = TRUE)
      on.exit(options(old))
      json_read_ndjson(recs, col_types = ct)
    },
    array = function(ct) json_read(sprintf("[%s]", gsub("\n", ",", recs)), col_types = ct),
    each = function(ct) json_read_each(strsplit(recs, "\n")[[1]], data_frame = TRUE, col_types = ct),
    stream = function(ct) {
      path <- tempfile()
      on.exit(unlink(path))
      writeLines(recs, path)
      json_stream_ndjson(path, function(df) NULL, col_types = ct, chunk_lines = 1)
    }
  )
  for (how in names(reads)) {
    w <- expect_warning(reads[[how]](c(ID = "integer", tag = "character", zzz = "double")),
                        class = "tovrel_col_types_warning")
    expect_identical(w$columns, c("ID", "zzz"), info = how)
    expect_no_warning(reads[[how]](c(id = "double", tag = "character")))
  }
  expect_snapshot(invisible(json_read_ndjson(recs, col_types = c(ID = "integer", zzz = "double"))))
  # A prototype gives the result its columns: those it names are wanted.
  expect_no_warning(json_read_ndjson(recs, col_types = data.frame(ID = integer())))
})

test_that("a data-frame column of the prototype describes nested objects", {
  proto <- data.frame(id = integer())
  proto$geo <- data.frame(lat = double(), name = character())
  x <- '[{"id": 1, "geo": {"lat": 1, "name": "a", "z": 0}}, {"id": 2, "geo": null}, {"id": 3, "geo": 5}]'
  w <- expect_warning(got <- json_read(x, col_types = proto), class = "tovrel_type_warning")
  expect_identical(got$geo, data.frame(lat = c(1, NA, NA), name = c("a", NA, NA)))
  expect_identical(c(w$count, w$record), c(1, 3))
  expect_identical(w$column, "geo")
})

test_that("one warning per call or stream gives the count and the first place", {
  x <- '{"a": 1, "b": "x"}\n\n{"a": "q", "b": 2}\n{"a": true, "b": "y"}\n'
  w <- expect_warning(json_read_ndjson(x, data_frame = TRUE, col_types = c(a = "integer", b = "character")),
                      class = "tovrel_type_warning")
  expect_match(conditionMessage(w), "^2 values did not fit their column types and were read as NA; the first on line 3, column 'a'$")
  expect_identical(list(w$count, w$line, w$column), list(2, 3, "a"))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path), add = TRUE)
  writeLines(rep(c('{"a": 1}', '{"a": "q"}'), 3), path)
  warnings <- list()
  withCallingHandlers(
    json_stream_ndjson(path, function(d) NULL, chunk_lines = 2, col_types = c(a = "integer")),
    tovrel_type_warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(warnings, 1)
  expect_identical(c(warnings[[1]]$count, warnings[[1]]$line), c(3, 2))
  w <- expect_warning(json_read_each(c('{"a": 1}', '{"a": []}'), data_frame = TRUE,
                                     col_types = c(a = "double")), class = "tovrel_type_warning")
  expect_identical(w$element, 2)
})

test_that("every chunk and every file has the prototype's columns and classes", {
  proto <- data.frame(id = integer(), tag = character(), t = .POSIXct(double(), tz = "UTC"))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path), add = TRUE)
  # The second chunk lacks `tag`, the third has it null throughout.
  writeLines(c('{"id": 1, "tag": "a", "t": "2024-01-01T00:00:00Z"}', '{"id": 2, "tag": "b"}',
               '{"id": 3}', '{"id": 4, "t": null}',
               '{"id": 5, "tag": null}', '{"tag": null, "id": 6}'), path)
  chunks <- list()
  json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d, chunk_lines = 2,
                     col_types = proto)
  expect_length(chunks, 3)
  for (d in chunks) expect_identical(d[0, ], proto)
  expect_identical(do.call(rbind, chunks)$id, 1:6)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- file.path(dir, c("a.json", "b.json"))
  writeLines('[{"id": 1, "tag": "x"}]', files[[1]])
  writeLines('[{"t": null, "id": 2.0}]', files[[2]])
  got <- json_read_files(bind = FALSE, files, col_types = proto)
  for (d in got) expect_identical(d[0, ], proto)
  expect_identical(json_read_file(files[[2]], col_types = proto)$id, 2L)
})

test_that("unusable col_types are refused before reading", {
  cases <- list(
    list(c(a = "foo"), 'unknown type "foo"; the types are "logical", "integer", .*"json"'),
    list(c("integer"), "must name each of its columns once"),
    list(c(a = "integer", a = "double"), "must name each of its columns once"),
    list(data.frame(z = complex()), "column 'z' of `col_types` is of class 'complex'"),
    list(42, "must be NULL, a zero-row data frame")
  )
  for (case in cases) {
    expect_error(json_read("[]", col_types = case[[1]]), case[[2]], class = "tovrel_arg_error")
  }
  expect_error(json_stream_ndjson(textConnection(""), identity, col_types = c(a = "Datum")),
               "unknown type", class = "tovrel_arg_error")
})

test_that("the fast way reads typed columns and passes over the keys a prototype leaves out", {
  proto <- data.frame(id = integer(), day = as.Date(character()), k = factor(levels = "a"))
  plan <- tovrel:::col_types_plan(proto)
  x <- charToRaw(paste0('{"id": 1, "skip": "x\\u00e9\\"", "day": "2024-01-02", "n": -1.5e3, "k": "a", "b": true}\n',
                        '{"id": 2, "n": 12345678901234567890123, "z": null}\n'))
  expect_identical(ndjson_fast_chunks(x, col_types = plan), 1)
  # A line that yyjson reads for the scanner passes over the same keys; a
  # nested value in a typed column, a bad date or an unknown level goes the
  # general way.
  cases <- list(list('{"id": 3, "skip": [1], "n": {"a": 1}}', 1),
                list('{"id": [3]}', 0), list('{"day": "2024-13-01"}', 0), list('{"k": "b"}', 0))
  for (case in cases) {
    y <- c(x, charToRaw(case[[1]]))
    expect_identical(ndjson_fast_chunks(y, col_types = plan), case[[2]], info = case[[1]])
    both <- ndjson_both(function() json_read_ndjson(y, data_frame = TRUE, col_types = proto))
    expect_identical(both$fast, both$general, info = case[[1]])
  }
  # Unneeded keys are still checked as JSON, and a key twice is still refused.
  for (bad in c('{"id": 3, "skip": 01}', '{"id": 3, "skip": "a}', '{"id": 3, "s": 1, "s": 2}')) {
    both <- ndjson_both(function() json_read_ndjson(bad, data_frame = TRUE, col_types = proto))
    expect_identical(both$fast, both$general)
    expect_false(is.null(both$fast$error))
  }
})

test_that("columns that the typed fill does not take are made by the general rules the fast way", {
  # Each line holds a nested value, so yyjson reads it for the scanner.
  cases <- list(
    list(c(a = "list"), '{"a": [1], "b": {"c": 1}}\n{"a": 2, "b": "x"}', 1),
    list(c(a = "json"), '{"a": {"x": [1, 2.5e1]}}\n{"a": "s\\u00e9"}', 1),
    list(c(a = "factor"), '{"a": "x", "b": [1]}\n{"a": "y"}', 1),
    list(c(a = "double"), '{"a": 1, "b": {"c": 1}}\n{"a": 2, "b": {"d": 2}}', 1),
    list(c(a = "integer"), '{"a": "x", "b": [1]}', 0),
    list(c(a = "character"), '{"a": 12345678901234567890123}\n{"a": [1]}', 0)
  )
  for (case in cases) {
    x <- charToRaw(case[[2]])
    plan <- tovrel:::col_types_plan(case[[1]])
    expect_identical(ndjson_fast_chunks(x, col_types = plan), case[[3]], info = case[[2]])
    for (nested in c("list", "flatten")) {
      both <- ndjson_both(function() {
        json_read_ndjson(x, data_frame = TRUE, nested = nested, col_types = case[[1]])
      })
      expect_identical(both$fast, both$general, info = case[[2]])
    }
  }
})

test_that("generated records come out the same both ways under random col_types", {
  set.seed(20)
  for (i in 1:40) {
    x <- ndjson_input(sample(c(1, 5, 50), 1), ncol = sample(1:8, 1), mix = sample(c(0, 0.2), 1),
                      bad = sample(c(0, 0, 0.05), 1), blank = 0.1)
    types <- ndjson_col_types()
    both <- ndjson_both(function() json_read_ndjson(x, data_frame = TRUE, col_types = types))
    expect_identical(both$fast, both$general, info = paste(rawToChar(x), collapse = ""))
  }
})
