# json_stream_array(): the elements of one array, read a chunk at a time.

array_file <- function(text, ext = ".json") {
  path <- tempfile(fileext = ext)
  writeBin(charToRaw(enc2utf8(text)), path)
  path
}

# The chunks of a stream, in a list.
stream_chunks <- function(file, ...) {
  chunks <- list()
  json_stream_array(file, function(x) chunks[[length(chunks) + 1L]] <<- x, ...)
  chunks
}

# The chunks' values as the scanner finds them in blocks of `block` bytes,
# read one element at a time (the driver of the stream, its blocks small).
element_values <- function(file, block, chunk = 3L, pointer = "") {
  opts <- tovrel:::session_defaults()$opts
  scan <- tovrel:::array_scan_args(tovrel:::pointer_tokens(pointer), opts, chunk)
  values <- list()
  tovrel:::array_blocks(file, scan, function(chunk, start, reader, first) {
    v <- tovrel:::read_array_chunk(chunk, start, reader, first, opts, FALSE, file)
    values <<- c(values, v)
    v
  }, FALSE, block_size = block)
  values
}

tricky <- c('"a,b]}"', '"q\\"]\\\\"', '{"k": "[", "v": [1, {"w": "}"}]}', "[]", "{}", "null",
            "-1.5e3", "true", '"caf\u00e9 \\u00e9"', "[[1, 2], [3, 4]]")

test_that("the chunks together are json_read_file() of the array, at any chunk size", {
  records <- json_write(data.frame(id = 1:23, name = sprintf("n%02d", 1:23), x = (1:23) / 7,
                                   ok = rep(c(TRUE, FALSE, NA), length.out = 23)), pretty = TRUE)
  docs <- list(
    records = list(records, "", rbind),
    wrapped = list(paste0('{"meta": {"note": "x]}\\"", "a": [1, {"b": "]"}]}, "data": ', records,
                          ', "after": [{"c": 1}]}'), "/data", rbind),
    scalars = list("[1, 2, 3.5, 4, 5, 6, 7]", "", c),
    strings = list('["a", "b\\"]", "c,d", "\u00e9"]', "", c),
    nested = list('{"x": [{"y": [[1, 2], [3, 4], [5, 6]]}]}', "/x/0/y", function(...) do.call(rbind, list(...))),
    empty = list("[]", "", c),
    bom = list(paste0("\ufeff", "[1, 2, 3]"), "", c)
  )
  for (name in names(docs)) {
    doc <- docs[[name]]
    path <- array_file(doc[[1]])
    whole <- json_read_file(path)
    if (nzchar(doc[[2]])) whole <- json_read(doc[[1]], query = doc[[2]])
    for (chunk in c(1L, 4L, 1000L)) {
      chunks <- stream_chunks(path, pointer = doc[[2]], chunk_records = chunk)
      got <- if (length(chunks)) do.call(doc[[3]], chunks) else logical(0)
      if (is.data.frame(got)) rownames(got) <- NULL
      expect_equal(got, if (name == "empty") logical(0) else whole, info = paste(name, chunk))
    }
    unlink(path)
  }
})

test_that("elements are found across blocks of any size, strings and escapes included", {
  path <- array_file(paste0("[", paste(tricky, collapse = ",\n "), "]"))
  on.exit(unlink(path))
  expected <- lapply(tricky, json_read)
  for (block in c(1L, 2L, 3L, 7L, 64L)) {
    expect_identical(element_values(path, block), expected, info = block)
  }
  wrapped <- array_file(paste0('{"skip": ["x\\"]", {"data": 0}], "a\\u0062": {"data": [',
                               paste(tricky, collapse = ","), "]}}"))
  on.exit(unlink(wrapped), add = TRUE)
  for (block in c(1L, 5L)) {
    expect_identical(element_values(wrapped, block, pointer = "/ab/data"), expected, info = block)
  }
  # As lists, each element read as json_read() reads it.
  expect_identical(unlist(stream_chunks(path, data_frame = FALSE, chunk_records = 4), recursive = FALSE),
                   expected)
})

test_that("invalid JSON stops the stream where json_read_file() stops, after the chunks before it", {
  cases <- c(
    "[1, 2, 3, [4}, 5]", "[1, 2, 3,, 5]", "[1, 2, 3, 4, 5", "[1, 2, 3, 4 5]",
    "[1, 2,\n 3, {\"a\" 1}]", "[1, 2, 3, tru]", "[1, 2, 3] x", "[1, 2, 3, \"ab",
    "{\"d\": [1, 2, 3], \"e\": 1 2}", "{\"d\": [1, 2, 3]", "[1, 2, 3, 4/5]"
  )
  for (doc in cases) {
    path <- array_file(doc)
    pointer <- if (startsWith(doc, "{")) "/d" else ""
    want <- tryCatch(json_read_file(path), tovrel_parse_error = identity)
    handed <- 0
    got <- tryCatch(json_stream_array(path, function(x) handed <<- handed + length(x),
                                      pointer = pointer, chunk_records = 2),
                    tovrel_parse_error = identity)
    expect_s3_class(got, "tovrel_parse_error")
    expect_identical(got[c("byte", "line", "column", "file")], c(want[c("byte", "line", "column")], file = path),
                     info = doc)
    expect_identical(strsplit(conditionMessage(got), "\n")[[1]][1:2],
                     strsplit(conditionMessage(want), "\n")[[1]][1:2], info = doc)
    expect_gte(handed, 2)
    unlink(path)
  }
  # Values beside the array are checked as they are passed over.
  for (doc in c('{"m": tru, "d": [1]}', '{"m": [1, x], "d": [1]}', '{"d": [1], "z": "a\\q"}')) {
    path <- array_file(doc)
    want <- tryCatch(json_read_file(path), tovrel_parse_error = identity)
    got <- tryCatch(json_stream_array(path, identity, pointer = "/d"), tovrel_parse_error = identity)
    expect_identical(got[c("byte", "line", "column")], want[c("byte", "line", "column")], info = doc)
    expect_identical(strsplit(conditionMessage(got), "\n")[[1]][1:2],
                     strsplit(conditionMessage(want), "\n")[[1]][1:2], info = doc)
    unlink(path)
  }
  path <- array_file('[{"id": 1},\n {"id": 2},\n {"id": 3, "v": [1,, 2]}]')
  on.exit(unlink(path))
  expect_snapshot(json_stream_array(path, identity, chunk_records = 1), error = TRUE,
                  transform = function(x) gsub(path, "<path>", x, fixed = TRUE))
  # Nesting beyond the readers' limit.
  deep <- array_file(paste0("[", strrep("[", 1001), strrep("]", 1001), "]"))
  on.exit(unlink(deep), add = TRUE)
  expect_error(json_stream_array(deep, identity), class = "tovrel_depth_error")
})

test_that("the pointer must select an array", {
  path <- array_file('{"meta": {"n": 2}, "data": [1, 2], "more": []}')
  on.exit(unlink(path))
  expect_identical(stream_chunks(path, pointer = "/data"), list(1:2))
  expect_identical(stream_chunks(path, pointer = "/more"), list())
  expect_snapshot(error = TRUE, {
    json_stream_array(path, identity)
    json_stream_array(path, identity, pointer = "/meta/n")
    json_stream_array(path, identity, pointer = "/none")
    json_stream_array(path, identity, pointer = "data")
  })
})

test_that("n_max and skip read part of the array, and the count is returned", {
  path <- array_file(json_write(data.frame(id = 1:10)))
  on.exit(unlink(path))
  sizes <- integer()
  n <- json_stream_array(path, function(df) sizes <<- c(sizes, df$id), chunk_records = 3,
                         n_max = 5, skip = 2)
  expect_identical(sizes, 3:7)
  expect_identical(n, 7)
  expect_identical(json_stream_array(path, identity), 10)
  expect_identical(stream_chunks(path, n_max = 0), list())
})

test_that("on_error = \"skip\" leaves out elements that cannot be read, not invalid JSON", {
  path <- array_file('[{"a": 1}, {"a": 2, "a": 3}, {"a": 4}, {"a": 5}]')
  on.exit(unlink(path))
  chunks <- list()
  warned <- NULL
  n <- withCallingHandlers(
    json_stream_array(path, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_records = 2,
                      on_error = "skip"),
    tovrel_skip_warning = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_match(conditionMessage(warned), "skipped 1 element .*element 2")
  expect_identical(lapply(chunks, `[[`, "a"), list(1L, 4:5))
  expect_identical(attr(chunks[[1]], "skipped")$element, 2)
  expect_identical(attr(n, "skipped")$element, 2)
  bad <- array_file('[{"a": 1}, {"a": tru}, {"a": 4}]')
  on.exit(unlink(bad), add = TRUE)
  expect_error(json_stream_array(bad, identity, on_error = "skip"), class = "tovrel_parse_error")
  expect_error(json_stream_array(bad, identity, on_error = "skip", data_frame = FALSE),
               class = "tovrel_parse_error")
})

test_that("compressed files, connections and col_types = \"scan\"", {
  text <- '{"rows": [{"id": 1, "v": 1}, {"id": 2}, {"id": 3, "v": 2.5, "s": "x"}, {"id": 4, "s": true}]}'
  path <- array_file(text)
  gz <- tempfile(fileext = ".json.gz")
  con <- gzfile(gz, "wb")
  writeLines(text, con)
  close(con)
  on.exit(unlink(c(path, gz)))
  plain <- stream_chunks(path, pointer = "/rows", chunk_records = 2)
  expect_identical(stream_chunks(gz, pointer = "/rows", chunk_records = 2), plain)
  expect_identical(stream_chunks(file(path), pointer = "/rows", chunk_records = 2), plain)
  # Scanned first, every chunk has every column, typed by all the records.
  typed <- stream_chunks(path, pointer = "/rows", chunk_records = 2, col_types = "scan")
  expect_identical(lapply(typed, function(df) vapply(df, typeof, "")),
                   rep(list(c(id = "integer", v = "double", s = "character")), 2))
  expect_identical(typed[[2]]$s, c("x", "TRUE"))
  con <- file(path)
  on.exit(close(con), add = TRUE)
  expect_snapshot(json_stream_array(con, identity, pointer = "/rows", col_types = "scan"),
                  error = TRUE)
})

test_that("a stream's memory follows the chunk, not the array", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # About 120 MB of records: reading them whole takes more memory than the
  # limit allows, streaming them does not.
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  rec <- sprintf('{"id": %d, "name": "%s", "x": 0.5, "tags": ["a", "b"]}', 1:20000,
                 strrep("n", 40))
  con <- file(path, "w")
  writeLines("[", con)
  for (i in 1:60) writeLines(paste0(paste(rec, collapse = ",\n"), if (i < 60) ","), con)
  writeLines("]", con)
  close(con)
  code <- sprintf('
    rows <- 0
    n <- json_stream_array(%s, function(df) rows <<- rows + nrow(df), chunk_records = 5000)
    cat("stream:", rows, n, "\n")
    r <- tryCatch({ json_read_file(%s); "read" }, error = function(e) class(e)[[1]])
    cat("whole:", r, "\n")', deparse(path), deparse(path))
  res <- run_child(code, limit = "ulimit -v 600000")
  expect_identical(child_lines(res, "stream: "), "1200000 1200000 ")
  expect_false(identical(child_lines(res, "whole: "), "read "))
})

test_that("the README's examples of the samples", {
  stations <- system.file("extdata", "stations.json", package = "tovrel")
  events <- system.file("extdata", "events.ndjson", package = "tovrel")
  ids <- lapply(stream_chunks(stations, chunk_records = 4), `[[`, "id")
  expect_identical(ids, list(sprintf("ST%03d", 1:4), sprintf("ST%03d", 5:6)))
  dims <- list()
  json_stream_ndjson(events, function(df) dims[[length(dims) + 1L]] <<- dim(df), chunk_lines = 4,
                     col_types = "scan")
  expect_identical(dims, list(c(4L, 11L), c(4L, 11L), c(2L, 11L)))
  expect_identical(names(json_col_types(events)), names(json_read_ndjson_file(events, data_frame = TRUE)))
  both <- json_read_files(c(stations, events), id = "source")
  expect_identical(as.vector(table(basename(both$source))), c(10L, 6L))
})
