# Records that are flat objects of scalars take a fast way; everything it
# reads must come out as the general way makes it, errors and warnings
# included (the option tovrel.general_path turns the fast way off).

show_input <- function(x) {
  s <- rawToChar(x)
  Encoding(s) <- "bytes"
  substr(s, 1, 2000)
}

test_that("the fast way reads flat records, and the lines yyjson reads for it", {
  cases <- list(
    list('{"a":1,"b":"x","c":true}\n{"a":2.5,"b":null}\n\n{}\n', 1),
    list('{"a":1}\r\n  \r\n{"a":2}', 1),
    list('\xef\xbb\xbf{"a":"\\u00e9\\ud83d\\ude00"}', 1),
    # Lines the scanner leaves to yyjson keep the chunk on the fast way.
    list('{"a":1}\n{"a":{"b":1}}', 1),
    list('{"a":1}\n{"a":[1]}', 1),
    list('{"a\\u0062":1}', 1),
    list('{"a":"x"}\n{"a":1}', 1),
    list('{"a":1e400}', 1),
    list('{"a":1}\n[1]', 0),
    list('{"a":1,"a":2}', 0),
    list('{"a":"\\u0000"}', 0),
    list('{"a":1', 0)
  )
  for (case in cases) {
    x <- charToRaw(case[[1]])
    got <- tryCatch(ndjson_fast_chunks(x), error = function(e) 0)
    expect_identical(got, case[[2]], info = case[[1]])
  }
  # Streamed in blocks of a few bytes, lines cut across blocks.
  x <- charToRaw(strrep('{"id":1,"name":"x","v":2.5}\n', 50))
  expect_identical(ndjson_fast_chunks(x, chunk_lines = 7, block = 5), 8)
  # Options the fast way does not reproduce.
  expect_identical(ndjson_fast_chunks(x, query = "/id/0"), 0)
  expect_identical(ndjson_fast_chunks(x, general = TRUE), 0)
})

test_that("numbers are typed and converted as the general way does", {
  cases <- c("-0", "0", "-0.0", "1.0", "1e2", "1E+2", "2147483647", "2147483648",
             "-2147483647", "-2147483648", "9007199254740992", "9007199254740993",
             "-9007199254740993", "9223372036854775808", "18446744073709551616",
             "123456789012345678901234567890", "1e-400", "0.1", "5e-324",
             "1.7976931348623157e308", "12345678901234567e-5", "4.35", "true", "null")
  for (a in cases) for (b in c("1", "2.5", "true", "null", "9007199254740993")) {
    x <- charToRaw(sprintf('{"v":%s}\n{"v":%s}\n{"w":1}', a, b))
    for (bigint in c("double", "string", "integer64")) {
      expect_same_ways(function() json_read_ndjson(x, data_frame = TRUE, bigint = bigint),
                       info = paste(a, b, bigint))
    }
  }
  # Reals of up to 15 digits are converted in place: they must round as
  # yyjson rounds.
  set.seed(11)
  n <- 20000
  digits <- vapply(sample(1:15, n, TRUE), function(k) paste(sample(0:9, k, TRUE), collapse = ""), "")
  point <- pmin(nchar(digits), sample(0:15, n, TRUE))
  reals <- ifelse(point > 0 & point < nchar(digits),
                  paste0(substr(digits, 1, point), ".", substring(digits, point + 1)),
                  paste0(digits, ".5"))
  reals <- sub("^0+([0-9])", "\\1", reals)
  reals <- paste0(ifelse(runif(n) < 0.3, "-", ""), reals,
                  ifelse(runif(n) < 0.4, paste0("e", sample(-25:25, n, TRUE)), ""))
  x <- charToRaw(paste0('{"v":', reals, "}", collapse = "\n"))
  out <- expect_same_ways(function() json_read_ndjson(x, data_frame = TRUE))
  expect_null(out$error)
})

test_that("strings, keys and text invalid in JSON come out as the general way gives them", {
  strings <- c(ndjson_values$str, ndjson_bad_values)
  for (s in strings) {
    for (key in c("k", "\u00e9", "")) {
      x <- ndjson_bytes('{"a":1,', json_write(key, auto_unbox = TRUE), ":", s, "}\n{",
                        json_write(key, auto_unbox = TRUE), ':"z"}')
      expect_same_ways(function() json_read_ndjson(x, data_frame = TRUE), info = s)
    }
  }
})

test_that("random records read the same both ways", {
  set.seed(42)
  fast <- 0
  for (i in 1:60) {
    x <- ndjson_input(sample(c(0:3, 20, 200), 1), mix = sample(c(0, 0.02, 0.3), 1),
                      ws = sample(c(0, 0.1), 1), bad = sample(c(0, 0, 0.01, 0.2), 1),
                      dup = sample(c(0, 0, 0.01), 1))
    simplify <- sample(c("strict", "mixed"), 1)
    bigint <- sample(c("double", "string", "integer64"), 1)
    max_cells <- sample(c(5e7, 5e7, 40, 3), 1)
    info <- paste(simplify, bigint, max_cells, show_input(x))
    fast <- fast + tryCatch(ndjson_fast_chunks(x, simplify = match(simplify, c("strict", "mixed")),
                                               bigint = match(bigint, c("double", "string", "integer64")) - 1L,
                                               max_cells = max_cells),
                            error = function(e) 0)
    expect_same_ways(function() {
      json_read_ndjson(x, data_frame = TRUE, simplify = simplify, bigint = bigint,
                       max_cells = max_cells)
    }, info = info)
    s <- rawToChar(x)
    if (validUTF8(s)) {
      Encoding(s) <- "UTF-8"
      expect_same_ways(function() json_read_ndjson(s, data_frame = TRUE), info = info)
    }
  }
  # Enough of the inputs took the fast way for the comparison to test it.
  expect_gt(fast, 12)
})

test_that("files and streamed chunks read the same both ways", {
  set.seed(7)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (i in 1:25) {
    x <- ndjson_input(sample(c(5, 60, 300), 1), mix = sample(c(0, 0.05), 1),
                      bad = sample(c(0, 0, 0.01), 1), blank = 0.1)
    writeBin(x, path)
    info <- show_input(x)
    expect_same_ways(function() {
      json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE)
    }, info = info)
    chunk_lines <- sample(c(1, 7, 100), 1)
    expect_same_ways(function() {
      chunks <- list()
      json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d,
                         chunk_lines = chunk_lines, progress = FALSE)
      chunks
    }, info = paste(chunk_lines, info))
    # In small blocks, lines cut across them.
    block_size <- sample(c(7L, 64L, 1000L), 1)
    expect_same_ways(function() {
      chunks <- list()
      options <- ndjson_df_options()
      if (isTRUE(getOption("tovrel.general_path"))) options$general <- TRUE
      tovrel:::ndjson_blocks(path, options, chunk_lines, function(d) {
        chunks[[length(chunks) + 1L]] <<- d
      }, FALSE, block_size = block_size)
      chunks
    }, info = paste(chunk_lines, block_size, info))
  }
})

test_that("a whole input whose first rows mislead the size of its columns reads the same both ways", {
  # A file or text read whole sizes its columns from the bytes per row of
  # its first few thousand rows: later rows longer, shorter or wider than
  # those must change nothing.
  short <- sprintf('{"a":%d}', 1:6000)
  long <- sprintf('{"a":%d,"b":"%s","c":%d.5,"d":true}', 1:6000, strrep("x", 200), 1:6000)
  wide <- sprintf('{"k%d":%d}', 1:6000 %% 50, 1:6000)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (lines in list(c(short, long), c(long, short), c(short, wide), c(long, short, long))) {
    writeLines(lines, path)
    text <- paste0(lines, "\n", collapse = "")
    expect_same_ways(function() json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE))
    out <- json_read_ndjson_file(path, data_frame = TRUE, progress = FALSE)
    expect_identical(nrow(out), length(lines))
    expect_same_ways(function() json_read_ndjson(text, data_frame = TRUE))
    expect_identical(json_read_ndjson(text, data_frame = TRUE), out)
  }
})

test_that("lines the scanner leaves to yyjson read as the general way reads them", {
  # Flat lines with one line of another kind at the start, the middle, the
  # end or in every chunk: a nested value, an escaped key, a type change or
  # a key first seen there, a number beyond 2^53, a line that is not a
  # record.
  flat <- sprintf('{"i":%d,"r":%s,"s":"v%d","b":%s}', 1:30, c("1.5", "2", "null"),
                  1:30, c("true", "false"))
  odd <- c(nested = '{"i":{"x":[1,2],"y":"z"},"s":"w"}',
           array = '{"r":[1,"a",null],"i":7}',
           new_nested = '{"n":{"a":1,"b":{"c":true}}}',
           escaped_key = '{"i\\u0031":1,"s\\n":"x"}',
           int_then_real = '{"i":2.5}',
           num_then_str = '{"r":"text","b":1}',
           big = '{"i":9007199254740993,"r":123456789012345678901234567890}',
           big_wide = '{"i":3000000000}',
           new_key = '{"late":"x","i":1}',
           escaped_str = '{"s":"a\\"b\\u00e9","i":3}',
           empty_obj = '{"i":{},"e":[]}',
           not_record = '[1,2]',
           bad = '{"i":1,')
  at <- list(start = 1, middle = 15, end = 30, every = seq(3, 30, by = 7))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (kind in names(odd)) for (where in names(at)) {
    lines <- flat
    lines[at[[where]]] <- odd[[kind]]
    x <- charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
    writeBin(x, path)
    for (opt in list(list(), list(bigint = "string"), list(bigint = "integer64"),
                     list(nested = "list"), list(nested = "flatten"),
                     list(on_error = "skip"), list(simplify = "mixed"))) {
      info <- paste(kind, where, names(opt), unlist(opt))
      expect_same_ways(function() {
        do.call(json_read_ndjson, c(list(x, data_frame = TRUE), opt))
      }, info = info)
      expect_same_ways(function() {
        chunks <- list()
        do.call(json_stream_ndjson, c(list(
          path, function(d) chunks[[length(chunks) + 1L]] <<- d,
          chunk_lines = 7, progress = FALSE), opt))
        chunks
      }, info = paste("stream", info))
    }
  }
  # A nested last line leaves the rest on the fast way.
  x <- charToRaw(paste(c(flat, odd[["nested"]]), collapse = "\n"))
  expect_identical(ndjson_fast_chunks(x), 1)
})

test_that("lines the scanner often leaves to yyjson are copied once, whatever their share", {
  copied <- function() .Call(tovrel:::tovrel_ndjson_copied)
  n <- 20000
  flat <- sprintf('{"id":%d,"name":"user_%d","score":%d.5}', seq_len(n), seq_len(n), seq_len(n))
  for (every in c(2, 10, 1000)) {
    lines <- flat
    odd <- seq(every, n, by = every)
    lines[odd] <- sprintf('{"id":%d,"meta":{"k":[1,2]}}', odd)
    text <- paste0(paste(lines, collapse = "\n"), "\n")
    for (args in list(list(threads = 1), list(threads = 2), list(threads = 1, n_max = n - 5))) {
      info <- paste(every, names(args), unlist(args), collapse = " ")
      read <- function() do.call(json_read_ndjson, c(list(charToRaw(text), data_frame = TRUE), args))
      before <- copied()
      got <- read()
      # Copying the rest of the input at every line left to yyjson made the
      # read quadratic.
      expect_lt(copied() - before, 4 * nchar(text), label = info)
      expect_identical(nrow(got), as.integer(if (is.null(args$n_max)) n else args$n_max), info = info)
      expect_same_ways(read, info = info)
    }
  }
})

test_that("integers rounded to doubles are warned of once, as the general way does", {
  x <- charToRaw('{"v":9007199254740993}\n{"v":1}\n{"v":18446744073709551617}')
  out <- expect_same_ways(function() {
    json_read_ndjson(x, data_frame = TRUE)
  })
  expect_length(out$warnings, 1)
})

test_that("a record beyond the cell budget is refused as the general way refuses it", {
  x <- charToRaw(paste0('{"a":1,"b":2}\n', '{"c":3}'))
  out <- expect_same_ways(function() json_read_ndjson(x, data_frame = TRUE, max_cells = 5))
  expect_identical(out$error$class[1:2], c("tovrel_limit_error", "tovrel_error"))
  # Sparse records (a new key in each) give up the column buffers early.
  sparse <- charToRaw(paste0('{"k', 1:3000, '":1}', collapse = "\n"))
  expect_identical(ndjson_fast_chunks(sparse), 0)
  expect_same_ways(function() json_read_ndjson(sparse, data_frame = TRUE, max_cells = 1e6))
})

test_that("columns of distinct and of repeated strings read the same both ways", {
  n <- 6000
  x <- charToRaw(paste0('{"name":"station-', n:1, '","kind":"', c("a", "b\\n", "\u00e9")[1:n %% 3 + 1],
                        '","long":"', strrep("x", 20), 1:n %% 50, '"}', collapse = "\n"))
  expect_identical(ndjson_fast_chunks(x), 1)
  expect_same_ways(function() json_read_ndjson(x, data_frame = TRUE))
  expect_same_ways(function() {
    chunks <- list()
    path <- tempfile()
    on.exit(unlink(path))
    writeBin(x, path)
    json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d, chunk_lines = 5000,
                       progress = FALSE)
    chunks
  })
})

test_that("bad lines skipped on request, and relaxed lines, read the same both ways", {
  set.seed(19)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (i in 1:40) {
    x <- ndjson_input(sample(c(5, 60, 300), 1), mix = sample(c(0, 0.05), 1),
                      bad = sample(c(0.01, 0.1, 0.5), 1), blank = 0.1)
    allow <- sample(list(character(), character(), "trailing_commas", "bom", "json5"), 1)[[1]]
    info <- paste(paste(allow, collapse = ","), show_input(x))
    expect_same_ways(function() {
      json_read_ndjson(x, data_frame = TRUE, on_error = "skip", allow = allow)
    }, info = info)
    writeBin(x, path)
    chunk_lines <- sample(c(1, 7, 100), 1)
    expect_same_ways(function() {
      chunks <- list()
      lines <- json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d,
                                  chunk_lines = chunk_lines, progress = FALSE,
                                  on_error = "skip", allow = allow)
      list(chunks, lines)
    }, info = paste(chunk_lines, info))
  }
  # A bad line left out keeps its chunk on the fast way.
  good <- strrep('{"id":1,"name":"x"}\n', 20)
  x <- charToRaw(paste0('{"id":1,\n', good, good))
  expect_identical(ndjson_fast_chunks(x, chunk_lines = 10, skip = TRUE), 5)
  # Relaxed JSON goes the general way.
  expect_identical(ndjson_fast_chunks(charToRaw(good), allow = "comments"), 0)
})

test_that("strings crafted to collide cost no more than random ones", {
  set.seed(3)
  strings <- ndjson_colliding(16384)
  crafted <- ndjson_string_records(strings)
  random <- ndjson_string_records(ndjson_random_strings(length(strings)))
  read <- function(x) function() json_read_ndjson(x, data_frame = TRUE)
  expect_identical(ndjson_fast_chunks(crafted), 1)
  expect_identical(read(crafted)()$s, rep(strings, each = 2L))
  # Least of several runs each, interleaved, against the load of the machine.
  times <- replicate(2, c(crafted = ndjson_fastest(read(crafted), 3),
                          random = ndjson_fastest(read(random), 3)))
  best <- apply(times, 1, min)
  expect_lt(best[["crafted"]], 3 * best[["random"]] + 0.01)
  expect_same_ways(read(crafted))
})

test_that("the elements of a vector read the same both ways, and as NDJSON lines", {
  set.seed(7)
  outcome <- function(expr) tryCatch(expr, error = function(e) class(e)[[1]])
  for (i in 1:40) {
    x <- ndjson_input(sample(c(1:3, 20, 200), 1), mix = sample(c(0, 0.02, 0.3), 1),
                      bad = sample(c(0, 0, 0.01, 0.2), 1), blank = 0)
    elements <- strsplit(rawToChar(x), "\n", fixed = TRUE, useBytes = TRUE)[[1]]
    elements[runif(length(elements)) < 0.1] <- NA
    # an element over several lines, scanned as one line
    if (i %% 5 == 0) elements <- c(elements, '{\n"id": 1}')
    simplify <- sample(c("strict", "mixed"), 1)
    max_cells <- sample(c(5e7, 5e7, 40), 1)
    info <- paste(simplify, max_cells, show_input(x))
    read_each <- function() {
      json_read_each(elements, data_frame = TRUE, simplify = simplify, max_cells = max_cells,
                     bigint = "double")
    }
    expect_same_ways(read_each, info = info)
    lines <- gsub("\n", " ", ifelse(is.na(elements), "{}", elements), fixed = TRUE, useBytes = TRUE)
    expect_identical(outcome(read_each()),
                     outcome(json_read_ndjson(paste(lines, collapse = "\n"), data_frame = TRUE,
                                              simplify = simplify, max_cells = max_cells, bigint = "double")),
                     info = info)
  }
})
