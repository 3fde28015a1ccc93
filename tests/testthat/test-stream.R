# An NDJSON file of `n` records (id, name, every 7th with a score), with a
# blank line after every 100th and the given lines put in place of others.
stream_fixture <- function(n = 2500, replace = character(), ending = "\n") {
  lines <- sprintf('{"id":%d,"name":"r%d"%s}', seq_len(n), seq_len(n),
                   ifelse(seq_len(n) %% 7 == 0, ',"score":1.5', ""))
  lines[seq_len(n) %% 100 == 0] <- ""
  lines[as.integer(names(replace))] <- replace
  path <- tempfile(fileext = ".ndjson")
  con <- file(path, "wb")
  writeBin(charToRaw(paste0(paste(lines, collapse = ending), ending)), con)
  close(con)
  path
}

collect <- function() {
  env <- new.env()
  env$chunks <- list()
  env$handler <- function(value) env$chunks[[length(env$chunks) + 1L]] <- value
  env
}

test_that("a file is handed on in chunks of lines, as data frames or lists", {
  path <- stream_fixture()
  on.exit(unlink(path))
  got <- collect()
  expect_identical(json_stream_ndjson(path, got$handler, chunk_lines = 1000), 2500)
  expect_identical(vapply(got$chunks, nrow, 0L), c(990L, 990L, 495L))
  all <- do.call(rbind, lapply(got$chunks, function(df) df[c("id", "name")]))
  expect_identical(all$id, setdiff(1:2500, seq(100, 2500, by = 100)))
  expect_identical(got$chunks[[1]]$score[7], 1.5)

  lists <- collect()
  json_stream_ndjson(path, lists$handler, chunk_lines = 999, data_frame = FALSE)
  expect_identical(do.call(c, lists$chunks), json_read_ndjson_file(path, data_frame = FALSE))
})

test_that("line ends, a missing final line feed and tiny chunks are handled", {
  for (ending in c("\n", "\r\n")) {
    path <- stream_fixture(n = 30, ending = ending)
    got <- collect()
    expect_identical(json_stream_ndjson(path, got$handler, chunk_lines = 1), 30)
    expect_length(got$chunks, 30)
    unlink(path)
  }
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(charToRaw('{"a":1}\n\n\n{"a":2}'), path)
  got <- collect()
  expect_identical(json_stream_ndjson(path, got$handler, chunk_lines = 2), 4)
  expect_identical(got$chunks, list(data.frame(a = 1L), data.frame(a = 2L)))
})

test_that("errors name the line in the whole file and keep their class", {
  cases <- list(
    list(c("2345" = '{"id":'), "tovrel_parse_error",
         '^invalid JSON on line 2345 at byte 6 of that line: unexpected end of data\n  line 2345, column 7: [{]"id":\n +\\^$'),
    list(c("2345" = '{"id":"\\u0000"}'), "tovrel_parse_error",
         "^line 2345: JSON contains a string with an embedded NUL"),
    list(c("2345" = "[1]"), "tovrel_parse_error", "^line 2345: not a JSON object"),
    list(c("2001" = "\xef\xbb\xbf{}"), "tovrel_parse_error",
         "^invalid JSON on line 2001 at byte 0 of that line")
  )
  for (case in cases) {
    path <- stream_fixture(replace = case[[1]])
    got <- collect()
    expect_error(json_stream_ndjson(path, got$handler, chunk_lines = 1000),
                 class = case[[2]], regexp = case[[3]])
    expect_length(got$chunks, 2)
    unlink(path)
  }
})

test_that("compressed files and connections are streamed", {
  path <- tempfile(fileext = ".gz")
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  writeLines(sprintf('{"i":%d}', 1:50), con)
  close(con)
  got <- collect()
  expect_identical(json_stream_ndjson(path, got$handler, chunk_lines = 20), 50)
  expect_identical(do.call(rbind, got$chunks), data.frame(i = 1:50))
  got <- collect()
  json_stream_ndjson(gzfile(path), got$handler, chunk_lines = 20)
  expect_length(got$chunks, 3)
  empty <- rawConnection(raw())
  expect_identical(json_stream_ndjson(empty, got$handler), 0)
  close(empty)
  # A connection open in text mode is read as text.
  got <- collect()
  text_mode <- file(path, "r")
  expect_identical(json_stream_ndjson(text_mode, got$handler, chunk_lines = 20), 50)
  close(text_mode)
  expect_identical(do.call(rbind, got$chunks), data.frame(i = 1:50))
  lines <- sprintf('{"i":%d}', 1:5)
  got <- collect()
  expect_identical(json_stream_ndjson(textConnection(lines), got$handler, chunk_lines = 2), 5)
  expect_identical(do.call(rbind, got$chunks), data.frame(i = 1:5))
  expect_error(json_stream_ndjson(path, "f"), class = "tovrel_arg_error", regexp = "`handler`")
  expect_error(json_stream_ndjson(path, identity, chunk_lines = 0), class = "tovrel_arg_error",
               regexp = "`chunk_lines`")
})

test_that("a connection in text mode is read no further than a chunk needs", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  lines <- sprintf('{"i":%d,"s":"%s"}', 1:600, strrep("x", 980))
  writeLines(lines, path)
  ends <- cumsum(nchar(lines) + 1)
  for (chunk in c(1, 50, 256)) {
    con <- file(path, "r")
    read_to <- numeric()
    json_stream_ndjson(con, function(d) read_to[[length(read_to) + 1L]] <<- seek(con),
                       chunk_lines = chunk, progress = FALSE)
    close(con)
    last <- pmin(seq_along(read_to) * chunk, 600)
    # R's connection reads ahead a little
    expect_true(all(read_to <= ends[last] + 8192), info = chunk)
  }
  # Blocks of long lines are cut by size, whatever the chunk.
  con <- file(path, "r")
  on.exit(close(con), add = TRUE)
  input <- tovrel:::block_input(con, 65536L)
  sizes <- vapply(1:4, function(i) length(input$read(65536L, lines = 1e4)), 0)
  expect_true(all(sizes > 60000 & sizes <= 65536 + 1000), info = paste(sizes, collapse = " "))
})

test_that("stream errors name the line and record of the whole file whatever the chunk", {
  cases <- list(
    list('{"id":1,"id":2}', "^line 151: record 150 has the key \"id\" twice"),
    list('{"id":"\\u0000"}', "^line 151: JSON contains a string with an embedded NUL"),
    list('{"id":', "^invalid JSON on line 151 at byte 6 of that line")
  )
  for (case in cases) {
    path <- stream_fixture(n = 300, replace = c("151" = case[[1]]))
    for (chunk in c(7, 100, 1000)) {
      for (df in c(TRUE, FALSE)) {
        if (!df && grepl("twice", case[[2]])) next
        expect_error(json_stream_ndjson(path, identity, chunk_lines = chunk, data_frame = df),
                     class = "tovrel_parse_error", regexp = case[[2]])
      }
    }
    unlink(path)
  }
})

test_that("lines longer than the blocks, and blocks cut anywhere, read the same", {
  long <- strrep("x", 1048576)
  lines <- c(sprintf('{"s":"%s","i":1}', long), "", '{"i":2}', sprintf('{"s":"%s"}', long))
  path <- tempfile()
  on.exit(unlink(path))
  writeLines(lines, path)
  got <- collect()
  expect_identical(json_stream_ndjson(path, got$handler, chunk_lines = 2), 4)
  expect_identical(lengths(lapply(got$chunks, `[[`, "s")), c(1L, 2L))
  expect_identical(nchar(got$chunks[[2]]$s[[2]]), 1048576L)
  small <- c(sprintf('{"id":%d,"s":"%s"}', 1:40, strrep("y", 1:40)), "", "[1]")
  writeBin(charToRaw(paste(small, collapse = "\r\n")), path)
  whole <- json_read_ndjson_file(path, data_frame = FALSE)
  for (size in c(1, 3, 64)) {
    parts <- list()
    tovrel:::ndjson_blocks(path, list(simplify = 1L, max_cells = 5e7, data_frame = FALSE),
                           Inf, function(v) parts[[length(parts) + 1L]] <<- v, FALSE,
                           block_size = size)
    expect_identical(parts, list(whole), info = size)
  }
})

test_that("progress shows lines, bytes and rates on one line, only when asked", {
  path <- stream_fixture(n = 50)
  on.exit(unlink(path))
  old <- options(tovrel.progress_delay = 0)
  on.exit(options(old), add = TRUE)
  shown <- function(expr) {
    out <- utils::capture.output({
      expr
      invisible()
    }, type = "message")
    paste(out, collapse = "\n")
  }
  text <- shown(json_read_ndjson_file(path, progress = TRUE, data_frame = FALSE))
  expect_match(text, "^\r50 lines, [0-9.]+ kB \\([0-9,]+ lines/s, [0-9.]+ [kM]?B/s\\)")
  expect_match(shown(json_stream_ndjson(path, identity, progress = TRUE)), "50 lines")
  out <- tempfile()
  on.exit(unlink(out), add = TRUE)
  expect_match(shown(json_write_ndjson_file(data.frame(a = 1:3), out, chunk_rows = 1,
                                            progress = TRUE)), "3 lines, 24 B")
  expect_identical(shown(json_read_ndjson_file(path, progress = FALSE, data_frame = FALSE)), "")
  expect_error(json_stream_ndjson(path, identity, progress = NA), class = "tovrel_arg_error",
               regexp = "`progress`")
})

test_that("plain files read in blocks leave no file open, on success or error", {
  skip_if_not(dir.exists("/proc/self/fd"), "needs /proc/self/fd")
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  open_fds <- function() length(dir("/proc/self/fd"))
  writeLines(c('{"a":1}', '{"a":2}', "[1,", '{"a":4}'), path)
  before <- open_fds()
  for (i in 1:5) {
    expect_error(json_read_ndjson_file(path, progress = FALSE, data_frame = FALSE), class = "tovrel_parse_error",
                 regexp = "line 3")
    expect_error(json_stream_ndjson(path, function(d) stop("handler failed"), chunk_lines = 1,
                                    progress = FALSE), "handler failed")
  }
  writeLines(c('{"a":1}', '{"a":2}'), path)
  expect_identical(json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE),
                   data.frame(a = 1:2))
  expect_identical(open_fds(), before)
})

test_that("on_error = \"skip\" leaves bad lines out of every chunk and warns once per stream", {
  path <- stream_fixture(30, replace = c("3" = "{", "14" = "[1]", "29" = '{"id":29,}'))
  on.exit(unlink(path))
  skipped <- structure(data.frame(line = c(3, 14, 29), byte = c(1, 0, 8),
                                  message = c("unexpected end of data", "not a JSON object",
                                              "trailing comma is not allowed")), count = 3)
  got <- collect()
  expect_warning(
    lines <- json_stream_ndjson(path, got$handler, chunk_lines = 10, on_error = "skip"),
    "^skipped 3 lines that could not be read \\(lines 3, 14, 29\\)$", class = "tovrel_skip_warning"
  )
  expect_identical(as.numeric(lines), 30)
  expect_identical(attr(lines, "skipped"), skipped)
  # each chunk lists its own lines, numbered in the whole file
  expect_identical(lapply(got$chunks, function(df) attr(df, "skipped")$line), list(3, 14, 29))
  ids <- unlist(lapply(got$chunks, `[[`, "id"))
  expect_identical(ids, setdiff(1:30, c(3, 14, 29)))
  expect_error(json_stream_ndjson(path, identity, chunk_lines = 10), class = "tovrel_parse_error",
               regexp = "line 3 ")
})

test_that("a stream keeps the first 1000 places of the lines it leaves out, and counts them all", {
  bad <- seq(2, 6000, by = 2)
  path <- stream_fixture(6000, replace = setNames(rep("{", length(bad)), bad))
  on.exit(unlink(path))
  got <- collect()
  expect_warning(lines <- json_stream_ndjson(path, got$handler, chunk_lines = 2500, on_error = "skip"),
                 "^skipped 3000 lines that could not be read \\(lines 2, 4, 6, 8, 10, \\.\\.\\.\\)$",
                 class = "tovrel_skip_warning")
  expect_identical(attr(lines, "skipped")$line, as.numeric(bad[1:1000]))
  expect_identical(attr(attr(lines, "skipped"), "count"), 3000)
  # Each chunk lists its own (1250, 1250 and 500 of them), the first 1000.
  chunk_skips <- lapply(got$chunks, attr, "skipped")
  expect_identical(vapply(chunk_skips, attr, 0, "count"), c(1250, 1250, 500))
  expect_identical(vapply(chunk_skips, nrow, 0L), c(1000L, 1000L, 500L))
  expect_identical(chunk_skips[[2]]$line[[1]], 2502)
})
