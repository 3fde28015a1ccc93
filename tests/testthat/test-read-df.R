# A data frame of n rows and no columns, as the reader makes it.
empty_df <- function(n) {
  structure(list(), names = character(0), row.names = c(NA, -n), class = "data.frame")
}

test_that("records become a data frame, columns in the order keys are first met", {
  df <- json_read('[{"b": 1, "c": "x"}, {"a": 2, "b": 3}]')
  expect_identical(df, data.frame(b = c(1L, 3L), c = c("x", NA), a = c(NA, 2L)))
  expect_identical(.row_names_info(df, type = 0L), c(NA_integer_, -2L))

  expect_identical(json_read("[{}, {}]"), empty_df(2L))
  expect_identical(dim(json_read("[{}]")), c(1L, 0L))

  # keys in another order, fewer or more keys than the record before
  df <- json_read('[{"a": 1, "b": 2}, {"b": 3, "a": 4}, {"a": 5}, {"a": 6, "c": 7, "b": 8}, {}, {"c": 9}]')
  expect_identical(df, data.frame(a = c(1L, 4L, 5L, 6L, NA, NA), b = c(2L, 3L, NA, 8L, NA, NA),
                                  c = c(NA, NA, NA, 7L, NA, 9L)))
})

test_that("each column is typed like an array of its present cells", {
  cases <- list(
    list(json = '[{"a": null}, {}]', strict = c(NA, NA)),
    list(json = '[{"a": true}, {}, {"a": false}]', strict = c(TRUE, NA, FALSE)),
    list(json = '[{"a": true}, {"a": 2}]', strict = c(1L, 2L)),
    list(json = '[{"a": 1}, {"a": 2.5}, {}]', strict = c(1, 2.5, NA)),
    list(json = '[{"a": 18446744073709551616}, {"a": null}]', strict = c(2^64, NA)),
    list(json = '[{"a": "x"}, {"a": null}, {}]', strict = c("x", NA, NA)),
    list(json = '[{"a": 1}, {"a": "x"}]', strict = list(1L, "x"), mixed = c("1", "x")),
    list(json = '[{"a": true}, {"a": "x"}, {}]',
         strict = list(TRUE, "x", NULL), mixed = c("TRUE", "x", NA)),
    list(json = '[{"a": 2.5}, {"a": "x"}, {"a": 1}]',
         strict = list(2.5, "x", 1L), mixed = c("2.5", "x", "1")),
    # a cell holding an array or object makes a list column at every level
    list(json = '[{"a": [1, 2]}, {"a": 3}, {}]', strict = list(1:2, 3L, NULL)),
    list(json = '[{"a": {"k": "v"}}, {"a": null}]', strict = list(list(k = "v"), NULL))
  )
  for (case in cases) {
    mixed <- if (is.null(case$mixed)) case$strict else case$mixed
    for (level in c("strict", "mixed")) {
      expected <- if (level == "mixed") mixed else case$strict
      df <- json_read(case$json, simplify = level, bigint = "double", nested = "list")
      expect_s3_class(df, "data.frame")
      expect_identical(df$a, expected, info = paste(case$json, level))
    }
  }
})

test_that("keys are compared as decoded bytes", {
  df <- json_read('[{"a\\u0062": 1}, {"ab": 2}, {"AB": 3}, {"": 4}]')
  expect_identical(names(df), c("ab", "AB", ""))
  expect_identical(df[[1]], c(1L, 2L, NA, NA))
  expect_identical(df[[2]], c(NA, NA, 3L, NA))
  expect_identical(df[[3]], c(NA, NA, NA, 4L))
  expect_identical(Encoding(names(json_read('[{"\\u00e9": 1}]'))), "UTF-8")
  expect_error(json_read('[{"a\\u0000": 1}]'), class = "tovrel_parse_error",
               regexp = "JSON contains an object key with an embedded NUL", fixed = TRUE)
})

test_that("a key twice in one record is refused, naming the record and the key", {
  long <- strrep("k", 70)
  # the 64th byte lies inside the two bytes of the e with acute accent
  multibyte <- paste0(strrep("m", 63), "\u00e9", "z")
  cases <- list(
    list(json = '[{"a": 1, "a": 2}]', record = 1, key = "a"),
    list(json = '[{"a": 1}, {"b": 1, "b": 2}]', record = 2, key = "b"),
    # the key repeats the one the record before had at the same place
    list(json = '[{"a": 1, "b": 2}, {"a": 1, "a": 2}]', record = 2, key = "a"),
    list(json = '[{"a": 1, "b": 2}, {"b": 1, "b": 2}]', record = 2, key = "b"),
    list(json = '[{"a": 1, "b": 2}, {"a": 1, "b": 2, "a": 3}]', record = 2, key = "a"),
    list(json = sprintf('[{"%s": 1, "%s": 2}]', long, long), record = 1, key = strrep("k", 64)),
    list(json = sprintf('[{"x": 1, "%s": 1, "%s": 2}]', multibyte, multibyte),
         record = 1, key = strrep("m", 63))
  )
  for (case in cases) {
    msg <- sprintf('record %d has the key "%s" twice, and a data frame column can hold only one value',
                   case$record, case$key)
    expect_error(json_read(case$json), class = "tovrel_parse_error",
                 regexp = paste0("^", msg, "$"), info = case$json)
  }
  # without data frames the record is a named list, duplicates kept
  expect_identical(json_read('[{"a": 1, "a": 2}]', max_cells = 0), list(list(a = 1L, a = 2L)))
})

test_that("data frames of one document share the cell budget", {
  two_by_two <- '[{"a": 1, "b": 2}, {"a": 3, "b": 4}]'
  expect_error(
    json_read(two_by_two, max_cells = 3), class = "tovrel_limit_error",
    regexp = "a data frame of 2 records x 2 columns needs more than the 3 cells left of the document's 3 cell limit",
    fixed = TRUE
  )
  expect_error(
    json_read('[{"a": 1}, {"a": 2}]', max_cells = 1), class = "tovrel_limit_error",
    regexp = "a data frame of 2 records x 1 columns needs more than the 1 cells left of the document's 1 cell limit",
    fixed = TRUE
  )

  # 4 cells fit exactly and leave none for the next data frame, though a
  # data frame without columns takes no cells
  both <- json_read(sprintf("[%s, [{}, {}]]", two_by_two), max_cells = 4)
  expect_identical(both, list(data.frame(a = c(1L, 3L), b = c(2L, 4L)), empty_df(2L)))
  expect_error(
    json_read(sprintf('{"x": %s, "y": [{"c": 1}]}', two_by_two), max_cells = 4),
    class = "tovrel_limit_error",
    regexp = "a data frame of 1 records x 1 columns needs more than the 0 cells left of the document's 4 cell limit",
    fixed = TRUE
  )

  # the budget is per document
  expect_identical(json_read_each(c(two_by_two, two_by_two), max_cells = 4)[[2]]$b, c(2L, 4L))
})

test_that("a data frame in a list column is charged after the one holding it", {
  doc <- '[{"a": [{"x": 1}, {"x": 2}], "b": 1}]'
  inner <- data.frame(x = 1:2)
  df <- json_read(doc, max_cells = 4)
  expect_identical(df$a, list(inner))
  expect_identical(df$b, 1L)
  # the outer frame takes 2 cells first, leaving 1 for the inner one's 2
  expect_error(
    json_read(doc, max_cells = 3), class = "tovrel_limit_error",
    regexp = "a data frame of 2 records x 1 columns needs more than the 1 cells left of the document's 3 cell limit",
    fixed = TRUE
  )
})

test_that("an array of records at depth 1000 is refused, other arrays are not", {
  at_depth <- function(depth, array) paste0(strrep("[", depth - 1), array, strrep("]", depth - 1))
  expect_error(json_read(at_depth(1000, '[{"a": 1}]')), class = "tovrel_depth_error",
               regexp = "JSON nests deeper than 1000 levels", fixed = TRUE)
  numbers <- json_read(at_depth(1000, "[1, 2]"), matrix = FALSE)
  for (i in seq_len(999)) numbers <- numbers[[1]]
  expect_identical(numbers, 1:2)
  records <- json_read(at_depth(999, '[{"a": 1}]'))
  for (i in seq_len(998)) records <- records[[1]]
  expect_identical(records, data.frame(a = 1L))

  # data frames nested in list columns down to the limit
  frames <- json_read(paste0(strrep('[{"a": ', 500), "1", strrep("}]", 500)))
  for (i in seq_len(499)) frames <- frames$a[[1]]
  expect_identical(frames, data.frame(a = 1L))
  expect_error(json_read(paste0(strrep('[{"a": ', 501), "1", strrep("}]", 501))),
               class = "tovrel_depth_error")
})

test_that("wide and sparse records convert in full", {
  n <- 300L
  records <- sprintf('{"k%d": %d, "c": "%d"}', seq_len(n), seq_len(n), seq_len(n))
  df <- json_read(paste0("[", paste(records, collapse = ","), "]"))
  expect_identical(dim(df), c(n, n + 1L))
  expect_identical(names(df)[1:3], c("k1", "c", "k2"))
  expect_identical(df$c, as.character(seq_len(n)))
  expect_identical(df$k150, replace(rep(NA_integer_, n), 150, 150L))
})

test_that("the same document read twice gives identical results", {
  doc <- paste0("[", paste(sprintf('{"id": %d, "v%d": [%d], "s": "x"}', 1:50, 1:50 %% 7, 1:50),
                           collapse = ","), "]")
  expect_identical(json_read(doc), json_read(doc))
})

test_that("string columns keep their own bytes after a column of distinct strings", {
  # A column of distinct strings turns the value cache off; the next long
  # column of strings, alike in length, head and tail, gives it another try.
  set.seed(3)
  n <- 20000
  alike <- paste0(strrep("h", 16), c("aaaa", "aaab", "baaa", "\u00e9\u00e9"), strrep("t", 8))
  expected <- data.frame(
    id = sprintf("id-%06d", sample.int(n)),
    kind = sample(c(alike, "a", "b", "", "\u00e9t\u00e9"), n, replace = TRUE),
    day = sprintf("2024-%02d-%02d", sample.int(12, n, TRUE), sample.int(28, n, TRUE)),
    stringsAsFactors = FALSE
  )
  lines <- sprintf('{"id":"%s","kind":"%s","day":"%s"}', expected$id, expected$kind, expected$day)
  expect_identical(json_read(paste0("[", paste(lines, collapse = ","), "]")), expected)
  expect_identical(json_read_ndjson(paste(lines, collapse = "\n"), data_frame = TRUE), expected)
})

test_that("nested objects in records become data-frame columns or flattened columns", {
  json <- '[{"id": 1, "user": {"name": "a", "geo": {"lat": 1.5, "lon": 2}}},
            {"id": 2, "user": null}, {"id": 3},
            {"id": 4, "user": {"name": "d", "extra": true}}]'
  geo <- data.frame(lat = c(1.5, NA, NA, NA), lon = c(2L, NA, NA, NA))
  user <- data.frame(name = c("a", NA, NA, "d"))
  user$geo <- geo
  user$extra <- c(NA, NA, NA, TRUE)
  expected <- data.frame(id = 1:4)
  expected$user <- user
  expect_identical(json_read(json, nested = "data.frame"), expected)
  expect_identical(json_read(json), expected)
  # parent.child names; the flattened columns after the others, as
  # jsonlite::flatten() orders them
  expect_identical(json_read(json, nested = "flatten"), data.frame(
    id = 1:4, user.name = c("a", NA, NA, "d"), user.extra = c(NA, NA, NA, TRUE),
    user.geo.lat = c(1.5, NA, NA, NA), user.geo.lon = c(2L, NA, NA, NA)
  ))
  # a list column of named lists
  listed <- json_read(json, nested = "list")
  expect_type(listed$user, "list")
  expect_identical(listed$user[[4]], list(name = "d", extra = TRUE))

  # a column mixing objects and other values stays a list column
  mixed <- '[{"a": {"x": 1}}, {"a": 2}, {"a": [1]}]'
  for (mode in c("data.frame", "flatten")) {
    expect_identical(json_read(mixed, nested = mode)$a, list(list(x = 1L), 2L, 1L), info = mode)
  }
  # objects without keys: a data frame of no columns, flattened to nothing
  empty <- '[{"a": {}, "b": 1}, {"a": {}, "b": 2}]'
  expect_identical(dim(json_read(empty, nested = "data.frame")$a), c(2L, 0L))
  expect_identical(json_read(empty, nested = "flatten"), data.frame(b = 1:2))
  # records from NDJSON lines alike
  expect_identical(
    json_read_ndjson('{"k": {"v": 1}}\n{"k": {"v": 2, "w": "x"}}\n', data_frame = TRUE, nested = "flatten"),
    data.frame(k.v = 1:2, k.w = c(NA, "x"))
  )
  # nested objects with arrays of records inside them
  deep <- json_read('[{"a": {"rows": [{"z": 1}, {"z": 2}]}}]', nested = "flatten")
  expect_identical(deep$a.rows, list(data.frame(z = 1:2)))
})

test_that("the cells of nested data frames count against the budget", {
  json <- '[{"a": {"x": 1, "y": 2}}, {"a": {"x": 3}}]'
  # 2 records x 1 column, then 2 x 2 for the objects of column a
  expect_identical(ncol(json_read(json, nested = "flatten", max_cells = 6)), 2L)
  expect_error(json_read(json, nested = "data.frame", max_cells = 5), class = "tovrel_limit_error",
               regexp = "^a data frame of 2 records x 2 columns needs more than the 3 cells left of the document's 5 cell limit; raise `max_cells` to allow more$")
  # records missing the object still take their cells
  expect_error(json_read('[{"a": {"x": 1}}, {}, {}]', nested = "flatten", max_cells = 5),
               class = "tovrel_limit_error", regexp = "3 records x 1 columns needs more than the 2 cells left")
})

test_that("objects that few records hold make nested frames without scratch for every row", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  # one record in 100 holds an object of 50 keys: 10000 rows x 50 columns of
  # which 100 x 50 cells are present
  fields <- paste(sprintf('"k%d": %d', 1:50, 1:50), collapse = ", ")
  records <- ifelse(seq_len(10000) %% 100 == 0, sprintf('{"id": 1, "o": {%s}}', fields), '{"id": 1}')
  json <- paste0("[", paste(records, collapse = ","), "]")
  allocated <- function(expr) {
    path <- tempfile()
    on.exit(unlink(path))
    Rprofmem(path, threshold = 0)
    value <- force(expr)
    Rprofmem(NULL)
    bytes <- suppressWarnings(as.numeric(sub(":.*", "", readLines(path))))
    list(value = value, bytes = sum(bytes, na.rm = TRUE))
  }
  for (mode in c("data.frame", "flatten")) {
    read <- allocated(json_read(json, nested = mode))
    result <- as.numeric(object.size(read$value))
    expect_lt(read$bytes, 2 * result, label = paste(mode, "bytes allocated"))
  }
  df <- json_read(json, nested = "data.frame")
  expect_identical(df$o$k7, ifelse(seq_len(10000) %% 100 == 0, 7L, NA))
})

test_that("empty arrays in a list take the type of the values beside them", {
  frame <- data.frame(u = 1L, v = "x")
  cases <- list(
    list(json = '[{"a": ["x", "y"]}, {"a": []}]', a = list(c("x", "y"), character(0))),
    # a NULL among them leaves them list(), as jsonlite leaves them
    list(json = '[{"a": [1, 2]}, {"a": []}, {"a": null}, {}]', a = list(1:2, list(), NULL, NULL)),
    list(json = '[{"a": []}, {"a": [1.5]}, {"a": [2]}]', a = list(double(0), 1.5, 2L)),
    list(json = '[{"a": [true]}, {"a": []}]', a = list(TRUE, logical(0))),
    list(json = '[{"a": [{"u": 1, "v": "x"}]}, {"a": []}]', a = list(frame, data.frame())),
    # alone, or among values of different kinds, they stay as they are
    list(json = '[{"a": []}, {"a": []}]', a = list(list(), list())),
    list(json = '[{"a": ["x"]}, {"a": []}, {"a": {"k": 1}}]', a = list("x", list(), list(k = 1L))),
    list(json = '[{"a": [[1, 2]]}, {"a": []}]', a = list(matrix(1:2, 1), list()))
  )
  jsonlite <- requireNamespace("jsonlite", quietly = TRUE)
  for (case in cases) {
    expect_identical(json_read(case$json)$a, case$a, info = case$json)
    if (jsonlite) expect_identical(json_read(case$json), jsonlite::fromJSON(case$json), info = case$json)
    ndjson <- paste(substring(case$json, 2, nchar(case$json) - 1), collapse = "")
    ndjson <- gsub("\\}, \\{", "}\n{", ndjson)
    expect_identical(json_read_ndjson(ndjson, data_frame = TRUE)$a, case$a, info = ndjson)
  }
  # in nested data frames, in arrays read as lists, not with simplify = "none"
  nested <- json_read('[{"o": {"b": ["x"]}}, {"o": {"b": []}}, {}]', nested = "data.frame")
  expect_identical(nested$o$b, list("x", list(), NULL))
  nested <- json_read('[{"o": {"b": ["x"]}}, {"o": {"b": []}}]', nested = "data.frame")
  expect_identical(nested$o$b, list("x", character(0)))
  expect_identical(json_read('[["x"], []]'), list("x", character(0)))
  expect_identical(json_read('[[1, 2], [3], []]', matrix = TRUE), list(1:2, 3L, integer(0)))
  expect_identical(json_read('[[1, 2], [], null]'), list(1:2, list(), NULL))
  expect_identical(json_read('[["x"], []]', simplify = "none"), list(list("x"), list()))
  expect_identical(json_read("[]"), list())
  expect_identical(json_read('{"a": [], "b": [[]]}'), list(a = list(), b = list(list())))
})

test_that("nested records with varying keys allocate little beyond the result", {
  skip_if_not(capabilities("profmem"), "R is built without memory profiling")
  # 20,000 records, each with one of 200 keys in a nested object: a cell
  # for every record and key would take twice the result.
  n <- 20000
  text <- sprintf('{"id":%d,"m":{"k%d":%d}}', 1:n, (1:n) %% 200, 1:n)
  allocated <- function(expr) {
    file <- tempfile()
    on.exit(unlink(file))
    utils::Rprofmem(file, threshold = 1e5)
    value <- tryCatch(expr, finally = utils::Rprofmem(NULL))
    sizes <- suppressWarnings(as.numeric(sub(" :.*", "", readLines(file))))
    list(value = value, bytes = sum(sizes, na.rm = TRUE))
  }
  for (read in list(function() json_read_ndjson(paste(text, collapse = "\n"), data_frame = TRUE),
                    function() json_read(paste0("[", paste(text, collapse = ","), "]")))) {
    got <- allocated(read())
    expect_identical(dim(got$value$m), c(as.integer(n), 200L))
    expect_lt(got$bytes, 1.5 * as.numeric(object.size(got$value)))
  }
})

test_that("a \"_row\" string in every record, no two alike, gives the row names", {
  n <- 30000  # enough for the record scanner and its threads
  keys <- sprintf("r%d", seq_len(n))
  lines <- sprintf('{"x":%d,"_row":"%s"}', seq_len(n), keys)
  want <- data.frame(x = seq_len(n), row.names = keys)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  reads <- list(
    array = function(...) json_read(paste0("[", paste(lines, collapse = ","), "]"), ...),
    ndjson = function(...) json_read_ndjson(paste(lines, collapse = "\n"), ...),
    file = function(...) json_read_ndjson_file(path, progress = FALSE, ...),
    each = function(...) json_read_each(lines, data_frame = TRUE, ...),
    stream = function(...) {
      chunks <- list()
      json_stream_ndjson(path, function(df) chunks[[length(chunks) + 1L]] <<- df,
                         chunk_lines = n, progress = FALSE, ...)
      chunks[[1L]]
    }
  )
  for (name in names(reads)) {
    for (threads in c(1, 3)) {
      expect_identical(reads[[name]](threads = threads), want, info = paste(name, threads))
    }
    old <- options(tovrel.general_path = TRUE)
    expect_identical(reads[[name]](), want, info = paste(name, "general"))
    options(old)
  }
  # In data frames nested in records too, as jsonlite reads them.
  nested <- json_read('[{"id": 1, "parts": [{"_row": "a", "v": 1}, {"_row": "b", "v": 2}]}]')
  expect_identical(nested$parts[[1]], data.frame(v = 1:2, row.names = c("a", "b")))
  # Anything else keeps "_row" a column: a record without it, a null, two
  # alike, a number.
  for (json in c('[{"_row": "a", "v": 1}, {"v": 2}]', '[{"_row": "a"}, {"_row": null}]',
                 '[{"_row": "a"}, {"_row": "a"}]', '[{"_row": 1}, {"_row": 2}]')) {
    got <- json_read(json)
    expect_true("_row" %in% names(got), info = json)
    expect_identical(attr(got, "row.names"), 1:2, info = json)
  }
  # The routines of one document keep the column.
  expect_identical(names(.Call("tovrel_parse_str", '[{"_row": "a"}]', 1L, 10, PACKAGE = "tovrel")), "_row")
  skip_if_not_installed("jsonlite")
  json <- '[{"x": 1, "_row": "p"}, {"x": 2, "_row": "q"}]'
  expect_identical(json_read(json), jsonlite::fromJSON(json))
})
