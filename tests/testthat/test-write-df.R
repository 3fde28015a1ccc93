expect_unsupported <- function(x, msg) {
  expect_error(json_write(x), class = "tovrel_unsupported_type", regexp = msg,
               fixed = TRUE)
}

# A data frame built without data.frame()'s checks.
raw_df <- function(cols, nrow = length(cols[[1]])) {
  structure(cols, class = "data.frame", row.names = .set_row_names(nrow))
}

test_that("data frames are arrays of row objects, cells always scalars", {
  df <- data.frame(a = 1:2, b = c("x", NA))
  expected <- '[{"a":1,"b":"x"},{"a":2,"b":null}]'
  expect_identical(json_write(df), json_text(expected))
  expect_identical(json_write(df, auto_unbox = TRUE), json_text(expected))
  expect_identical(json_write(data.frame(a = 1)), json_text('[{"a":1}]'))
})

test_that("every column kind is written cell by cell like its vector", {
  df <- data.frame(
    int = c(1L, NA), dbl = c(0.1, Inf), lgl = c(TRUE, NA),
    chr = c("caf\u00e9", "b"), fct = factor(c(NA, "lvl")),
    day = .Date(c(19723, NA)), time = .POSIXct(c(0, 1700000000), tz = "Asia/Tokyo")
  )
  expect_identical(
    json_write(df),
    json_text(paste0('[{"int":1,"dbl":0.1,"lgl":true,"chr":"caf\u00e9","fct":null,',
                     '"day":"2024-01-01","time":"1970-01-01T00:00:00Z"},',
                     '{"int":null,"dbl":null,"lgl":null,"chr":"b","fct":"lvl",',
                     '"day":null,"time":"2023-11-14T22:13:20Z"}]'))
  )
  skip_if_not_installed("bit64")
  df$big <- bit64::as.integer64(c("9223372036854775807", NA))
  expect_match(json_write(df), '"big":9223372036854775807}', fixed = TRUE)
  expect_match(json_write(df), '"big":null}]', fixed = TRUE)
})

test_that("list columns hold whole values, unboxed on request", {
  df <- data.frame(id = 1:3)
  df$cell <- list(c(1, 2), 1, NULL)
  expect_identical(json_write(df), json_text('[{"id":1,"cell":[1,2]},{"id":2,"cell":[1]},{"id":3,"cell":null}]'))
  expect_identical(json_write(df, auto_unbox = TRUE),
                   json_text('[{"id":1,"cell":[1,2]},{"id":2,"cell":1},{"id":3,"cell":null}]'))
})

test_that("shapes: no rows, no columns, duplicate names, nesting", {
  expect_identical(json_write(data.frame(a = integer(0))), json_text("[]"))
  expect_identical(json_write(data.frame()), json_text("[]"))
  expect_identical(json_write(data.frame(row.names = 1:3)), json_text("[{},{},{}]"))
  expect_identical(json_write(raw_df(list(a = 1, a = 2))), json_text('[{"a":1,"a":2}]'))
  df <- data.frame(a = 1:2)
  expect_identical(json_write(list(list(df)), auto_unbox = TRUE), json_text('[[[{"a":1},{"a":2}]]]'))
  expect_identical(json_write(list(x = df)), json_text('{"x":[{"a":1},{"a":2}]}'))
  expect_identical(json_write(df, pretty = TRUE), json_text('[\n  {\n    "a": 1\n  },\n  {\n    "a": 2\n  }\n]'))
})

test_that("column names are converted to UTF-8 or refused like strings", {
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  df <- raw_df(setNames(list(1:2, 3:4), c(latin1, "b")))
  expect_identical(json_write(df), json_text('[{"caf\u00e9":1,"b":3},{"caf\u00e9":2,"b":4}]'))
  df <- raw_df(setNames(list(1, 2, 3), c("caf\u00e9", 'say "hi"', "tab\there")))
  expect_identical(json_write(df), json_text('[{"caf\u00e9":1,"say \\"hi\\"":2,"tab\\there":3}]'))
  bytes <- "a\xff"
  Encoding(bytes) <- "bytes"
  df <- raw_df(setNames(list(1:2), bytes))
  expect_error(json_write(df), class = "tovrel_write_error", regexp = "marked \"bytes\"", fixed = TRUE)
  # A name is only needed once there is a row.
  expect_identical(json_write(df[0, , drop = FALSE]), json_text("[]"))
})

test_that("malformed data frames are refused before any row is written", {
  unnamed <- "data frame columns must all be named"
  expect_unsupported(raw_df(list(1:2, 3:4)), unnamed)
  expect_unsupported(raw_df(setNames(list(1:2, 3:4), c("a", ""))), unnamed)
  expect_unsupported(raw_df(setNames(list(1:2, 3:4), c("a", NA))), unnamed)
  expect_unsupported(raw_df(list(a = 1:2, b = 1:3)), "column 'b' has 3 rows, expected 2")
  expect_unsupported(raw_df(list(a = 1:2, b = new.env())), "column 'b' is a 'environment', not a vector")
  # Every column is tested for being a vector before any is looked at further.
  lt <- as.POSIXlt(.POSIXct(c(0, 1), tz = "UTC"))
  expect_unsupported(raw_df(list(a = lt, b = sum), nrow = 2), "column 'b' is a 'builtin', not a vector")
  expect_unsupported(raw_df(list(a = 1:2, b = lt)),
                     "cannot serialize a POSIXlt; convert it with as.POSIXct() first")
  # Matrix and data-frame columns count their rows, not their cells.
  expect_unsupported(raw_df(list(a = 1:2, m = matrix(1:6, 3))), "column 'm' has 3 rows, expected 2")
  expect_unsupported(raw_df(list(m = matrix(1:6, 3), a = 1:2)), "column 'a' has 2 rows, expected 3")
  expect_unsupported(raw_df(list(a = 1:2, b = data.frame(x = 1:3))), "column 'b' has 3 rows, expected 2")
  expect_unsupported(raw_df(list(a = 1:2, b = raw_df(list(x = 1:2, y = 1)))),
                     "column 'y' has 1 rows, expected 2")
  expect_unsupported(structure(1:3, class = "data.frame"),
                     "cannot serialize a data frame stored as 'integer', not a list of columns")
  expect_unsupported(raw_df(list(a = structure("x", class = "Date"))),
                     "cannot serialize a Date stored as 'character'; only a numeric Date carries a value")
})

test_that("an unwritable column fails only when it has a row", {
  expect_unsupported(data.frame(a = 1:2, z = c(1i, 2i)), "cannot serialize an R object of type 'complex'")
  expect_identical(json_write(data.frame(a = integer(0), z = complex(0))), json_text("[]"))
})

test_that("rows count as one level of nesting", {
  nest <- function(x, levels) {
    for (i in seq_len(levels)) x <- list(x)
    x
  }
  df <- data.frame(a = 1)
  expect_silent(json_write(nest(df, 998)))
  expect_error(json_write(nest(df, 999)), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  expect_silent(json_write(nest(df[0, , drop = FALSE], 999)))
  expect_error(json_write(nest(df[0, , drop = FALSE], 1000)), class = "tovrel_depth_error")
  # A list cell's value lies one level below its row.
  df$cell <- list(list(1))
  expect_error(json_write(nest(df, 997)), class = "tovrel_depth_error")
  expect_silent(json_write(nest(df, 996)))
})

test_that("a large data frame at the top is written row by row, as text identical to the nested way", {
  # Nested in a list, a frame is built as part of one document; at the top,
  # from 2^16 cells, it is written a row at a time. Both give the same rows.
  inner <- function(x, ...) {
    text <- json_write(list(x), ...)
    json_text(substr(text, 2L, nchar(text) - 1L))
  }
  tall <- function(x, n = 2^16 / 4) x[rep_len(seq_len(nrow(x)), n), , drop = FALSE]
  df <- data.frame(i = c(1L, NA, 3L), x = c(1.5, NaN, -Inf), s = c("a", NA, "\u00e9\""),
                   b = c(TRUE, FALSE, NA), f = factor(c("u", "v", NA)),
                   d = as.Date(c("2020-01-02", NA, "1969-12-31")), stringsAsFactors = FALSE)
  df$l <- list(1:2, NULL, list(k = "v"))
  df$m <- matrix(1:6, 3)
  rownames(df) <- c("r1", "r2", "r3")
  options <- list(list(), list(dataframe = "values"), list(na = "string"), list(na = "omit"),
                  list(rownames = FALSE), list(digits = 1), list(factor = "integer"),
                  list(auto_unbox = TRUE), list(time_format = "epoch"))
  for (frame in list(tall(df), tall(iris, 2^16 / 5))) {
    for (opt in options) {
      expect_identical(do.call(json_write, c(list(frame), opt)), do.call(inner, c(list(frame), opt)))
    }
  }
  expect_identical(json_write_raw(tall(df)), charToRaw(json_write(tall(df))))
  # A list cell nests one level below its row, as in a document.
  deep <- function(levels) {
    out <- data.frame(a = seq_len(2^15))
    out$cell <- c(list(Reduce(function(x, i) list(x), seq_len(levels), 1)), vector("list", 2^15 - 1))
    out
  }
  expect_error(json_write(deep(998)), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  expect_silent(json_write(deep(997)))
  # A row that fails is the same error, with no place added.
  bad <- data.frame(a = seq_len(2^16), z = complex(2^16))
  expect_unsupported(bad, "cannot serialize an R object of type 'complex'")
})

test_that("a matrix column gives each row an array, of arrays for more dimensions", {
  df <- data.frame(id = 1:2)
  df$m <- matrix(1:4, 2)
  df$a <- array(1:8, c(2, 2, 2))
  df$one <- matrix(c("x", NA), 2)
  df$none <- matrix(integer(0), 2, 0)
  expected <- paste0('[{"id":1,"m":[1,3],"a":[[1,5],[3,7]],"one":["x"],"none":[]},',
                     '{"id":2,"m":[2,4],"a":[[2,6],[4,8]],"one":[null],"none":[]}]')
  expect_identical(json_write(df), json_text(expected))
  expect_identical(json_write(df, auto_unbox = TRUE), json_text(expected))
  expect_identical(json_write(df[0, ]), json_text("[]"))
  # The rows are those of the matrix, also when it is the first column.
  df <- raw_df(list(m = matrix(c(0.5, 2, NA, 4), 2, dimnames = list(NULL, c("p", "q")))), nrow = 2)
  expect_identical(json_write(df), json_text('[{"m":[0.5,null]},{"m":[2,4]}]'))
})

test_that("a data-frame column gives each row a nested object", {
  df <- data.frame(id = 1:2)
  df$who <- data.frame(name = c("ann", NA), day = .Date(c(0, 1)))
  df$who$where <- data.frame(lat = c(1.5, -2), tags = I(list("a", NULL)))
  df$who$m <- matrix(1:4, 2)
  df$empty <- data.frame(row.names = 1:2)
  expected <- paste0(
    '[{"id":1,"who":{"name":"ann","day":"1970-01-01","where":{"lat":1.5,"tags":["a"]},"m":[1,3]},"empty":{}},',
    '{"id":2,"who":{"name":null,"day":"1970-01-02","where":{"lat":-2,"tags":null},"m":[2,4]},"empty":{}}]'
  )
  expect_identical(json_write(df), json_text(expected))
  # One line per row object.
  lines <- json_write_ndjson(df)
  rows <- json_read(expected, simplify = "none")
  expect_identical(lines, paste0(vapply(rows, json_write, "", auto_unbox = TRUE), "\n", collapse = ""))
  # Written in chunks to a file, the rows are the same.
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  json_write_ndjson_file(df, path, chunk_rows = 1)
  expect_identical(readChar(path, 1e4, useBytes = TRUE), lines)
  # The nested object is a level below its row.
  nest <- function(x, levels) {
    for (i in seq_len(levels)) x <- list(x)
    x
  }
  df <- data.frame(a = 1)
  df$b <- data.frame(c = 1)
  expect_silent(json_write(nest(df, 997)))
  expect_error(json_write(nest(df, 998)), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  # Frames in frames, each a level deeper.
  deep <- raw_df(list(a = 1))
  for (i in 1:1100) deep <- raw_df(list(b = deep), nrow = 1)
  expect_error(json_write(deep), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels")
  expect_error(json_write_ndjson(deep), class = "tovrel_depth_error")
})

test_that("data frames with shaped columns read back as such", {
  df <- data.frame(id = 1:3)
  df$inner <- data.frame(x = c("a", "b", NA), y = c(0.5, NA, 2))
  expect_identical(json_read(json_write(df)), df)
  # With nested = "list", the nested objects come back as a list column.
  back <- json_read(json_write(df), nested = "list")
  expect_identical(back$id, df$id)
  expect_identical(back$inner, list(list(x = "a", y = 0.5), list(x = "b", y = NULL),
                                    list(x = NULL, y = 2L)))
})

test_that("dataframe writes rows, columns or values, nested frames and matrices alike", {
  df <- data.frame(a = c(1.5, NA), s = c("x", "y"))
  df$m <- matrix(1:4, 2)
  df$d <- data.frame(b = c(TRUE, FALSE))
  cases <- list(
    rows = '[{"a":1.5,"s":"x","m":[1,3],"d":{"b":true}},{"a":null,"s":"y","m":[2,4],"d":{"b":false}}]',
    columns = '{"a":[1.5,null],"s":["x","y"],"m":[[1,3],[2,4]],"d":{"b":[true,false]}}',
    values = '[[1.5,"x",[1,3],[true]],[null,"y",[2,4],[false]]]'
  )
  for (mode in names(cases)) {
    expect_identical(json_write(df, dataframe = mode), json_text(cases[[mode]]), info = mode)
    expect_identical(json_write(list(df), dataframe = mode), json_text(paste0("[", cases[[mode]], "]")))
  }
  # One row is still an array of rows, or of one-element columns.
  expect_identical(json_write(data.frame(a = 1), dataframe = "columns", auto_unbox = TRUE),
                   json_text('{"a":[1]}'))
  skip_if_not_installed("jsonlite")
  x <- head(mtcars, 3)
  x$f <- factor(c("u", "v", "u"))
  for (mode in names(cases)) {
    expect_identical(as.character(json_write(x, dataframe = mode)),
                     as.character(jsonlite::toJSON(x, dataframe = mode, digits = NA, na = "null")))
  }
})

test_that("rownames: character row names as _row, automatic ones on request", {
  named <- data.frame(a = 1:2, row.names = c("p", "q"))
  plain <- data.frame(a = 1:2)
  cases <- list(
    list(named, NA, "rows", '[{"a":1,"_row":"p"},{"a":2,"_row":"q"}]'),
    list(named, FALSE, "rows", '[{"a":1},{"a":2}]'),
    list(plain, NA, "rows", '[{"a":1},{"a":2}]'),
    list(plain, TRUE, "rows", '[{"a":1,"_row":1},{"a":2,"_row":2}]'),
    list(plain[2, , drop = FALSE], TRUE, "rows", '[{"a":2,"_row":2}]'),
    list(named, NA, "columns", '{"a":[1,2],"_row":["p","q"]}'),
    list(named, NA, "values", '[[1,"p"],[2,"q"]]'),
    list(named, TRUE, "values", '[[1,"p"],[2,"q"]]')
  )
  for (case in cases) {
    expect_identical(json_write(case[[1]], rownames = case[[2]], dataframe = case[[3]]),
                     json_text(case[[4]]))
  }
  # A data-frame column shares its parent's rows: one _row per row.
  named$d <- data.frame(b = 1:2, row.names = c("x", "y"))
  expect_identical(json_write(named), json_text('[{"a":1,"d":{"b":1},"_row":"p"},{"a":2,"d":{"b":2},"_row":"q"}]'))
  # A column named "_row" gives way to the row names written, as in
  # jsonlite: the key once, and the text reads back.
  clash <- data.frame(a = 1:2, `_row` = c("u", "v"), check.names = FALSE, row.names = c("p", "q"))
  written <- list(rows = '[{"a":1,"_row":"p"},{"a":2,"_row":"q"}]',
                  columns = '{"a":[1,2],"_row":["p","q"]}')
  for (how in names(written)) {
    expect_identical(json_write(clash, dataframe = how), json_text(written[[how]]), info = how)
  }
  expect_identical(json_write_ndjson(clash), '{"a":1,"_row":"p"}\n{"a":2,"_row":"q"}\n')
  expect_identical(json_read(json_write(clash)), data.frame(a = 1:2, row.names = c("p", "q")))
  expect_identical(json_read_ndjson(json_write_ndjson(clash)), data.frame(a = 1:2, row.names = c("p", "q")))
  # Without row names written the column is written as any other.
  expect_identical(json_write(clash, rownames = FALSE), json_text('[{"a":1,"_row":"u"},{"a":2,"_row":"v"}]'))
  skip_if_not_installed("jsonlite")
  expect_identical(as.character(json_write(clash)), as.character(jsonlite::toJSON(clash)))
  # jsonlite's default is our NA (its own NA means FALSE).
  for (rn in list(NA, TRUE, FALSE)) {
    expected <- if (is.na(rn)) jsonlite::toJSON(head(mtcars, 2), digits = NA)
                else jsonlite::toJSON(head(mtcars, 2), rownames = rn, digits = NA)
    expect_identical(as.character(json_write(head(mtcars, 2), rownames = rn)), as.character(expected))
  }
})

test_that("na = 'omit' leaves missing cells out of records only", {
  df <- data.frame(a = c(1, NA, NaN), s = c(NA, "y", "z"), l = c(NA, TRUE, NA))
  df$cell <- list(NULL, NA, 1)
  expect_identical(json_write(df, na = "omit", auto_unbox = TRUE),
                   json_text('[{"a":1,"cell":null},{"s":"y","l":true,"cell":null},{"s":"z","cell":1}]'))
  expect_identical(json_write(df, na = "omit", dataframe = "columns"),
                   json_text('{"a":[1,null,null],"s":[null,"y","z"],"l":[null,true,null],"cell":[null,[null],[1]]}'))
  # Row names left as numbers by subsetting are not names.
  expect_identical(json_write(df[2, 1:3], na = "string"), json_text('[{"a":"NA","s":"y","l":true}]'))
})

test_that("running out of memory while writing a large frame is a write error", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # 1.15e6 rows make about 253 MB of text, just short of the body's 256 MB
  # of room: the body fits, and R's copy of it is what runs out. 2e6 rows
  # run out while the body grows.
  res <- run_child(r"(
    for (n in c(1.15e6, 2e6)) {
      df <- data.frame(a = seq_len(n), b = strrep("x", 200))
      calls <- list(text = json_write, raw = json_write_raw,
                    ndjson = json_write_ndjson, ndjson_raw = json_write_ndjson_raw)
      for (f in names(calls)) {
        out <- tryCatch({ calls[[f]](df); "value" },
                        error = function(e) paste(class(e)[[1]], conditionMessage(e)))
        cat(sprintf("outcome %s: %s\n", f, out))
      }
      rm(df)
      invisible(gc())
    }
  )", limit = "ulimit -v 600000")
  out <- child_lines(res, "outcome ")
  expect_length(out, 8)
  expect_match(out, "^[a-z_]+: tovrel_write_error out of memory")
  # An array of records is JSON, not an NDJSON body, whichever way it ran out.
  arrays <- out[startsWith(out, "text:") | startsWith(out, "raw:")]
  expect_false(any(grepl("NDJSON", arrays)))
})
