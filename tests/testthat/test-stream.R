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
  expect_identical(do.call(c, lists$chunks), json_read_ndjson_file(path))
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
         "^invalid JSON on line 2345 at byte 6 of that line: unexpected end of data$"),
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
  expect_error(json_stream_ndjson(path, "f"), class = "tovrel_arg_error", regexp = "`handler`")
  expect_error(json_stream_ndjson(path, identity, chunk_lines = 0), class = "tovrel_arg_error",
               regexp = "`chunk_lines`")
})
