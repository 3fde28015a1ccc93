# json_col_types(): the prototype of every record, without converting one.

test_that("each key's values widen by the table, in the order keys are first met", {
  # One key per rule: its values across the records, and the column.
  cases <- list(
    nulls = list(c("null", "null"), logical()),
    bools = list(c("true", "null", "false"), logical()),
    ints = list(c("1", "-2147483647"), integer()),
    int_double = list(c("1", "2.5"), double()),
    beyond_int = list(c("1", "2147483648"), double()),
    beyond_2_53 = list(c("1", "9007199254740993"), double()),
    beyond_64 = list(c("1", "18446744073709551616"), double()),
    str_num = list(c('"a"', "1", "1.5"), character()),
    str_bool = list(c("true", '"a"'), character()),
    bool_num = list(c("true", "1"), list()),
    arrays = list(c("[1]", "2"), list()),
    obj_scalar = list(c('{"a": 1}', "2"), list()),
    objects = list(c('{"a": 1}', 'null', '{"b": "x", "a": 2.5}'),
                   data.frame(a = double(), b = character()))
  )
  records <- vapply(seq_len(3), function(i) {
    fields <- vapply(names(cases), function(key) {
      values <- cases[[key]][[1]]
      if (i > length(values)) return(NA_character_)
      sprintf('"%s": %s', key, values[[i]])
    }, "")
    paste0("{", paste(fields[!is.na(fields)], collapse = ", "), "}")
  }, "")
  expected <- structure(lapply(cases, `[[`, 2), names = names(cases))
  expected <- as.data.frame(expected[0], stringsAsFactors = FALSE)
  for (i in seq_along(cases)) expected[[i]] <- cases[[i]][[2]]
  names(expected) <- names(cases)
  ndjson <- paste(records, collapse = "\n")
  array <- paste0("[", paste(records, collapse = ",\n"), "]")
  expect_identical(json_col_types(text = ndjson), expected)
  expect_identical(json_col_types(text = array), expected)
  # Keys met once, in the records of several inputs: first met, first.
  expect_identical(names(json_col_types(text = c('{"b": 1}', '[{"a": 1}, {"c": 1, "b": 2}]'))),
                   c("b", "a", "c"))
})

test_that("bigint and nested choose the columns of big integers and objects", {
  text <- '{"id": 9007199254740993, "n": 3000000000, "geo": {"lat": 1.5}}'
  expect_identical(vapply(json_col_types(text = text, bigint = "string"), class, ""),
                   c(id = "character", n = "numeric", geo = "data.frame"))
  expect_identical(class(json_col_types(text = text, nested = "list")$geo), "list")
  skip_if_not_installed("bit64")
  expect_s3_class(json_col_types(text = text, bigint = "integer64")$id, "integer64")
})

test_that("the prototype reads every part with the same columns, losing no value", {
  # A gross beyond R's integers after the first records, and a key that
  # only a late record holds: a sample would have typed them wrongly.
  lines <- c(sprintf('{"title": "t%d", "gross": %d}', 1:1000, 1:1000),
             '{"title": "big", "gross": 2767891499, "note": "late"}')
  path <- tempfile(fileext = ".ndjson")
  writeLines(lines, path)
  on.exit(unlink(path))
  proto <- json_col_types(path)
  expect_identical(proto, data.frame(title = character(), gross = double(), note = character()))
  chunks <- list()
  json_stream_ndjson(path, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_lines = 600,
                     col_types = proto)
  expect_identical(lapply(chunks, names), rep(list(c("title", "gross", "note")), 2))
  expect_identical(chunks[[2]]$gross[[401]], 2767891499)
  # col_types = "scan" does the same in one call.
  scanned <- list()
  json_stream_ndjson(path, function(df) scanned[[length(scanned) + 1L]] <<- df, chunk_lines = 600,
                     col_types = "scan")
  expect_identical(scanned, chunks)
  expect_identical(json_col_types(path, n_max = 10), data.frame(title = character(), gross = integer()))
})

test_that("files, connections, compressed files and raw text are read alike", {
  text <- '[{"a": 1, "b": "x"}, {"a": 2.5}]'
  path <- tempfile(fileext = ".json")
  gz <- tempfile(fileext = ".json.gz")
  writeLines(text, path)
  con <- gzfile(gz, "wb")
  writeLines(text, con)
  close(con)
  on.exit(unlink(c(path, gz)))
  want <- data.frame(a = double(), b = character())
  expect_identical(json_col_types(path), want)
  expect_identical(json_col_types(gz), want)
  expect_identical(json_col_types(file(path)), want)
  expect_identical(json_col_types(list(path, gz)), want)
  expect_identical(json_col_types(text = charToRaw(text)), want)
  expect_identical(json_col_types(text = ""), data.frame())
  expect_identical(json_col_types(text = "[]"), data.frame())
})

test_that("errors: invalid JSON where the reader stops, values that are not records, arguments", {
  expect_snapshot(error = TRUE, {
    json_col_types(text = '{"a": 1}\n{"a": 1,, "b": 2}')
    json_col_types(text = c('{"a": 1}', '[{"a": 1}, 3]'))
    json_col_types(text = "3")
    json_col_types('{"a": 1}')
    json_col_types()
    json_col_types(text = 1)
  })
  err <- tryCatch(json_col_types(text = '{"a": 1}\n{"a": 1,, "b": 2}'), tovrel_parse_error = identity)
  expect_identical(err[c("byte", "line", "column")], list(byte = 17, line = 2, column = 9))
})
