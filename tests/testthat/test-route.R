# The router: every read says, with options(tovrel.verbose = TRUE), the way
# it took; options(tovrel.general_path = TRUE) sends every reader the
# general way, which the differential tests compare the fast ways with.

# The lines a read gives as messages.
route_lines <- function(expr) {
  lines <- character()
  withCallingHandlers(expr, message = function(m) {
    lines <<- c(lines, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  lines
}

route_inputs <- function() {
  dir <- withr::local_tempdir(.local_envir = parent.frame())
  n <- 2000
  df <- data.frame(id = seq_len(n), x = seq_len(n) / 4, s = rep(c("a", "b"), n / 2))
  arr <- json_write(df)
  nd <- json_write_ndjson(df)
  writeLines(arr, file.path(dir, "a.json"))
  writeLines(nd, file.path(dir, "a.ndjson"))
  list(df = df, arr = arr, nd = nd, json = file.path(dir, "a.json"),
       ndjson = file.path(dir, "a.ndjson"), lines = strsplit(nd, "\n")[[1]])
}

test_that("a verbose read prints one line: the source, the way, the threads and why", {
  x <- route_inputs()
  withr::local_options(tovrel.verbose = TRUE)
  cases <- list(
    list(quote(json_read(x$arr)), "^tovrel: an array of records \\(.*KB\\): the fast way, 1 thread$"),
    list(quote(json_read(x$arr, col_types = x$df[0, ])), ": the typed way, 1 thread$"),
    list(quote(json_read(x$arr, col_types = c(id = "double"))), ": the typed way"),
    list(quote(json_read(x$arr, allow = "comments")), ": the general way, 1 thread; relaxed JSON$"),
    list(quote(json_read('[{"a": 1}]')), "an array smaller than 16 KB$"),
    list(quote(json_read('{"a": 1}')), "^tovrel: a document \\(8 bytes\\): the general way, 1 thread$"),
    list(quote(json_read_file(x$json)), "^tovrel: a file \\(1\\): the fast way"),
    list(quote(json_read_files(bind = FALSE, c(x$json, x$json), threads = 1)), "^tovrel: files \\(2\\): the fast way, 1 thread"),
    # arrays of records are scanned, also when threads read the files ahead
    list(quote(json_read_files(bind = FALSE, rep(x$json, 4), threads = 3)), "^tovrel: files \\(4\\): the fast way, 3 threads"),
    list(quote(json_read_ndjson(x$nd, data_frame = TRUE)), "^tovrel: NDJSON lines \\(.*KB\\): the fast way, 1 thread$"),
    list(quote(json_read_ndjson(x$nd, data_frame = TRUE, col_types = x$df[0, ])), ": the typed way"),
    list(quote(json_read_ndjson(x$nd, data_frame = TRUE, query = c("/id", "/s"))), ": the query way"),
    list(quote(json_read_ndjson(x$nd, data_frame = TRUE, query = "/id/0")),
         ": the general way, 1 thread; a query below the records' own keys$"),
    list(quote(json_read_ndjson(paste0(x$nd, '{"id": [1]}\n'), data_frame = TRUE)), ": the cells way"),
    list(quote(json_read_ndjson(x$nd, data_frame = TRUE, col_types = c(id = "logical"),
                                threads = 1)),
         ": the general way, 1 thread; left the typed way: a value that does not fit its column type$"),
    list(quote(json_read_ndjson_file(x$ndjson, data_frame = TRUE, progress = FALSE)),
         "^tovrel: NDJSON lines \\(.*KB\\): the fast way"),
    list(quote(json_stream_ndjson(x$ndjson, function(v) NULL, data_frame = TRUE, chunk_lines = 500,
                                  progress = FALSE)), "^tovrel: NDJSON lines \\(.*KB\\): the fast way"),
    list(quote(json_read_each(x$lines)), "^tovrel: elements \\(2000\\): the fast way"),
    list(quote(json_read_each(as.list(x$lines))), "the general way, 1 thread; a list, not a character vector$"),
    list(quote(json_read_each(x$lines, data_frame = TRUE)), "^tovrel: elements as rows \\(2000\\): the fast way")
  )
  for (case in cases) {
    lines <- suppressWarnings(route_lines(eval(case[[1]])))
    expect_length(lines, 1L)
    expect_match(lines, case[[2]], info = deparse(case[[1]]))
  }
  # Threads: the parts scanned on them are counted.
  big <- paste(rep(x$nd, 20), collapse = "")
  expect_match(route_lines(json_read_ndjson(big, data_frame = TRUE, threads = 3)),
               ": the fast way, 3 threads, [0-9]+ parts$")
  # Quiet unless asked.
  withr::local_options(tovrel.verbose = NULL)
  expect_length(route_lines(json_read(x$arr)), 0L)
})

test_that("the line's wording is pinned", {
  withr::local_options(tovrel.verbose = TRUE)
  expect_snapshot(invisible(json_read('{"a": [1, 2]}')))
  expect_snapshot(invisible(json_read_ndjson('{"a": 1}\n{"a": 2}', data_frame = TRUE,
                                             allow = "comments")))
  expect_snapshot(invisible(json_read_each(c("[1]", "{}"), allow = "comments")))
})

test_that("every reader honours the override that forces the general way", {
  x <- route_inputs()
  withr::local_options(tovrel.verbose = TRUE, tovrel.general_path = TRUE)
  readers <- list(
    quote(json_read(x$arr)),
    quote(json_read(x$arr, col_types = x$df[0, ])),
    quote(json_read_file(x$json)),
    quote(json_read_file(x$json, simplify = "mixed")),
    quote(json_read_files(bind = FALSE, c(x$json, x$json))),
    quote(json_read_ndjson(x$nd, data_frame = TRUE)),
    quote(json_read_ndjson_file(x$ndjson, data_frame = TRUE, progress = FALSE)),
    quote(json_stream_ndjson(x$ndjson, function(v) NULL, data_frame = TRUE, progress = FALSE)),
    quote(json_read_each(x$lines)),
    quote(json_read_each(x$lines, data_frame = TRUE))
  )
  for (reader in readers) {
    lines <- route_lines(eval(reader))
    expect_length(lines, 1L)
    expect_match(lines, ": the general way, .*the general way is forced", info = deparse(reader))
  }
  # and what it reads is what the fast ways read
  general <- json_read_file(x$json)
  withr::local_options(tovrel.general_path = NULL, tovrel.verbose = NULL)
  expect_identical(json_read_file(x$json), general)
})

test_that("every source of records reads as the general way reads it", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "x.ndjson")
  array_path <- file.path(dir, "x.json")
  withr::local_seed(28)
  for (i in 1:12) {
    x <- ndjson_input(sample(c(5, 300, 1500), 1), ncol = sample(1:8, 1),
                      mix = sample(c(0, 0.01, 0.2), 1), ws = sample(c(0, 0.05), 1),
                      bad = sample(c(0, 0, 0.001), 1), dup = sample(c(0, 0.001), 1))
    col_types <- if (i %% 2 == 0) ndjson_col_types()
    threads <- sample(c(1, 3), 1)
    reads <- ndjson_source_reads(x, path, array_path, col_types = col_types, threads = threads)
    for (what in names(reads)) {
      expect_same_ways(reads[[what]], info = paste(what, i))
    }
  }
})
