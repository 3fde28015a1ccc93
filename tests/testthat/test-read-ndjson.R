bom <- as.raw(c(0xef, 0xbb, 0xbf))
bytes <- function(...) c(...)
text <- function(s) charToRaw(s)

# Each input is read both as a raw vector and, when it is valid text, as a
# string; both must agree.
read_both <- function(input, ...) {
  from_raw <- json_read_ndjson(input, ..., data_frame = FALSE)
  s <- rawToChar(input)
  if (validUTF8(s)) {
    Encoding(s) <- "UTF-8"
    expect_identical(json_read_ndjson(s, ..., data_frame = FALSE), from_raw)
  }
  from_raw
}

test_that("lines are split at line feeds, blank lines and a byte order mark skipped", {
  cases <- list(
    list(text(""), list()),
    list(text(" \n\t\r\n\n"), list()),
    list(bom, list()),
    list(bytes(bom, text("\n")), list()),
    list(text("1\n2"), list(1L, 2L)),
    list(text("1\n2\n"), list(1L, 2L)),
    list(text("1\r\n2\r\n"), list(1L, 2L)),
    list(text("\n \n1\n\r\n2"), list(1L, 2L)),
    list(bytes(bom, text("[1,2]\n")), list(1:2)),
    list(text('{"a":1,"b":"x"}\n null \ntrue'), list(list(a = 1L, b = "x"), NULL, TRUE)),
    list(text("18446744073709551616\n1e400"), list(2^64, Inf))
  )
  for (case in cases) {
    expect_identical(read_both(case[[1]], bigint = "double"), case[[2]], info = rawToChar(case[[1]]))
  }
})

test_that("simplify applies to every line", {
  input <- '[1,2]\n["a",1]\n[{"a":1},{"a":2}]'
  strict <- json_read_ndjson(input, simplify = "strict", data_frame = FALSE)
  expect_identical(strict[[1]], 1:2)
  expect_identical(strict[[2]], list("a", 1L))
  expect_identical(strict[[3]], data.frame(a = 1:2))
  expect_identical(json_read_ndjson(input, data_frame = FALSE)[[2]], c("a", "1"))
  expect_identical(json_read_ndjson(input, simplify = "none", data_frame = FALSE)[[1]], list(1L, 2L))
  expect_identical(json_read_ndjson(input, max_cells = 0, data_frame = FALSE)[[3]], list(list(a = 1L), list(a = 2L)))
})

test_that("errors name the line, blank lines counted", {
  cases <- data.frame(
    input = c(
      "1\r2",
      "1\n\n{\n",
      "1\n\f\n",
      "1\n2 3",
      "1\n\"\\u0000\"",
      '1\n{"\\u0000":1}',
      paste0("1\n", strrep("[", 1001), strrep("]", 1001))
    ),
    class = c(rep("tovrel_parse_error", 6), "tovrel_depth_error"),
    message = c(
      "invalid JSON on line 1 at byte 2 of that line: unexpected content after document",
      "invalid JSON on line 3 at byte 1 of that line: unexpected end of data",
      "invalid JSON on line 2 at byte 0 of that line",
      "invalid JSON on line 2 at byte 2 of that line: unexpected content after document",
      "line 2: JSON contains a string with an embedded NUL (\\u0000), which an R string cannot hold",
      "line 2: JSON contains an object key with an embedded NUL",
      "line 2: JSON nests deeper than 1000 levels"
    )
  )
  for (i in seq_len(nrow(cases))) {
    for (x in list(cases$input[[i]], charToRaw(cases$input[[i]]))) {
      expect_error(json_read_ndjson(x, data_frame = FALSE), class = cases$class[[i]],
                   regexp = cases$message[[i]], fixed = TRUE)
    }
  }
  expect_error(json_read_ndjson(bytes(text("1\n"), bom, text("2")), data_frame = FALSE),
               class = "tovrel_parse_error",
               regexp = "invalid JSON on line 2 at byte 0 of that line", fixed = TRUE)
})

test_that("all lines share one cell budget", {
  line <- '[{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6}]'
  input <- paste(line, line, sep = "\n")
  expect_error(
    json_read_ndjson(input, max_cells = 10, data_frame = FALSE),
    class = "tovrel_limit_error",
    regexp = "^line 2: a data frame of 3 records x 2 columns needs more than the 4 cells left of the document's 10 cell limit; raise `max_cells` to allow more$"
  )
  both <- json_read_ndjson(input, max_cells = 12, data_frame = FALSE)
  expect_identical(both[[2]], data.frame(a = c(1L, 3L, 5L), b = c(2L, 4L, 6L)))
})

test_that("text in other encodings is read as UTF-8, and x is checked", {
  latin1 <- "\"caf\xe9\""
  Encoding(latin1) <- "latin1"
  expect_identical(json_read_ndjson(latin1, data_frame = FALSE), list("caf\u00e9"))
  # A byte with no faithful conversion is refused on both paths.
  unassigned <- "{\"a\":\"\x81\"}"
  Encoding(unassigned) <- "latin1"
  for (df in c(FALSE, TRUE)) {
    expect_error(json_read_ndjson(unassigned, data_frame = df), class = "tovrel_parse_error",
                 regexp = "`x` is not valid text in the encoding it declares", fixed = TRUE)
  }
  expect_error(json_read_ndjson(NA_character_, data_frame = FALSE), class = "tovrel_parse_error",
               regexp = "`x` is NA, not NDJSON text", fixed = TRUE)
  expect_identical(json_read_ndjson(c("1", "2"), data_frame = FALSE), list(1L, 2L))
  expect_error(json_read_ndjson(c("1", NA), data_frame = FALSE), class = "tovrel_arg_error", regexp = "`x`")
  expect_error(json_read_ndjson(1, data_frame = FALSE), class = "tovrel_arg_error", regexp = "`x`")
  expect_error(json_read_ndjson("1", data_frame = NA), class = "tovrel_arg_error",
               regexp = "`data_frame`")
  # The routines themselves refuse what they cannot read.
  expect_error(.Call("tovrel_parse_ndjson_str", character(), 1L, 10, PACKAGE = "tovrel"),
               class = "tovrel_parse_error")
  expect_error(.Call("tovrel_parse_ndjson_raw", "1", 1L, 10, PACKAGE = "tovrel"),
               class = "tovrel_parse_error")
})

test_that("data_frame = TRUE makes the records one data frame", {
  lines <- c('{"a":1,"b":"x"}', '{"a":2}', '{"b":"y","c":[1,2]}')
  expected <- json_read(paste0("[", paste(lines, collapse = ","), "]"))
  inputs <- list(
    paste(lines, collapse = "\n"),
    paste0(paste(lines, collapse = "\r\n"), "\r\n"),
    paste0("\n  ", paste(lines, collapse = " \n\t\n"), "\n\n"),
    bytes(bom, text(paste(lines, collapse = "\n")))
  )
  for (input in inputs) {
    expect_identical(json_read_ndjson(input, data_frame = TRUE), expected)
  }
  expect_identical(json_read_ndjson(" \n", data_frame = TRUE), data.frame())
  expect_identical(json_read_ndjson("{}\n{}", data_frame = TRUE),
                   json_read("[{},{}]"))
  expect_identical(json_read_ndjson(lines[[1]], simplify = "mixed", data_frame = TRUE),
                   data.frame(a = 1L, b = "x"))
})

test_that("data_frame = TRUE names the line at fault", {
  cases <- data.frame(
    input = c(
      '{"a":1}\n\n[1]\n{"a":2}',
      '{"a":1}\n{"a":\n{"a":2}',
      '{"a":1}\n{"a":"\\u0000"}',
      # Lines that are not JSON one by one, though joined they would be
      # three objects.
      '{"a":[{}\n{}]}\n{"c":1},{"d":2}',
      '{"a":[{}\n{}]}\n{"c":1} ,\t {"d":2}',
      '{"a":"}\n{","b":1}\n{"c":1},{"d":2}'
    ),
    class = "tovrel_parse_error",
    message = c(
      "line 3: not a JSON object; with `data_frame = TRUE` every non-blank line must hold one",
      "invalid JSON on line 2 at byte 5 of that line",
      "line 2: JSON contains a string with an embedded NUL",
      "invalid JSON on line 1 at byte 8 of that line",
      "invalid JSON on line 1 at byte 8 of that line",
      "invalid JSON on line 1 at byte 7 of that line"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_error(json_read_ndjson(cases$input[[i]], data_frame = TRUE),
                 class = cases$class[[i]], regexp = cases$message[[i]], fixed = TRUE)
  }
  expect_error(json_read_ndjson(strrep('{"a":1,"b":2}\n', 3), max_cells = 5, data_frame = TRUE),
               class = "tovrel_limit_error", regexp = "3 records x 2 columns")
  expect_error(json_read_ndjson("{}", simplify = "none", data_frame = TRUE),
               class = "tovrel_arg_error", regexp = "`data_frame = TRUE`")
  expect_error(json_read_ndjson("{}", max_cells = 0, data_frame = TRUE),
               class = "tovrel_arg_error", regexp = "`max_cells`")
})

test_that("records written with a nested array of records read back", {
  df <- data.frame(id = 1:3)
  df$items <- list(data.frame(k = 1:2), data.frame(k = 3L), data.frame(k = 4:5))
  back <- json_read_ndjson(json_write_ndjson(df, auto_unbox = TRUE), data_frame = TRUE)
  expect_identical(back$id, 1:3)
  expect_identical(back$items[[3]], data.frame(k = 4:5))
})

test_that("files are read whole, compressed or not, from paths and connections", {
  path <- tempfile(fileext = ".ndjson.gz")
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  writeLines(c('{"a":1}', "", '{"a":2}'), con)
  close(con)
  expect_identical(json_read_ndjson_file(path, data_frame = FALSE), list(list(a = 1L), list(a = 2L)))
  expect_identical(json_read_ndjson_file(gzfile(path), data_frame = TRUE), data.frame(a = 1:2))
  events <- json_read_ndjson_file(system.file("extdata", "events.ndjson", package = "tovrel"),
                                  data_frame = TRUE)
  expect_identical(nrow(events), 10L)
  expect_identical(events$query[[6]], "caf\u00e9 au lait")
})

test_that("data frames from lines hold what the same records as an array hold", {
  lines <- c('{"id":1,"v":1.5,"s":"a","o":{"k":1}}', '{"id":2,"s":null,"t":true}',
             '{"v":2,"s":"c","o":[1]}', '{"id":"x"}')
  input <- paste(lines, collapse = "\n")
  for (simplify in c("strict", "mixed")) {
    expect_identical(
      json_read_ndjson(input, simplify = simplify, data_frame = TRUE),
      json_read(paste0("[", paste(lines, collapse = ","), "]"), simplify = simplify)
    )
  }
  # Text marked as bytes is read as its bytes.
  bytes <- '{"a":"caf\xc3\xa9"}'
  Encoding(bytes) <- "bytes"
  expect_identical(json_read_ndjson(bytes, data_frame = TRUE), data.frame(a = "caf\u00e9"))
})

test_that("data frame errors name the line and the record, in the message and the `line` field", {
  cases <- data.frame(
    input = c(
      '{"a":1}\n\n{"a":[[1]], "b":"\\u0000"}',
      paste0('{"a":1}\n{"a":', strrep("[", 1000), strrep("]", 1000), "}"),
      '{"a":1}\n\n{"b":1,"b":2}',
      '{"a":1}\n\n{"a":1,"a":2}',
      '{"a":1}\n"x"'
    ),
    class = c("tovrel_parse_error", "tovrel_depth_error", "tovrel_parse_error",
              "tovrel_parse_error", "tovrel_parse_error"),
    message = c(
      "^line 3: JSON contains a string with an embedded NUL",
      "^line 2: JSON nests deeper than 1000 levels$",
      '^line 3: record 2 has the key "b" twice',
      '^line 3: record 2 has the key "a" twice',
      "^line 2: not a JSON object"
    ),
    line = c(3, 2, 3, 3, 2)
  )
  path <- tempfile()
  on.exit(unlink(path))
  for (i in seq_len(nrow(cases))) {
    writeBin(charToRaw(cases$input[[i]]), path)
    reads <- list(
      text = function() json_read_ndjson(cases$input[[i]], data_frame = TRUE),
      file = function() json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE),
      stream = function() json_stream_ndjson(path, identity, chunk_lines = 2, progress = FALSE)
    )
    for (how in names(reads)) {
      e <- expect_error(reads[[how]](), class = cases$class[[i]], regexp = cases$message[[i]])
      expect_identical(e$line, cases$line[[i]], info = paste(how, cases$input[[i]]))
      if (how != "text") expect_identical(e$file, path)
    }
  }
  # A record inside a line's document has no line of its own.
  expect_error(json_read_ndjson('1\n[{"a":1,"a":2}]', data_frame = FALSE), class = "tovrel_parse_error",
               regexp = '^line 2: record 1 has the key "a" twice')
  expect_error(json_read('[{"a":1,"a":2}]'), class = "tovrel_parse_error",
               regexp = '^record 1 has the key "a" twice')
})

test_that("queries pick values out of every line", {
  input <- '{"a":{"b":1,"c/d":"x","~":true},"e":[1,2]}\n\n{"a":{"b":2.5},"e":[3]}\n[7]\n'
  expect_identical(json_read_ndjson(input, query = "/a/b", data_frame = FALSE), list(1L, 2.5, NULL))
  expect_identical(json_read_ndjson(input, query = "/0", data_frame = FALSE), list(NULL, NULL, 7L))
  expect_identical(
    json_read_ndjson(input, query = c("/a/c~1d", "/a/~0", "/e/1"), data_frame = FALSE),
    list(list(`c/d` = "x", `~` = TRUE, `1` = 2L),
         list(`c/d` = NULL, `~` = NULL, `1` = NULL),
         list(`c/d` = NULL, `~` = NULL, `1` = NULL))
  )
  expect_identical(json_read_ndjson("1\n[2]", query = "", data_frame = FALSE), list(1L, 2L))
  # Past the end of an array, into a scalar, into a missing key: nothing.
  expect_identical(json_read_ndjson('{"e":[1],"s":"x"}', query = c("/e/1", "/s/0", "/f/g"), data_frame = FALSE),
                   list(list(`1` = NULL, `0` = NULL, g = NULL)))

  df <- json_read_ndjson(input, query = c(x = "/a/b", "/a/c~1d", "/e", "/a/~0"),
                         data_frame = TRUE)
  expect_identical(names(df), c("x", "c/d", "e", "~"))
  expect_identical(df$x, c(1, 2.5, NA))
  expect_identical(df$`c/d`, c("x", NA, NA))
  expect_identical(df$e, list(1:2, 3L, NULL))
  expect_identical(df$`~`, c(TRUE, NA, NA))
  expect_identical(json_read_ndjson('{"a":1}\n{"a":"x"}', query = "/a", data_frame = TRUE,
                                    simplify = "mixed")$a, c("1", "x"))
  empty <- json_read_ndjson(" \n", query = c("/a", "/b"), data_frame = TRUE)
  expect_identical(empty, data.frame(a = logical(), b = logical()))
})

test_that("objects a query picks are nested as the records' own objects are", {
  input <- '{"id":1,"g":{"a":1,"b":{"c":2}}}\n{"id":2,"g":{"a":3}}\n{"id":3}\n{"id":4,"g":null}\n'
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(input, path, sep = "")
  for (nested in c("list", "data.frame", "flatten")) {
    whole <- json_read_ndjson(input, data_frame = TRUE, nested = nested)
    expect_identical(json_read_ndjson(input, data_frame = TRUE, nested = nested, query = c("/id", "/g")),
                     whole, info = nested)
    chunks <- list()
    json_stream_ndjson(path, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_lines = 4,
                       nested = nested, query = c("/id", "/g"))
    expect_identical(chunks, list(whole), info = nested)
  }
})

test_that("malformed pointers are refused before any reading", {
  for (bad in list("a", "/a~", "/a~2b", c("/ok", "x"), NA_character_, 1)) {
    expect_error(json_read_ndjson("{", query = bad, data_frame = FALSE), class = "tovrel_arg_error",
                 regexp = "`query`")
    expect_error(json_read_ndjson_file(tempfile(), query = bad, data_frame = FALSE), class = "tovrel_arg_error",
                 regexp = "`query`")
  }
  expect_error(.Call("tovrel_read_ndjson", "1", list(query = "/~"), PACKAGE = "tovrel"),
               class = "tovrel_arg_error", regexp = "element 1 is not one")
})

test_that("a budget that scales grows to the input's bytes, per chunk in streams", {
  input <- strrep('{"a":1,"b":2}\n', 6)  # 12 cells in 84 bytes
  read <- function(scale) {
    .Call("tovrel_read_ndjson", input,
          list(max_cells = 10, max_cells_scale = scale, data_frame = TRUE), PACKAGE = "tovrel")
  }
  expect_error(read(FALSE), class = "tovrel_limit_error", regexp = "of the document's 10 cell limit")
  expect_identical(nrow(read(TRUE)), 6L)
  # Sparse records still meet the limit: 40 keys in 40 records, 1600 cells.
  sparse <- paste(sprintf('{"k%d":1}', 1:40), collapse = "\n")
  expect_error(.Call("tovrel_read_ndjson", sparse,
                     list(max_cells = 10, max_cells_scale = TRUE, data_frame = TRUE),
                     PACKAGE = "tovrel"),
               class = "tovrel_limit_error", regexp = "cell limit")
  path <- tempfile()
  on.exit(unlink(path))
  writeLines(rep('{"a":1,"b":2}', 6), path)
  opts <- list(simplify = 1L, max_cells = 10, max_cells_scale = TRUE, data_frame = TRUE)
  rows <- integer()
  tovrel:::ndjson_blocks(path, opts, 3, function(v) rows <<- c(rows, nrow(v)), FALSE)
  expect_identical(rows, c(3L, 3L, 0L))
  opts$max_cells_scale <- FALSE
  expect_error(tovrel:::ndjson_blocks(path, opts, 6, identity, FALSE),
               class = "tovrel_limit_error")
})

test_that("on_error = \"skip\" leaves out the lines that do not read, and lists them", {
  skipped <- function(line, byte, message) {
    structure(data.frame(line = line, byte = byte, message = message), count = length(line) + 0)
  }
  x <- '{"a":1}\n{"a":\n\n{"a":2}\n[3]\n{"a":3,}\r\n'
  cases <- list(
    list(data_frame = FALSE, value = list(list(a = 1L), list(a = 2L), 3L),
         skipped = skipped(c(2, 6), c(5, 6), c("unexpected end of data", "trailing comma is not allowed"))),
    list(data_frame = TRUE, value = data.frame(a = 1:2),
         skipped = skipped(c(2, 5, 6), c(5, 0, 6),
                           c("unexpected end of data", "not a JSON object", "trailing comma is not allowed"))),
    list(data_frame = TRUE, query = "/a", value = data.frame(a = c(1L, 2L, NA)),
         skipped = skipped(c(2, 6), c(5, 6), c("unexpected end of data", "trailing comma is not allowed")))
  )
  for (case in cases) {
    info <- deparse(case[c("data_frame", "query")])
    expect_error(json_read_ndjson(x, data_frame = case$data_frame, query = case$query),
                 class = "tovrel_parse_error", regexp = "line 2", info = info)
    w <- NULL
    got <- withCallingHandlers(
      json_read_ndjson(x, data_frame = case$data_frame, query = case$query, on_error = "skip"),
      tovrel_skip_warning = function(cnd) {
        expect_null(w)
        w <<- cnd
        invokeRestart("muffleWarning")
      })
    expect_identical(attr(got, "skipped"), case$skipped, info = info)
    attr(got, "skipped") <- NULL
    expect_identical(got, case$value, info = info)
    n <- nrow(case$skipped)
    expect_match(conditionMessage(w), sprintf("^skipped %d lines that could not be read \\(lines %s\\)$",
                                              n, paste(case$skipped$line, collapse = ", ")), info = info)
    expect_identical(w$skipped, case$skipped)
  }
  # Good input gives neither warning nor attribute; many bad lines show the first five.
  expect_identical(expect_silent(json_read_ndjson('{"a":1}', on_error = "skip", data_frame = FALSE)), list(list(a = 1L)))
  expect_warning(out <- json_read_ndjson(strrep("x\n", 7), on_error = "skip", data_frame = FALSE),
                 "^skipped 7 lines that could not be read \\(lines 1, 2, 3, 4, 5, \\.\\.\\.\\)$",
                 class = "tovrel_skip_warning")
  expect_identical(out, structure(list(), skipped = skipped(as.numeric(1:7), rep(0, 7),
                                                            rep("unexpected character, expected a JSON value", 7))))
  path <- tempfile()
  on.exit(unlink(path))
  writeLines(c("{\"a\":1}", "{", "{\"a\":2}"), path)
  expect_warning(got <- json_read_ndjson_file(path, data_frame = TRUE, on_error = "skip"),
                 "\\(line 2\\)$", class = "tovrel_skip_warning")
  expect_identical(got, structure(data.frame(a = 1:2), skipped = skipped(2, 1, "unexpected end of data")))
})

test_that("lines left out beyond the first 1000 are counted, not listed", {
  # Every third line bad, of two kinds: not JSON, and (for records) not an object.
  n <- 9000
  lines <- sprintf('{"a":%d}', seq_len(n))
  bad <- seq(3, n, by = 3)
  lines[bad] <- ifelse(bad %% 2 == 0, "[1]", '{"a":')
  x <- paste(lines, collapse = "\n")
  for (data_frame in c(FALSE, TRUE)) {
    left_out <- if (data_frame) bad else bad[bad %% 2 == 1]
    expect_warning(got <- json_read_ndjson(x, data_frame = data_frame, on_error = "skip"),
                   sprintf("^skipped %d lines that could not be read \\(lines 3, %d, ", length(left_out),
                           left_out[[2]]), class = "tovrel_skip_warning")
    skipped <- attr(got, "skipped")
    expect_identical(skipped$line, as.numeric(left_out[1:1000]), info = data_frame)
    expect_identical(attr(skipped, "count"), as.numeric(length(left_out)), info = data_frame)
    expect_identical(NROW(got), as.integer(n - length(left_out)), info = data_frame)
  }
})

test_that("running out of memory is a memory error in every NDJSON reader", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # 400,000 records with distinct strings (32 MB): under these limits the
  # parse, the columns or R's own vectors and lists run out.
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(sprintf('{"id":%d,"s":"%060d"}', seq_len(4e5), seq_len(4e5)), path)
  code <- sprintf('
    path <- %s
    text <- readChar(path, file.size(path), useBytes = TRUE)
    calls <- list(
      quote(json_read_ndjson(text, data_frame = TRUE, threads = 1)),
      quote(json_read_ndjson(text, data_frame = TRUE, threads = 4)),
      quote(json_read_ndjson(text, data_frame = TRUE, query = c("/s", "/id"))),
      quote(json_read_ndjson(text, data_frame = FALSE)),
      quote(json_read_ndjson_file(path, data_frame = TRUE, threads = 1)),
      quote(json_read_ndjson_file(path, data_frame = TRUE, threads = 4)),
      quote(json_read_ndjson_file(path, data_frame = FALSE)),
      quote(json_stream_ndjson(path, function(x) NULL, chunk_lines = 1e6, data_frame = FALSE)))
    for (call in calls) {
      out <- tryCatch({ eval(call); "value" },
                      error = function(e) paste(class(e)[[1]], conditionMessage(e)))
      cat("outcome:", deparse(call[[1]]), out, "\n")
      gc()
    }', deparse(path))
  outcomes <- unlist(lapply(c(300, 400, 500) * 1000, function(limit) {
    child_lines(run_child(code, limit = sprintf("ulimit -v %d", as.integer(limit))), "outcome: ")
  }))
  failed <- outcomes[!endsWith(outcomes, " value ")]
  expect_true(all(grepl(paste0(
    "^json_(read|stream)_ndjson(_file)? tovrel_memory_error ",
    "(`x`: cannot read the NDJSON text: not enough memory|`file`: cannot read '.*': not enough memory|",
    "(line [0-9]+: )?(out of memory reading|cannot allocate [0-9]+ bytes))"), failed)),
    info = paste(failed, collapse = "\n"))
  expect_gte(length(failed), 2L)
})

test_that("relaxed lines read as relaxed documents; \"bom\" lets every line start with a mark", {
  bom <- "\xef\xbb\xbf"
  x <- charToRaw(paste0(bom, '{"a":1}\n', bom, '{"a":2}\n'))
  expect_error(json_read_ndjson(x, data_frame = FALSE), class = "tovrel_parse_error",
               regexp = "line 2 at byte 0 .*byte order mark")
  expect_identical(json_read_ndjson(x, allow = "bom", data_frame = TRUE), data.frame(a = 1:2))
  x <- "{a: 'x', /* note */ b: [1, 2,]}\n{a: 'y', b: NaN}"
  expected <- data.frame(a = c("x", "y"))
  expected$b <- list(1:2, NaN)
  expect_identical(json_read_ndjson(x, allow = "json5", data_frame = TRUE), expected)
  expect_identical(json_read_ndjson(x, allow = "json5", data_frame = FALSE), json_read_each(strsplit(x, "\n")[[1]], allow = "json5"))
})

test_that("the NDJSON readers give a data frame by default, and a list with data_frame = FALSE", {
  text <- '{"id": 1, "tag": "a"}\n\n{"id": 2, "tag": 3}\n'
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(text, path)
  want <- data.frame(id = 1:2, tag = c("a", "3"))
  expect_identical(json_read_ndjson(text), want)
  expect_identical(json_read_ndjson(charToRaw(text)), want)
  expect_identical(json_read_ndjson_file(path, progress = FALSE), want)
  chunk <- NULL
  json_stream_ndjson(path, function(df) chunk <<- df, progress = FALSE)
  expect_identical(chunk, want)
  lists <- list(list(id = 1L, tag = "a"), list(id = 2L, tag = 3L))
  expect_identical(json_read_ndjson(text, data_frame = FALSE), lists)
  expect_identical(json_read_ndjson_file(path, data_frame = FALSE, progress = FALSE), lists)
  # A line that is not an object names itself and the way to read it.
  err <- expect_error(json_read_ndjson('{"a": 1}\n\n"x"'), class = "tovrel_parse_error")
  expect_identical(err$line, 3)
  expect_match(conditionMessage(err), "^line 3: not a JSON object; .*`data_frame = FALSE` reads lines of any JSON")
  expect_identical(json_read_ndjson('{"a": 1}\n\n"x"', data_frame = FALSE), list(list(a = 1L), "x"))
})
