# n_max and skip of the NDJSON readers.

# Records whose columns and types change along the lines (so that a slice
# reads differently from the whole), blank lines, a nested object (which
# the fast way of reading records leaves to the general one).
limit_lines <- c('{"a":1,"b":2}', "", '{"a":2,"b":3}', '{"a":3,"c":"x"}', "  ",
                 '{"a":4,"b":"s"}', '{"a":5,"d":{"e":1}}', '{"a":6}', "", '{"a":7,"b":true}')

# What reading `lines` with n_max and skip must give: the records of the
# lines after the first `skip`, the first `n_max` of them, read on their own.
limit_reference <- function(lines, n_max, skip, ...) {
  kept <- lines[seq_along(lines) > skip]
  kept <- kept[head(which(nzchar(trimws(kept))), n_max)]
  json_read_ndjson(paste(kept, collapse = "\n"), ...)
}

write_limit_files <- function(lines) {
  plain <- tempfile(fileext = ".ndjson")
  writeLines(lines, plain)
  gz <- tempfile(fileext = ".ndjson.gz")
  con <- gzfile(gz, "wb")
  writeLines(lines, con)
  close(con)
  list(plain = plain, gz = gz)
}

# Every reader and kind of input, each giving what it read as one value
# (the chunks of a stream joined).
limit_readers <- function(files) {
  text <- paste(limit_lines, collapse = "\n")
  stream <- function(input, chunk_lines, ...) {
    chunks <- list()
    json_stream_ndjson(input, function(v) chunks[[length(chunks) + 1L]] <<- v,
                       chunk_lines = chunk_lines, ...)
    chunks
  }
  list(
    text = function(...) json_read_ndjson(text, ...),
    raw = function(...) json_read_ndjson(charToRaw(text), ...),
    path = function(...) json_read_ndjson_file(files$plain, ...),
    gz = function(...) json_read_ndjson_file(files$gz, ...),
    text_connection = function(...) json_read_ndjson_file(file(files$plain), ...),
    binary_connection = function(...) {
      con <- file(files$gz, "rb")
      on.exit(close(con))
      json_read_ndjson_file(con, ...)
    },
    # a list's chunks joined; a data frame's one chunk
    stream_of_lists = function(...) {
      do.call(c, c(list(list()), stream(files$plain, 2, ...)))
    },
    stream_one_chunk = function(...) stream(files$gz, 100, ...)[[1L]]
  )
}

test_that("n_max and skip give the records of a slice of the lines, from every reader and input", {
  files <- write_limit_files(limit_lines)
  on.exit(unlink(unlist(files)))
  readers <- limit_readers(files)
  limits <- data.frame(
    n_max = c(Inf, 0, 1, 3, Inf, 2, 100, 1),
    skip = c(0, 0, 0, 2, 5, 8, 1, 100)
  )
  shapes <- list(list(data_frame = FALSE), list(data_frame = TRUE),
                 list(query = "/b", data_frame = FALSE),
                 list(query = c("/a", "/d/e"), data_frame = TRUE))
  for (i in seq_len(nrow(limits))) {
    for (shape in shapes) {
      n_max <- limits$n_max[[i]]
      skip <- limits$skip[[i]]
      want <- do.call(limit_reference, c(list(limit_lines, n_max, skip), shape))
      for (name in names(readers)) {
        frames <- isTRUE(shape$data_frame)
        # A stream hands on no chunk without rows.
        if (name == "stream_of_lists" && frames) next
        if (name == "stream_one_chunk" && (!frames || NROW(want) == 0L)) next
        info <- sprintf("%s: n_max %s, skip %s, %s", name, n_max, skip, deparse(shape))
        got <- do.call(readers[[name]], c(list(n_max = n_max, skip = skip), shape))
        expect_identical(got, want, info = info)
      }
    }
  }
})

test_that("n_max and skip are checked before any reading", {
  cases <- list(
    list(list(n_max = -1), "`n_max` must be a single whole number of at least 0, or Inf"),
    list(list(n_max = 1.5), "`n_max`"),
    list(list(n_max = NA), "`n_max`"),
    list(list(n_max = c(1, 2)), "`n_max`"),
    list(list(n_max = "10"), "`n_max`"),
    list(list(skip = Inf), "`skip` must be a single whole number of at least 0$"),
    list(list(skip = -2), "`skip`"),
    list(list(skip = NULL), "`skip`")
  )
  for (case in cases) {
    expect_error(do.call(json_read_ndjson, c(list("{}"), case[[1]])),
                 class = "tovrel_arg_error", regexp = case[[2]])
    expect_error(do.call(json_read_ndjson_file, c(list("no such file"), case[[1]])),
                 class = "tovrel_arg_error", regexp = case[[2]])
    expect_error(do.call(json_stream_ndjson, c(list("no such file", identity), case[[1]])),
                 class = "tovrel_arg_error", regexp = case[[2]])
  }
  expect_identical(json_read_ndjson("1\n2\n3", n_max = 2L, skip = 1L, data_frame = FALSE), list(2L, 3L))
})

test_that("lines after the last record and lines passed over are not parsed", {
  bad <- c('{"a":1}', "not json", '{"a":', "", '{"a":4}', "[1]", '{"a":6}', "oops")
  text <- paste(bad, collapse = "\n")
  expect_identical(json_read_ndjson(text, n_max = 1, data_frame = TRUE), data.frame(a = 1L))
  expect_identical(json_read_ndjson(text, skip = 3, n_max = 1, data_frame = TRUE), data.frame(a = 4L))
  expect_identical(json_read_ndjson(text, skip = 6, n_max = 1, data_frame = FALSE), list(list(a = 6L)))
  # Errors name lines by their number in the whole input.
  expect_error(json_read_ndjson(text, skip = 3, data_frame = TRUE), class = "tovrel_parse_error",
               regexp = "^line 6: not a JSON object")
  expect_error(json_read_ndjson(text, skip = 1, n_max = 2, data_frame = FALSE), class = "tovrel_parse_error",
               regexp = "^invalid JSON on line 2 at byte")
  # Lines left out by on_error = "skip" are no records, and are listed by
  # their numbers in the whole input.
  expect_warning(got <- json_read_ndjson(text, skip = 1, n_max = 2, data_frame = TRUE, on_error = "skip"),
                 class = "tovrel_skip_warning", regexp = "lines 2, 3, 6\\)")
  expect_identical(got$a, c(4L, 6L))
  expect_identical(attr(got, "skipped")$line, c(2, 3, 6))
})

test_that("a stream with n_max ends with the chunk that holds the last record, cut at it", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c(sprintf('{"i":%d}', 1:20), "oops"), path)
  sizes <- integer()
  lines <- json_stream_ndjson(path, function(df) sizes <<- c(sizes, df$i[[1]], nrow(df)),
                              chunk_lines = 4, skip = 3, n_max = 10)
  # Chunks start after the lines passed over: lines 4-7, 8-11, 12-13.
  expect_identical(sizes, c(4L, 4L, 8L, 4L, 12L, 2L))
  expect_identical(lines, 13)
  expect_identical(json_stream_ndjson(path, identity, skip = 21), 21)
  expect_identical(json_stream_ndjson(path, function(df) stop("no chunk"), n_max = 0), 0)
})

test_that("an open connection is left just after the last record read", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(c("", sprintf('{"i":%d}', 1:30000)), path)
  con <- file(path, "r")
  on.exit(close(con), add = TRUE)
  expect_identical(json_read_ndjson_file(con, n_max = 2, skip = 1, data_frame = TRUE),
                   data.frame(i = 1:2))
  expect_identical(readLines(con, n = 1), '{"i":3}')
  first <- list()
  json_stream_ndjson(con, function(df) first[[length(first) + 1L]] <<- df, n_max = 5,
                     skip = 2, chunk_lines = 3)
  expect_identical(first, list(data.frame(i = 6:8), data.frame(i = 9:10)))
  expect_identical(readLines(con, n = 1), '{"i":11}')
})

test_that("n_max records of a large input take a small share of reading all of it", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- list(plain = file.path(dir, "big.ndjson"), gz = file.path(dir, "big.ndjson.gz"))
  # The least time of a few runs: a busy machine stretches some of them.
  timing <- function(f, times = 5) min(replicate(times, system.time(f())[["elapsed"]]))
  # On one thread, and on an input grown until reading all of it takes a
  # tenth of a second: the fixed cost of a call is then a small share of it
  # on any machine.
  n <- 300000L
  repeat {
    lines <- sprintf('{"id":%d,"v":%d.5}', seq_len(n), seq_len(n) %% 1000L)
    writeLines(lines, files$plain)
    all <- timing(function() json_read_ndjson_file(files$plain, threads = 1), 2)
    if (all >= 0.1 || n >= 2400000L) break
    n <- n * 2L
  }
  con <- gzfile(files$gz, "wb", compression = 1)
  writeLines(lines, con)
  close(con)
  connections <- nrow(showConnections(all = TRUE))
  reads <- list(
    path = function(...) json_read_ndjson_file(files$plain, data_frame = TRUE, threads = 1, ...),
    gz = function(...) json_read_ndjson_file(files$gz, data_frame = TRUE, threads = 1, ...),
    connection = function(...) json_read_ndjson_file(file(files$gz), data_frame = TRUE, threads = 1, ...),
    stream = function(...) {
      first <- NULL
      json_stream_ndjson(files$plain, function(df) first <<- first %||% df, chunk_lines = 1e6,
                         threads = 1, ...)
      first
    }
  )
  for (name in names(reads)) {
    all <- timing(function() reads[[name]](), 1)
    expect_identical(reads[[name]](n_max = 10)$id, 1:10)
    took <- timing(function() reads[[name]](n_max = 10))
    expect_lt(took, all / 5, label = sprintf("%s: n_max = 10 (%.4fs against %.3fs)", name, took, all))
  }
  # Lines passed over are only looked through for their ends.
  all <- timing(function() reads$path(), 1)
  expect_identical(reads$path(skip = n - 1)$id, n)
  took <- timing(function() reads$path(skip = n - 1), 3)
  expect_lt(took, all / 2, label = sprintf("skip (%.3fs against %.3fs)", took, all))
  expect_identical(nrow(showConnections(all = TRUE)), connections)

  server <- start_http_server(dir)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  url <- paste0(server$url, "/big.ndjson.gz")
  all <- timing(function() json_read_ndjson_file(url, data_frame = TRUE), 1)
  expect_identical(json_read_ndjson_file(url, n_max = 10, data_frame = FALSE)[[10]]$id, 10L)
  took <- timing(function() json_read_ndjson_file(url, n_max = 10, data_frame = FALSE))
  expect_lt(took, all / 5, label = sprintf("URL: n_max = 10 (%.3fs against %.3fs)", took, all))
})
