test_that("each record is one compact line ending in a line feed", {
  cases <- list(
    list(list(list(a = 1), list(a = 2)), FALSE, '{"a":[1]}\n{"a":[2]}\n'),
    list(list(list(a = 1), list(a = 2)), TRUE, '{"a":1}\n{"a":2}\n'),
    list(list(NULL, 1), FALSE, "null\n[1]\n"),
    list(list(NULL, 1), TRUE, "null\n1\n"),
    list(list(c(x = 1, y = 2), "a", list()), TRUE, '{"x":1,"y":2}\n"a"\n[]\n'),
    list(list(), FALSE, ""),
    list(data.frame(a = integer()), FALSE, ""),
    list(data.frame(a = 1:2, b = c("x", NA)), FALSE, '{"a":1,"b":"x"}\n{"a":2,"b":null}\n'),
    list(data.frame(a = 1:2, b = c("x", NA)), TRUE, '{"a":1,"b":"x"}\n{"a":2,"b":null}\n'),
    list(data.frame(row.names = 1:2), FALSE, "{}\n{}\n"),
    list(data.frame(d = as.Date("2024-02-29"), f = factor("u")), FALSE,
         '{"d":"2024-02-29","f":"u"}\n')
  )
  for (case in cases) {
    out <- json_write_ndjson(case[[1]], auto_unbox = case[[2]])
    expect_identical(out, case[[3]])
    expect_identical(json_write_ndjson_raw(case[[1]], auto_unbox = case[[2]]),
                     charToRaw(case[[3]]))
  }
})

test_that("records of every size are written whole, small ones after large", {
  # Records far larger than the memory one record usually needs, between
  # small ones, each line as json_write() makes the same value.
  set.seed(3)
  records <- list(
    list(a = 1L),
    list(text = strrep("\u00e9x", 60000), n = 1:30000),
    list(b = "small"),
    lapply(1:3000, function(i) list(id = i, v = runif(3))),
    list(c = TRUE)
  )
  expected <- paste0(vapply(records, json_write, "", auto_unbox = TRUE), "\n", collapse = "")
  expect_identical(json_write_ndjson(records, auto_unbox = TRUE), expected)
  expect_identical(json_write_ndjson_raw(records, auto_unbox = TRUE), charToRaw(expected))
})

test_that("text is marked UTF-8 and list columns follow auto_unbox", {
  out <- json_write_ndjson(list(list(s = "caf\u00e9")))
  expect_identical(Encoding(out), "UTF-8")
  expect_identical(out, '{"s":["caf\u00e9"]}\n')
  df <- data.frame(id = 1:2)
  df$v <- list(1, c(1, 2))
  expect_identical(json_write_ndjson(df), '{"id":1,"v":[1]}\n{"id":2,"v":[1,2]}\n')
  expect_identical(json_write_ndjson(df, auto_unbox = TRUE), '{"id":1,"v":1}\n{"id":2,"v":[1,2]}\n')
})

test_that("what cannot be written is refused, naming the record", {
  ragged <- structure(list(a = 1:2, b = 1:3), class = "data.frame", row.names = 1:2)
  cases <- list(
    list("a", "tovrel_unsupported_type",
         "^NDJSON needs a list of records or a data frame, not 'character'$"),
    list(NULL, "tovrel_unsupported_type",
         "^NDJSON needs a list of records or a data frame, not 'NULL'$"),
    list(as.POSIXlt("2024-01-01", tz = "UTC"), "tovrel_unsupported_type",
         "^cannot serialize a POSIXlt"),
    list(list(1, 2, new.env()), "tovrel_unsupported_type",
         "^record 3: cannot serialize an R object of type 'environment'$"),
    list(ragged, "tovrel_unsupported_type", "^column 'b' has 3 rows, expected 2$"),
    list(data.frame(z = c(1i, 2i)), "tovrel_unsupported_type",
         "^record 1: cannot serialize an R object of type 'complex'$")
  )
  for (case in cases) {
    expect_error(json_write_ndjson(case[[1]]), class = case[[2]], regexp = case[[3]])
  }
  expect_error(json_write_ndjson(list(1), auto_unbox = NA), class = "tovrel_arg_error",
               regexp = "`auto_unbox`")
})

test_that("written records read back", {
  df <- data.frame(a = c(1.5, NA, 3), b = c("x", "y", NA), c = c(TRUE, FALSE, NA))
  expect_identical(json_read_ndjson(json_write_ndjson(df), data_frame = TRUE), df)
})

test_that("files are written in chunks, whole or not at all", {
  df <- data.frame(a = 1:25, b = letters[1:25],
                   d = as.Date("2024-01-01") + 0:24, f = factor(rep(c("u", "v"), length.out = 25)))
  df$l <- as.list(1:25)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "out.ndjson")
  expect_identical(json_write_ndjson_file(df, path, chunk_rows = 7), path)
  expect_identical(readChar(path, file.size(path), useBytes = TRUE), json_write_ndjson(df))

  records <- lapply(1:5, function(i) list(i = i))
  gz <- file.path(dir, "out.ndjson.gz")
  json_write_ndjson_file(records, gz, auto_unbox = TRUE, chunk_rows = 2)
  expect_identical(readLines(gz), sprintf('{"i":%d}', 1:5))

  con <- rawConnection(raw(), "wb")
  json_write_ndjson_file(list(), con)
  json_write_ndjson_file(df[1:2, 1:2], con, chunk_rows = 1)
  expect_identical(rawToChar(rawConnectionValue(con)), '{"a":1,"b":"a"}\n{"a":2,"b":"b"}\n')
  close(con)

  # A failure in a late chunk names the record in the whole data and leaves
  # the old file as it was, with no temporary file behind.
  bad <- df
  bad$l[[21]] <- new.env()
  expect_error(json_write_ndjson_file(bad, path, chunk_rows = 7),
               class = "tovrel_unsupported_type",
               regexp = "^record 21: cannot serialize an R object of type 'environment'$")
  expect_identical(readChar(path, file.size(path), useBytes = TRUE), json_write_ndjson(df))
  fresh <- file.path(dir, "fresh.ndjson")
  expect_error(json_write_ndjson_file(bad, fresh, chunk_rows = 7), class = "tovrel_unsupported_type")
  expect_false(file.exists(fresh))
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("out.ndjson", "out.ndjson.gz"))

  expect_error(json_write_ndjson_file(df, path, chunk_rows = 0), class = "tovrel_arg_error",
               regexp = "`chunk_rows`")
  expect_error(json_write_ndjson_file("a", path), class = "tovrel_unsupported_type",
               regexp = "not 'character'")
})

test_that("records with long strings not marked UTF-8 are written whole", {
  # Converting such a string copies it to UTF-8 in R's transient memory,
  # released right after; the record's own memory must outlive that.
  latin1 <- function(n, ch) { s <- strrep(ch, n); Encoding(s) <- "latin1"; s }
  a <- latin1(1e5, "\xe9")
  b <- latin1(3e7, "\xe8")
  records <- list(list(a = a, b = b), list(b = "x"))
  expected <- paste0('{"a":"', enc2utf8(a), '","b":"', enc2utf8(b), '"}\n{"b":"x"}\n')
  expect_identical(json_write_ndjson(records, auto_unbox = TRUE), expected)
  df <- data.frame(a = c(a, "y"), b = c(b, "x"), stringsAsFactors = FALSE)
  expect_identical(json_write_ndjson_raw(df), charToRaw(paste0(
    '{"a":"', enc2utf8(a), '","b":"', enc2utf8(b), '"}\n{"a":"y","b":"x"}\n')))
})

test_that("the NDJSON writers take the writer options, rows as objects or arrays", {
  df <- data.frame(a = c(1.234, NA), f = factor(c("u", NA)), row.names = c("p", "q"))
  cases <- list(
    list(list(), '{"a":1.234,"f":"u","_row":"p"}\n{"a":null,"f":null,"_row":"q"}\n'),
    list(list(dataframe = "values", rownames = FALSE), '[1.234,"u"]\n[null,null]\n'),
    list(list(na = "omit", digits = 1), '{"a":1.2,"f":"u","_row":"p"}\n{"_row":"q"}\n'),
    list(list(na = "string", factor = "integer"), '{"a":1.234,"f":1,"_row":"p"}\n{"a":"NA","f":"NA","_row":"q"}\n')
  )
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (case in cases) {
    expect_identical(do.call(json_write_ndjson, c(list(df), case[[1]])), case[[2]])
    expect_identical(do.call(json_write_ndjson_raw, c(list(df), case[[1]])), charToRaw(case[[2]]))
    do.call(json_write_ndjson_file, c(list(df, path, chunk_rows = 1), case[[1]]))
    expect_identical(readLines(path), strsplit(case[[2]], "\n")[[1]])
  }
  expect_error(json_write_ndjson(df, dataframe = "columns"), class = "tovrel_arg_error",
               regexp = '`dataframe` must be one of "rows", "values"', fixed = TRUE)
})

test_that("files written in chunks keep the row names and warn once of forced values", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  json_write_ndjson_file(data.frame(a = 1:5, row.names = letters[1:5]), path, chunk_rows = 2)
  expect_identical(readLines(path), sprintf('{"a":%d,"_row":"%s"}', 1:5, letters[1:5]))
  json_write_ndjson_file(data.frame(a = 1:5), path, chunk_rows = 2, rownames = TRUE)
  expect_identical(readLines(path), sprintf('{"a":%d,"_row":%d}', 1:5, 1:5))
  records <- list(list(sum), list(1), list(globalenv()), list(sum))
  warnings <- list()
  withCallingHandlers(json_write_ndjson_file(records, path, chunk_rows = 1, force = TRUE),
                      warning = function(w) {
                        warnings[[length(warnings) + 1]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1)
  expect_s3_class(warnings[[1]], "tovrel_force_warning")
  expect_match(conditionMessage(warnings[[1]]), "^3 values that JSON cannot represent")
  expect_identical(readLines(path), c("[null]", "[[1]]", "[null]", "[null]"))
})
