parse_error <- function(expr) tryCatch(expr, tovrel_parse_error = identity)

# The second and third lines of a message: the excerpt and the caret.
shown <- function(err) strsplit(conditionMessage(err), "\n", fixed = TRUE)[[1]][2:3]

# The column (1-based, in characters of display width 1) of the caret under
# the excerpt, counted from the excerpt's start.
caret_at <- function(err) {
  lines <- shown(err)
  label <- regmatches(lines[[1]], regexpr("^  line [0-9]+, column [0-9]+: ", lines[[1]]))
  nchar(lines[[2]]) - nchar(label)
}

test_that("parse errors give the line, the column and an excerpt with a caret under the position", {
  cases <- list(
    # first line, last line, past the end, a line between
    list(json = '[1, 2,, 3]\n', byte = 6, line = 1, column = 7,
         excerpt = "[1, 2,, 3]"),
    list(json = '{\n  "a": 1,\n  "b": [true, flase]\n}', byte = 26, line = 3, column = 15,
         excerpt = '  "b": [true, flase]'),
    list(json = '{"a": [1, 2', byte = 11, line = 1, column = 12,
         excerpt = '{"a": [1, 2'),
    list(json = '[\n1,\n2\n3]', byte = 7, line = 4, column = 1, excerpt = "3]"),
    # columns count characters, not bytes; CRLF line ends are not shown
    list(json = '["\u00e9t\u00e9", \u4e2d]', byte = 10, line = 1, column = 9,
         excerpt = '["\u00e9t\u00e9", \u4e2d]'),
    list(json = '[1,\r\n 2,\r\n x]', byte = 11, line = 3, column = 2, excerpt = " x]"),
    # control characters are escaped as JSON escapes them
    list(json = '["a\tb"]', byte = 3, line = 1, column = 4, excerpt = '["a\\tb"]'),
    list(json = c(charToRaw('["'), as.raw(c(1, 0x7f)), charToRaw('"')), byte = 2, line = 1,
         column = 3, excerpt = '["\\u0001\\u007f"'),
    # bytes that are not UTF-8 are shown as \xNN
    list(json = as.raw(c(0x5b, 0x22, 0x61, 0xe2, 0x82, 0x22, 0x5d)), byte = 3, line = 1,
         column = 4, excerpt = '["a\\xE2\\x82"]'),
    list(json = as.raw(c(0x5b, 0xe0, 0x00, 0x1c)), byte = 1, line = 1, column = 2,
         excerpt = '[\\xE0\\u0000\\u001c'),
    # a byte order mark counts as bytes, not as a column
    list(json = c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("[1,]")), byte = 5, line = 1,
         column = 3, excerpt = "[1,]")
  )
  for (case in cases) {
    err <- parse_error(json_read(case$json))
    info <- paste(case$excerpt, collapse = "")
    expect_s3_class(err, "tovrel_parse_error")
    expect_identical(class(err), c("tovrel_parse_error", "tovrel_error", "error", "condition"))
    expect_identical(c(err$byte, err$line, err$column), c(case$byte, case$line, case$column),
                     info = info)
    expect_match(conditionMessage(err), sprintf("^invalid JSON at byte %.0f: [^\n]+\n", case$byte))
    lines <- shown(err)
    expect_identical(lines[[1]], sprintf("  line %.0f, column %.0f: %s", case$line, case$column,
                                         case$excerpt), info = info)
    expect_true(validUTF8(conditionMessage(err)))
  }
})

test_that("the caret stands under the character at the position, whatever its width", {
  err <- parse_error(json_read('{"k": "\u4e2d\u6587", x}'))
  # `{"k": "` is 7 columns wide, the two characters 4, `", ` 3.
  expect_identical(caret_at(err), 7L + 4L + 3L + 1L)
  err <- parse_error(json_read("[1,\t\tx]"))
  expect_identical(shown(err)[[1]], "  line 1, column 6: [1,\\t\\tx]")
  expect_identical(caret_at(err), nchar("[1,\\t\\t") + 1L)
  err <- parse_error(json_read("[1,"))
  expect_identical(caret_at(err), 4L)
})

test_that("a position inside a multi-byte character marks that character", {
  input <- charToRaw("[\"ab\u00e9\u20ac\"x")  # 1 + 1 + 2 + 2 + 3 + 1 + 1 bytes
  for (byte in 6:8) {  # the bytes of the euro sign
    e <- structure(class = c("tovrel_parse_error", "tovrel_error", "error", "condition"),
                   list(message = sprintf("invalid JSON at byte %d: test", byte), call = NULL,
                        byte = byte))
    err <- tovrel:::parse_context(e, input)
    expect_identical(err$column, 6, info = byte)
    expect_identical(shown(err)[[1]], "  line 1, column 6: [\"ab\u00e9\u20ac\"x")
    expect_identical(caret_at(err), 6L, info = byte)
  }
})

test_that("positions are placed by line and column among characters of any width", {
  # Line 1 after a byte order mark, line 2 ended by CR LF, line 4 the last.
  text <- c(as.raw(c(0xef, 0xbb, 0xbf)),
            charToRaw("\u00e9\u20aca\U0001F600\n[1,\u20ac]\r\n\n\U0001F600x"))
  cases <- data.frame(
    line = c(NA, NA, NA, NA, NA, NA, 1, 2, 2, 4, 4),
    byte = c(0, 3, 6, 13, 19, 23, 3, 4, 7, 4, 6),
    want_line = c(1, 1, 1, 1, 2, 3, 1, 2, 2, 4, 4),
    column = c(1, 1, 2, 5, 4, 1, 2, 4, 6, 2, 3),
    first = c(1, 4, 4, 4, 15, 24, 4, 15, 15, 25, 25),
    last = c(13, 13, 13, 13, 21, 23, 13, 21, 21, 29, 29)
  )
  for (i in seq_len(nrow(cases))) {
    c <- cases[i, ]
    where <- tovrel:::error_place(text, c$line, c$byte)
    expect_identical(unlist(where[c("line", "column", "first", "last")]),
                     c(line = c$want_line, column = c$column, first = c$first, last = c$last),
                     info = i)
  }
  expect_null(tovrel:::error_place(text, 5, 0))
  # From text, as from its bytes.
  s <- rawToChar(text)
  Encoding(s) <- "UTF-8"
  expect_identical(tovrel:::error_place(s, 2, 4), tovrel:::error_place(text, 2, 4))
})

test_that("a long line is cut to a short excerpt on character boundaries", {
  # 1 MB on a single line, the error in its middle, among 2- and 3-byte
  # characters.
  half <- strrep("\u00e9\u20ac", 1e5)
  json <- paste0('["', half, '", x, "', half, '"]')
  expect_gt(nchar(json, "bytes"), 1e6)
  err <- parse_error(json_read(json))
  expect_identical(err$line, 1)
  expect_equal(err$byte, nchar(paste0('["', half, '", '), "bytes"))
  expect_identical(err$column, nchar(paste0('["', half, '", ')) + 1)
  lines <- shown(err)
  expect_lt(nchar(lines[[1]], "bytes"), 120)
  expect_true(validUTF8(lines[[1]]))
  expect_match(lines[[1]], '\\.\\.\\.(\u00e9\u20ac|\u20ac)+", x, "(\u00e9\u20ac)+\u00e9?\\.\\.\\.$')
  # Every character shown is one column wide.
  caret <- nchar(lines[[2]])
  expect_identical(substring(lines[[1]], caret, caret), "x")

  # The same from a raw vector and for an error at the very end.
  err <- parse_error(json_read(charToRaw(paste0("[", strrep("1,", 5e5)))))
  expect_identical(err$column, 1e6 + 2)
  expect_match(shown(err)[[1]], "column 1000002: \\.\\.\\.(1,)+$")
  expect_lt(nchar(shown(err)[[1]]), 100)
})

test_that("NDJSON errors show the line they name", {
  ndjson <- '{"a": 1}\n\n{"a": 2,, "b": 3}\r\n{"a": 4}\n'
  for (x in list(ndjson, charToRaw(ndjson))) {
    for (read in list(json_read_ndjson, function(x) json_read_ndjson(x, data_frame = TRUE))) {
      err <- parse_error(read(x))
      expect_identical(c(err$byte, err$line, err$column), c(8, 3, 9))
      expect_match(conditionMessage(err), "^invalid JSON on line 3 at byte 8 of that line: [^\n]+\n")
      expect_identical(shown(err), c('  line 3, column 9: {"a": 2,, "b": 3}',
                                     '                            ^'))
    }
  }
  # The byte order mark at the start is not part of line 1.
  err <- parse_error(json_read_ndjson(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("[1,]"))))
  expect_identical(c(err$byte, err$column), c(2, 3))
  expect_identical(shown(err)[[1]], "  line 1, column 3: [1,]")
  # On another line it is a character and is shown.
  err <- parse_error(json_read_ndjson(c(charToRaw("1\n"), as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("2")),
                                      data_frame = FALSE))
  expect_identical(shown(err)[[1]], "  line 2, column 1: \\ufeff2")

  # Files, and streams, which name the line in the whole file.
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c(sprintf('{"id":%d}', 1:2500), '{"id":2501,}', '{"id":2502}'), path)
  err <- parse_error(json_read_ndjson_file(path))
  expect_identical(c(err$line, err$column), c(2501, 11))
  expect_identical(err$file, path)
  expect_identical(shown(err)[[1]], '  line 2501, column 11: {"id":2501,}')
  err <- parse_error(json_stream_ndjson(path, function(df) NULL, chunk_lines = 1000))
  expect_match(conditionMessage(err), "^invalid JSON on line 2501 at byte 10 of that line")
  expect_identical(c(err$line, err$column), c(2501, 11))
  expect_identical(err$file, path)
  expect_identical(shown(err)[[1]], '  line 2501, column 11: {"id":2501,}')
})

test_that("files and streams show the excerpt and its caret as text does, on any line", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (n in c(1, 2, 9, 10, 99, 100, 12345)) {
    text <- paste0(strrep('{"a":1}\n', n - 1), '{"a":1,,"b":"\u00e9"}\n{"a":2}')
    writeBin(charToRaw(text), path)
    want <- shown(parse_error(json_read_ndjson(text)))
    expect_identical(caret_at(parse_error(json_read_ndjson(text))), 8L)
    expect_identical(shown(parse_error(json_read_ndjson_file(path, progress = FALSE))), want,
                     info = n)
    for (chunk in c(1, 7, 1e4)) {
      expect_identical(shown(parse_error(json_stream_ndjson(path, identity, chunk_lines = chunk,
                                                            progress = FALSE))),
                       want, info = paste(n, chunk))
    }
  }
})

test_that("file reads name the file, and hints point to the function that fits", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  json <- file.path(dir, "data.json")
  writeLines('{"a": [1, 2,]}', json)
  err <- parse_error(json_read_file(json))
  expect_identical(c(err$byte, err$line, err$column), c(11, 1, 12))
  expect_identical(err$file, json)
  expect_true(endsWith(conditionMessage(err),
                       '\n  hint: a comma after the last element is not JSON; allow = "trailing_commas" (or "json5") reads it'))

  # A connection is named by its description.
  err <- parse_error(json_read_file(file(json)))
  expect_identical(err$file, json)

  # The path of a file where JSON text was expected.
  err <- parse_error(json_read(json))
  expect_true(endsWith(conditionMessage(err),
                      "\n  hint: the text is the path of a file; read the file with json_read_file()"))
  expect_identical(err$column, 1)
  err <- parse_error(json_read(file.path(dir, "missing.json")))
  expect_match(conditionMessage(err), "\n  hint: the text looks like the path of a file, but there is no file '",
               fixed = TRUE)
  err <- parse_error(json_format(json))
  expect_true(endsWith(conditionMessage(err), "read the file with json_format_file()"))
  expect_no_match(conditionMessage(parse_error(json_format(charToRaw(json)))), "hint")

  # NDJSON read as one document.
  nd <- file.path(dir, "data.ndjson")
  writeLines(c('{"a": 1}', '{"a": 2}'), nd)
  err <- parse_error(json_read_file(nd))
  expect_match(conditionMessage(err), "^invalid JSON at byte 9: unexpected content after document\n")
  expect_match(conditionMessage(err), "\n  hint: [^\n]*NDJSON[^\n]*json_read_ndjson_file\\(\\)$")
  expect_identical(c(err$line, err$column), c(2, 1))
  err <- parse_error(json_read('{"a": 1}\n{"a": 2}'))
  expect_match(conditionMessage(err), "\n  hint: [^\n]*NDJSON[^\n]*json_read_ndjson\\(\\)$")
  # Two documents on one line, or a second line that is not a document, get
  # no hint.
  for (x in c('{"a": 1} {"a": 2}', '{"a": 1}\n{"a": 2} x')) {
    expect_no_match(conditionMessage(parse_error(json_read(x))), "hint")
  }
})

test_that("text given to a file reader, and a path or URL to a text reader, get a hint", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  nd <- file.path(dir, "log.ndjson")
  writeLines(c('{"a": 1}', '{"a": 2}'), nd)
  doc <- file.path(dir, "doc.json")
  writeLines('{"a": 1}', doc)
  to_json <- "hint: this is JSON text, not the path of a file; read text with json_read\\(\\)$"
  to_ndjson <- "hint: this is JSON text, not the path of a file; read text with json_read_ndjson\\(\\)$"
  cases <- list(
    list(call = quote(json_read_file('{"a": 1}')), class = "tovrel_arg_error",
         msg = paste0("^`file`: cannot open '\\{\"a\": 1\\}': no such file\n  ", to_json)),
    list(call = quote(json_read_file("[1, 2]", simplify = "none")), class = "tovrel_arg_error", msg = to_json),
    list(call = quote(json_read_file("true")), class = "tovrel_arg_error", msg = to_json),
    list(call = quote(json_read_file(strrep("[1]", 2000))), class = "tovrel_arg_error",
         msg = paste0("the path is too long\n  ", to_json)),
    list(call = quote(json_read_files(bind = FALSE, c(doc, '{"a": 1}'))), class = "tovrel_arg_error",
         msg = paste0("^`files\\[\\[2\\]\\]`: cannot open .*", to_json)),
    list(call = quote(json_read_ndjson_file('{"a": 1}\n{"a": 2}')), class = "tovrel_arg_error",
         msg = to_ndjson),
    list(call = quote(json_stream_ndjson("[1]", identity)), class = "tovrel_arg_error", msg = to_ndjson),
    list(call = quote(json_read_ndjson(nd)), class = "tovrel_parse_error",
         msg = "\n  hint: the text is the path of a file; read the file with json_read_ndjson_file\\(\\)$"),
    list(call = quote(json_read("https://example.org/data.json")), class = "tovrel_parse_error",
         msg = "\n  hint: the text is a URL; read it with json_read_file\\(\\)$"),
    list(call = quote(json_read_ndjson("ftp://example.org/log.ndjson")), class = "tovrel_parse_error",
         msg = "\n  hint: the text is a URL; read it with json_read_ndjson_file\\(\\)$")
  )
  for (case in cases) {
    expect_error(eval(case$call), class = case$class, regexp = case$msg, info = deparse(case$call))
  }
  # A missing file whose name is no JSON, and text that only starts like a
  # URL, get none.
  unhinted <- list(quote(json_read_file(file.path(dir, "missing.json"))),
                   quote(json_read_file("2024-report.json")),
                   quote(json_read("https://example.org/a b")),
                   quote(json_read_ndjson_file(file.path(dir, "missing.ndjson"))))
  for (call in unhinted) {
    err <- tryCatch(eval(call), tovrel_error = identity)
    expect_s3_class(err, "tovrel_error")
    expect_no_match(conditionMessage(err), "hint", info = deparse(call))
  }
})

test_that("errors that name no position are left as they are", {
  err <- parse_error(json_read('["a\\u0000b"]'))
  expect_null(err$line)
  expect_identical(conditionMessage(err),
                   "JSON contains a string with an embedded NUL (\\u0000), which an R string cannot hold")
  latin <- "[\"\x81\"]"
  Encoding(latin) <- "latin1"
  err <- parse_error(json_read(latin))
  expect_null(err$line)
  expect_no_match(conditionMessage(err), "\n")
})

test_that("json_read_each shows the element and where in it", {
  err <- parse_error(json_read_each(c("[1]", "[1,\n2,]")))
  expect_match(conditionMessage(err), "^element 2: invalid JSON at byte 5: ")
  expect_identical(c(err$line, err$column), c(2, 2))
  expect_identical(shown(err)[[1]], "  line 2, column 2: 2,]")
})

test_that("the context of an error costs little beside the parse that found it", {
  # The least of several runs of each, interleaved, against the machine's load.
  fastest <- function(f, g) {
    times <- replicate(5, c(system.time(f())[["elapsed"]], system.time(g())[["elapsed"]]))
    apply(times, 1, min)
  }
  # A long single line, the error at its end.
  long <- charToRaw(paste0('["', strrep("a", 8e6), '", x]'))
  expect_error(json_read(long), class = "tovrel_parse_error",
               regexp = "line 1, column 8000006: \\.\\.\\.a+\", x\\]")
  cost <- fastest(
    function() tryCatch(.Call(tovrel:::tovrel_read, long, list(simplify = 0L, max_cells = 0)),
                        tovrel_parse_error = identity),
    function() tryCatch(json_read(long), tovrel_parse_error = identity)
  )
  expect_lt(cost[[2]], 3 * cost[[1]] + 0.1)
  # Records, a bad one last: neither the records nor the input are read again.
  n <- 5e5
  records <- charToRaw(paste0('{"id":', seq_len(n), ',"name":"n', seq_len(n) %% 50, '"}\n', collapse = ""))
  bad <- c(records, charToRaw('{"id":0,'))
  expect_error(json_read_ndjson(bad, data_frame = TRUE), class = "tovrel_parse_error",
               regexp = sprintf("^invalid JSON on line %.0f at byte 8 of that line", n + 1))
  cost <- fastest(
    function() json_read_ndjson(records, data_frame = TRUE),
    function() tryCatch(json_read_ndjson(bad, data_frame = TRUE), tovrel_parse_error = identity)
  )
  expect_lt(cost[[2]], 2 * cost[[1]] + 0.01)
})

test_that("invalid input beyond 2^31 bytes gets its classed error with its place", {
  skip_if_not(nzchar(Sys.getenv("TOVREL_TEST_HUGE")), "set TOVREL_TEST_HUGE=1 to read 2 GB inputs")
  n <- 2^31 + 100
  x <- rep(as.raw(0x20), n)
  x[[1]] <- charToRaw("[")
  x[[n - 1]] <- charToRaw("x")
  msg <- sprintf("^invalid JSON at byte %.0f: [^\n]*\n  line 1, column %.0f: \\.\\.\\. +x \n +\\^$",
                 n - 2, n - 1)
  e <- expect_error(json_read(x), class = "tovrel_parse_error", regexp = msg)
  expect_identical(c(e$line, e$column), c(1, n - 1))
  expect_error(json_format(x), class = "tovrel_parse_error", regexp = msg)
  expect_error(json_read_ndjson(x), class = "tovrel_parse_error",
               regexp = sprintf("^invalid JSON on line 1 at byte %.0f of that line", n - 2))
  ok <- json_validate(x, reason = TRUE)
  expect_false(ok)
  expect_s3_class(attr(ok, "error"), "tovrel_parse_error")
  expect_match(conditionMessage(attr(ok, "error")), msg)
})

test_that("relaxed JSON read without `allow` gets a hint naming the relaxation that reads it", {
  cases <- list(
    list("[1, // one\n 2]", "comments"), list("[1 /* one */]", "comments"),
    list('{"a": 1,}', "trailing_commas"), list("['a']", "single_quotes"),
    list("{a: 1}", "unquoted_keys"), list("[NaN]", "nan_inf"), list("[-Infinity]", "nan_inf"),
    list("[0x1F]", "json5"), list("[+1]", "json5"), list("[.5]", "json5"), list("[5.]", "json5")
  )
  for (case in cases) {
    err <- parse_error(json_read(case[[1]]))
    expect_match(conditionMessage(err), sprintf('\n  hint: [^\n]+; allow = "%s"[^\n]* reads it$', case[[2]]),
                 info = case[[1]])
    # ... and the relaxation does read it.
    expect_no_error(json_read(case[[1]], allow = case[[2]]))
  }
  # Other faults get none.
  for (x in c("[1 2]", "[info]", '{"a" 1}', "[1,,2]")) {
    expect_no_match(conditionMessage(parse_error(json_read(x))), "hint", info = x)
  }
  # Files and NDJSON lines too.
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines('{\n  // the port\n  "port": 8080\n}', path)
  expect_snapshot(json_read_file(path), error = TRUE,
                  transform = function(x) gsub(basename(path), "<file>", x, fixed = TRUE))
  writeLines('{"a": 1}\n// a note\n{"a": 2}', path)
  for (read in list(json_read_ndjson_file, function(p) json_stream_ndjson(p, function(df) NULL))) {
    err <- parse_error(read(path))
    expect_match(conditionMessage(err), '\n  hint: a comment is not JSON; allow = "comments" (or "json5") reads it',
                 fixed = TRUE)
  }
})

test_that("text that looks like the path of a missing file gets a hint", {
  no_dir <- tempfile()
  looks <- c("data/missing.json", "missing.json", "C:\\data\\x.ndjson", file.path(no_dir, "x.json.gz"))
  for (x in looks) {
    err <- parse_error(json_read(x))
    expect_match(conditionMessage(err), "\n  hint: the text looks like the path of a file, but there is no file '",
                 fixed = TRUE, info = x)
  }
  for (x in c("true1", "nul", "[1, 2", '"a.json', "1.5e", "hello world.json")) {
    expect_no_match(conditionMessage(parse_error(json_read(x))), "looks like the path", info = x)
  }
  expect_snapshot(json_read("data/missing.json"), error = TRUE,
                  transform = function(x) sub("the working directory is '[^']*'", "the working directory is '<wd>'", x))
})

test_that("a JSON array given to an NDJSON reader gets a hint at the reader of one document", {
  one_line <- '[{"a": 1}, {"a": 2}]'
  pretty <- '[\n  {"a": 1},\n  {"a": 2}\n]'
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  for (doc in c(one_line, pretty)) {
    err <- parse_error(json_read_ndjson(doc))
    expect_identical(err$line, 1)
    expect_true(endsWith(conditionMessage(err), "read it with json_read()"))
    writeLines(doc, path)
    for (read in list(json_read_ndjson_file, function(p) json_stream_ndjson(p, function(df) NULL))) {
      err <- parse_error(read(path))
      expect_true(endsWith(conditionMessage(err), "read it with json_read_file()"))
    }
  }
  expect_snapshot(json_read_ndjson(pretty), error = TRUE)
  expect_snapshot(json_read_ndjson(one_line), error = TRUE)
  # NDJSON whose first line is an array is not given the hint past line 1.
  expect_no_match(conditionMessage(parse_error(json_read_ndjson('{"a": 1}\n[1]'))), "hint")
})

# ---- the wording of every error family ---------------------------------------
# Each message as a user sees it, pinned so that moving code between the
# native readers and R changes none of them. Files are named relative to a
# folder of their own, so the snapshots hold no temporary paths.

test_that("parse errors keep their wording, for every reader and source", {
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  writeLines(c('{"a": 1}', '{"a": 2,', '{"a": 3}'), "lines.ndjson")
  writeLines(c('{"a": 1}', '{"a": 2}'), "two.json")
  writeLines('[{"a": 1}, {"a": 2,]', "bad.json")
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read('{"a": [1, 2,]}'))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read('[{"a": 1}, {"a": 2,]'))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read('"a\\u0000b"'))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("two.json"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("https://example.org/x.json"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file("two.json"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file("bad.json"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_files(bind = FALSE, c("two.json", "bad.json")))
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  json_read_ndjson('{"a": 1}\n{"a": 2,\n{"a": 3}\n', data_frame = TRUE))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson('{"a": 1}\n[1]\n', data_frame = TRUE))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson('{"a": 1, "a": 2}\n', data_frame = TRUE))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson_file("lines.ndjson"))
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  json_stream_ndjson("lines.ndjson", function(x) NULL, data_frame = TRUE))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_each(c('{"a": 1}', "[1,")))
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  json_read_each(c('{"a": 1}', "[1]"), data_frame = TRUE))
})

test_that("depth, limit, read, write and type errors keep their wording", {
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  deep <- paste0(strrep("[", 1001), strrep("]", 1001))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read(deep))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson(paste0("1\n", deep), data_frame = FALSE))
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  json_read('[{"a": 1, "b": 2}, {"a": 3}]', max_cells = 3))
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  json_read_ndjson('{"a": 1, "b": 2}\n{"c": 3}', data_frame = TRUE, max_cells = 3))
  gz <- memCompress(charToRaw(strrep('{"a": 1}\n', 200)), "gzip")
  con <- gzfile("cut.json.gz", "wb")
  writeBin(charToRaw(strrep('[1, 2, 3]', 200)), con)
  close(con)
  bytes <- readBin("cut.json.gz", "raw", 1e4)
  writeBin(bytes[seq_len(length(bytes) - 8L)], "cut.json.gz")
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file("cut.json.gz"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_write(quote(x)))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_write(list(1, f = function() 1)))
})

test_that("argument errors keep their wording", {
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  dir.create("folder")
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read(1))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read(NA_character_))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", simplify = "x"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", max_cells = -1))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", threads = 0))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", allow = "nope"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", query = "a/b"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read("[1]", col_types = c(a = "nope")))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file("no-such-file.json"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file("folder"))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_file('{"a": 1}'))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_files(bind = FALSE, c("no-such-file.json")))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson(1))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson("1", simplify = "none", data_frame = TRUE))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_ndjson("1", n_max = -1))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_read_each(list(1)))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_write(1, pretty = NA))
  expect_snapshot(error = TRUE, cnd_class = TRUE, json_validate("[1]", reason = NA))
})

test_that("warnings keep their wording and their fields", {
  expect_snapshot(json_read('[{"a": "x"}, {"a": 2}]', col_types = c(a = "integer")))
  expect_snapshot(json_read_ndjson('{"a": "x"}\n{"a": 2}', data_frame = TRUE,
                                   col_types = c(a = "integer")))
  expect_snapshot(json_read_ndjson('{"a": 1}\n{"a": 2,\n{"a": 3}\n', on_error = "skip"))
  expect_snapshot(json_read('{"id": 505874924095815681}'))
  expect_snapshot(json_write(list(f = function() 1), force = TRUE))
})

test_that("the native readers give the places they name as fields of the condition", {
  native <- function(expr) tryCatch(expr, tovrel_error = identity)
  fields <- function(e) {
    out <- unclass(e)[setdiff(names(unclass(e)), c("message", "call"))]
    if (length(out)) out else list()
  }
  cases <- list(
    list(quote(.Call(tovrel:::tovrel_read, "[1, 2,]", list())), list(byte = 5)),
    list(quote(.Call(tovrel:::tovrel_read_ndjson, '{"a": 1}\n{"a": ]', list(data_frame = TRUE))),
         list(line = 2, byte = 6)),
    list(quote(.Call(tovrel:::tovrel_read_ndjson, '{"a": 1}\n[1]', list(data_frame = TRUE))),
         list(line = 2)),
    list(quote(.Call(tovrel:::tovrel_read_ndjson, '{"a": 1, "a": 2}', list(data_frame = TRUE))),
         list(record = 1, line = 1)),
    list(quote(.Call(tovrel:::tovrel_read_each, c("1", "[1,"), list())), list(byte = 3, element = 2)),
    list(quote(.Call(tovrel:::tovrel_read_files, "no-such-file.json", list())),
         list(file_index = 1)),
    list(quote(.Call(tovrel:::tovrel_read, "[1]", list(data_frme = TRUE))), list())
  )
  for (case in cases) {
    e <- native(eval(case[[1]]))
    expect_s3_class(e, "tovrel_error")
    expect_identical(fields(e), case[[2]], info = conditionMessage(e))
  }
})
