# NDJSON scanned on native threads gives what one thread gives: values,
# errors and warnings. The inputs are large enough to be split in parts
# (the first lines in one part, the last ones in another), and what sets
# the parts apart comes late.

# `n` records from `record(i, n)`, one per line, as one string.
threads_input <- function(record, n = 20000L) {
  paste0(vapply(seq_len(n), record, "", n = n), collapse = "\n")
}

# The blocks a reader scanned on threads for `text` read whole.
threaded_blocks <- function(text, threads = 3L) {
  options <- ndjson_df_options()
  options$threads <- threads
  suppressWarnings(ndjson_feed_all(charToRaw(text), options, 1e9, nchar(text, "bytes"),
                                   what = "threaded"))
}

expect_same_threads <- function(read, info) {
  one <- ndjson_outcome(read(1L))
  three <- ndjson_outcome(read(3L))
  # Not expect_identical(): a diff of large values takes minutes.
  expect(identical(three, one), sprintf("`threads = 3` differs from `threads = 1`: %s", info))
  invisible(one)
}

late <- function(i, n, share = 0.8) i > n * share

# Records that the fast way reads whole: the parts are appended.
fast_cases <- list(
  "columns first met in later parts" = function(i, n) {
    if (late(i, n)) sprintf('{"e":%d.5,"b":"z","a":%d}', i, i)
    else if (late(i, n, 0.5)) sprintf('{"c":true,"a":%d,"d":"x%d"}', i, i %% 7)
    else sprintf('{"a":%d,"b":"s%d"}', i, i %% 50)
  },
  "key sets that differ from line to line" = function(i, n) {
    keys <- c("k1", "k2", "k3", "k4", "k5")[c(i %% 2 == 0, i %% 3 == 0, i %% 5 == 0, TRUE, late(i, n))]
    paste0("{", paste(sprintf('"%s":%d', keys, i), collapse = ","), "}")
  },
  "types that widen in later parts" = function(i, n) {
    if (late(i, n)) sprintf('{"v":%d.25,"w":%d,"x":%.0f,"y":9007199254740993}', i, i, 3e9 + i)
    else sprintf('{"v":%d,"w":%s,"x":%d,"y":null}', i, if (i %% 2) "true" else "false", i)
  },
  "strings repeated and escaped across parts" = function(i, n) {
    sprintf('{"s":"name%d","t":"q\\"%d\\u00e9\\n","u":"%s"}', i %% 100, i %% 30,
            if (i %% 3) "\\ud83d\\ude00 same" else "plain")
  },
  "a first line that yyjson reads, its cells kept as parts are appended" = function(i, n) {
    sprintf('{"v":%s,"s":"a%d"}', if (i == 1) '[1,{"q":"z"}]' else i, i %% 7)
  },
  "blank lines, spaces and carriage returns" = function(i, n) {
    if (i %% 97 == 0) " \t\r" else sprintf(' { "a" : %d , "b" : "x%d" } \r', i, i %% 9)
  }
)

test_that("records read the fast way on threads are those one thread reads", {
  for (name in names(fast_cases)) {
    text <- threads_input(fast_cases[[name]])
    expect_gt(threaded_blocks(text), 0)
    expect_same_threads(function(threads) json_read_ndjson(text, data_frame = TRUE, threads = threads),
                        info = name)
  }
})

# A late part that the fast way cannot take: the chunk goes the general way,
# or stops at the line at fault, as with one thread.
late_cases <- list(
  "a string among numbers" = list(function(i, n) sprintf('{"v":%s}', if (i == n - 10) '"1"' else i)),
  "a nested value" = list(function(i, n) sprintf('{"v":%s}', if (i == n - 10) "[1]" else i)),
  # The line yyjson then reads for the one-thread way: what the scanner
  # made of its first member (a rounded integer, a string) is undone.
  "a nested value after scalars" = list(function(i, n) {
    sprintf('{"v":%s}', if (i == n - 10) '9007199254740993,"s":"x","w":[1]' else i)
  }),
  "invalid JSON" = list(function(i, n) sprintf('{"v":%s}', if (i == n - 10) "tru" else i)),
  "invalid JSON, skipped" = list(function(i, n) sprintf('{"v":%s}', if (i %% 1000 == 0) "tru" else i),
                                 on_error = "skip"),
  "a line that is not an object" = list(function(i, n) if (i == n - 10) "[1]" else sprintf('{"v":%d}', i)),
  "a key twice" = list(function(i, n) sprintf('{"v":%d%s}', i, if (i == n - 10) ',"v":2' else "")),
  "an integer beyond 2^53, as a string" = list(
    function(i, n) sprintf('{"v":%s}', if (late(i, n)) "9007199254740993" else i), bigint = "string"),
  "an integer beyond 2^53, rounded" = list(
    function(i, n) sprintf('{"v":%s}', if (late(i, n)) "9007199254740993" else i)),
  "a query" = list(function(i, n) sprintf('{"v":%d,"w":{"x":%d}}', i, i), query = c("/v", "/w/x"))
)

test_that("a later part the fast way cannot take gives what one thread gives", {
  for (name in names(late_cases)) {
    case <- late_cases[[name]]
    text <- threads_input(case[[1L]])
    args <- c(list(text, data_frame = TRUE), case[-1L])
    out <- expect_same_threads(function(threads) do.call(json_read_ndjson, c(args, threads = threads)),
                               info = name)
    if (name == "invalid JSON") {
      expect_identical(out$error$class[[1L]], "tovrel_parse_error")
      expect_match(out$error$message, "^invalid JSON on line 19990 at byte 5")
    }
  }
  # Lists, which no thread scans, the same.
  text <- threads_input(fast_cases[[1L]])
  expect_same_threads(function(threads) json_read_ndjson(text, threads = threads), info = "list")
})

test_that("files and streams on threads give one thread's chunks, across blocks and chunks", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  # About 1.3 MB: more than one block of the file reader.
  writeLines(threads_input(fast_cases[[1L]], n = 60000L), path)
  expect_same_threads(function(threads) json_read_ndjson_file(path, data_frame = TRUE, threads = threads,
                                                              progress = FALSE), info = "file")
  for (chunk_lines in c(20000L, 27777L)) {
    chunks <- function(threads) {
      out <- list()
      json_stream_ndjson(path, function(df) out[[length(out) + 1L]] <<- df, chunk_lines = chunk_lines,
                         threads = threads, progress = FALSE)
      out
    }
    expect_same_threads(chunks, info = chunk_lines)
  }
})

# The options of json_read_ndjson(data_frame = TRUE) for a reader fed by
# hand: `threads`, then the reader's arguments.
feed_options <- function(threads, query = NULL, col_types = NULL, n_max = Inf, skip = 0, ...) {
  values <- utils::modifyList(list(simplify = "strict", max_cells = NULL, bigint = "double",
                                   matrix = TRUE, nested = "data.frame", allow = character(),
                                   on_error = "stop", threads = threads), list(...))
  opts <- tovrel:::coded_options(values, bigint_warn = TRUE, call = NULL)
  tovrel:::with_col_types(tovrel:::ndjson_options(opts, TRUE, query, n_max, skip), col_types,
                          call = NULL)
}

# Feeds `text` to a reader in blocks of `block` bytes (lines cut across
# blocks): the outcome of all its chunks, and the chunks it made from the
# rows that the threads' parts kept.
feed_chunks <- function(text, threads, block = 300000L, chunk_lines = 1e9, ...) {
  options <- feed_options(threads, ...)
  x <- charToRaw(text)
  reader <- .Call(tovrel:::tovrel_ndjson_open, options, chunk_lines)
  on.exit(.Call(tovrel:::tovrel_ndjson_close, reader))
  feed <- function(piece, from = 0) .Call(tovrel:::tovrel_ndjson_feed, reader, piece, from)
  parts <- NA
  outcome <- ndjson_outcome({
    chunks <- list()
    for (s in seq(0, length(x) - 1, by = block)) {
      piece <- x[seq_len(min(block, length(x) - s)) + s]
      from <- 0
      repeat {
        out <- feed(piece, from)
        if (!is.null(out$value)) chunks[[length(chunks) + 1L]] <- out$value
        if (out$done || out[["next"]] < 0) break
        from <- out[["next"]]
      }
      if (out$done) break
    }
    out <- feed(NULL)
    parts <- out$parts
    c(chunks, list(out$value))
  })
  list(outcome = outcome, parts = parts)
}

# Cases for readers fed in blocks: the generator of the records, then the
# reader's arguments.
block_cases <- c(
  lapply(fast_cases, list),
  late_cases,
  list(
    "nulls and keys left out, strings of a column only in some parts" = list(function(i, n) {
      sprintf('{"a":%s,"b":%s%s}', if (i %% 5 == 0) "null" else i, if (i %% 3) "true" else "null",
              if (i %% 4000 == 7) sprintf(',"rare":"r%d"', i) else "")
    }),
    "a nested value half-way" = list(function(i, n) sprintf('{"v":%s,"s":"x%d"}', if (i == n %/% 2) "[1]" else i, i %% 3)),
    "chunks of lines that end within blocks" = list(fast_cases[[1L]], chunk_lines = 27777),
    "n_max in a later block" = list(fast_cases[[1L]], n_max = 31234),
    "lines skipped" = list(fast_cases[[1L]], skip = 12345),
    "col_types naming some columns" = list(fast_cases[[1L]], col_types = c(a = "double", b = "character")),
    "a prototype of col_types" = list(fast_cases[[1L]],
                                      col_types = data.frame(a = integer(), d = character())),
    "a query of top-level keys" = list(fast_cases[[1L]], query = c("/a", "/d")),
    # "x" widens in the last parts, "zz" is in none; the rounded "y" is left out.
    "a query of keys met late or never" = list(fast_cases[[3L]], query = c("/zz", "/x", "/v"))
  )
)

test_that("parts kept across blocks give one thread's chunks, and make the frame when they can", {
  # The frame is made from the parts unless a column needs the general
  # rules (or a type, a query or a line the scanner cannot take is met).
  merged <- c("a first line that yyjson reads, its cells kept as parts are appended",
              names(late_cases), "a nested value half-way", "col_types naming some columns",
              "a prototype of col_types")
  for (name in names(block_cases)) {
    case <- block_cases[[name]]
    text <- threads_input(case[[1L]], n = 60000L)
    read <- function(threads) do.call(feed_chunks, c(list(text, threads), case[-1L]))
    one <- read(1L)
    three <- read(3L)
    expect(identical(three$outcome, one$outcome),
           sprintf("`threads = 3` differs from `threads = 1`: %s", name))
    if (!name %in% merged) expect_gt(three$parts, 0, label = name)
  }
})

test_that("a stream's chunks on threads keep their strings while the text grows under them", {
  skip_on_os("windows")
  # A chunk that spans blocks grows the text, which may move it; a short
  # block at the chunk's end takes fewer parts than the chunk holds, and the
  # parts it passes over must still read their strings where the text is
  # now. Freed memory is scribbled on, so a stale read shows.
  res <- run_child(r"(
    set.seed(1)
    n <- 1e5
    lines <- sprintf('{"id":%d,"x":%.6f,"name":"user_%d","active":%s}', seq_len(n),
                     runif(n, -1e3, 1e3), sample.int(1e4, n, TRUE), sample(c("true", "false"), n, TRUE))
    path <- tempfile()
    writeLines(lines, path)
    read <- function(threads, chunk_lines) {
      out <- list()
      json_stream_ndjson(path, function(df) out[[length(out) + 1L]] <<- df,
                         chunk_lines = chunk_lines, threads = threads, progress = FALSE)
      out
    }
    for (chunk_lines in c(1e4, 3333)) {
      one <- read(1, chunk_lines)
      for (threads in 2:3) {
        same <- tryCatch(identical(read(threads, chunk_lines), one), error = conditionMessage)
        cat(sprintf("same: %g %d %s
", chunk_lines, threads, same))
      }
    }
  )", limit = "export MALLOC_PERTURB_=165")
  expect_identical(child_lines(res, "same: "),
                   paste(rep(c(10000, 3333), each = 2), 2:3, "TRUE"), info = paste(res$output, collapse = "\n"))
})

test_that("an interrupt lands while threads scan, and leaves the reader usable", {
  skip_on_os("windows")
  run <- limited_run(
    r"(x <- strrep('{"id":12345,"x":0.5,"name":"user_1","active":true}\n', 1e5 * n))",
    "json_read_ndjson(x, data_frame = TRUE, threads = 2)", by = "signal",
    after = "nrow(json_read_ndjson(x, data_frame = TRUE, threads = 2)) == 1e5 * n")
  expect_stopped_early(run, "interrupt")
  expect_identical(run$after, "TRUE")
})

test_that("an interrupt lands while the string columns are made, on threads or not", {
  skip_on_os("windows")
  # One column of distinct strings: making them is most of a run, the scan
  # the rest, so the signal at two fifths of a run falls while they are made
  # (and leaves room for a busy machine before the bound). Each run starts
  # without the strings of the last in R's cache, which would make it shorter.
  for (threads in c(4, 1)) {
    run <- limited_run(
      r"(x <- paste(sprintf('{"i":%d,"s":"v%d"}', seq_len(2e5 * n), seq_len(2e5 * n)), collapse = "\n"))",
      sprintf("invisible(gc()); json_read_ndjson(x, data_frame = TRUE, threads = %d)", threads),
      by = "signal", share = 2 / 5)
    expect_stopped_early(run, "interrupt")
  }
})

test_that("threads is checked, and a session option sets its default", {
  expect_error(json_read_ndjson("{}", threads = 1.5), class = "tovrel_arg_error",
               regexp = "^`threads` must be NULL or a whole number from 1 to 1024$")
  expect_error(json_read("1", threads = 0), class = "tovrel_arg_error", regexp = "`threads` must be")
  # The readers that do not use threads take the option.
  expect_identical(json_read("[1]", threads = 4), 1L)
  old <- options(tovrel.threads = 3)
  on.exit(options(old))
  expect_identical(tovrel:::session_defaults()$opts$threads, 3L)
  options(tovrel.threads = "many")
  expect_error(json_read_ndjson("{}"), class = "tovrel_arg_error",
               regexp = "^the option `tovrel.threads`: `threads` must be NULL")
})

test_that("the default threads stay within the limits of R CMD check and OpenMP", {
  old <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT"), unset = NA)
  on.exit(for (name in names(old)) {
    if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
  })
  Sys.unsetenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT"))
  expect_true(tovrel:::default_threads() %in% 1:8)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(tovrel:::default_threads(), 2L)
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(tovrel:::default_threads(), 1L)
})

test_that("the default threads follow the processors this process may use", {
  skip_on_os("windows")
  skip_if(Sys.which("taskset") == "", "no taskset")
  skip_if(suppressWarnings(system2("taskset", c("-c", "0,1", "true"), stdout = FALSE, stderr = FALSE)) != 0,
          "processors 0 and 1 are not this process's")
  # The processors of the affinity mask, then the limits of the variables.
  cases <- c("taskset -c 0" = "1 1", "taskset -c 0,1" = "2 2",
             "OMP_THREAD_LIMIT=1 taskset -c 0,1" = "2 1")
  for (wrap in names(cases)) {
    res <- run_child('info <- json_build_info(); cat("cpus:", info$cpus, info$threads, "\n")',
                     wrap = paste("env -u OMP_THREAD_LIMIT -u _R_CHECK_LIMIT_CORES_", wrap))
    expect_identical(child_lines(res, "cpus: "), paste(cases[[wrap]], ""), info = wrap)
  }
})

test_that("a call starts no more threads than its input has parts, nor than the processors", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"), "no /proc to measure memory")
  skip_if(Sys.which("taskset") == "", "no taskset")
  skip_if(suppressWarnings(system2("taskset", c("-c", "0,1", "true"), stdout = FALSE, stderr = FALSE)) != 0,
          "processors 0 and 1 are not this process's")
  # Each thread started reserves its stack (64 MB here), which shows in the
  # peak of the address space (one malloc arena for all threads, so that
  # the stacks stand out): `threads = 1024` must grow it no more than the
  # threads the input and the processors can use, give or take the states
  # of its parts (the parts are cut as asked, whatever the processors).
  growth <- function(mb, threads, wrap) {
    res <- run_child(sprintf(r"(
      peak <- function() as.numeric(gsub("[^0-9]", "", grep("^VmPeak:", readLines("/proc/self/status"), value = TRUE))) / 1024
      line <- '{"id":12345,"x":0.5,"name":"user_1","active":true}\n'
      rows <- ceiling(%g * 2^20 / nchar(line))
      x <- strrep(line, rows)
      before <- peak()
      df <- json_read_ndjson(x, data_frame = TRUE, threads = %d)
      cat(sprintf("read: %%s %%.0f\n", nrow(df) == rows, peak() - before))
    )", mb, threads), limit = "ulimit -s 65536", wrap = paste("env MALLOC_ARENA_MAX=1", wrap))
    got <- strsplit(child_lines(res, "read: "), " ")[[1]]
    expect_identical(got[[1]], "TRUE", info = paste(res$output, collapse = "\n"))
    as.numeric(got[[2]])
  }
  # 480 KB in three parts, on all the processors; 32 MB in blocks of 32
  # parts, on two.
  cases <- list(list(mb = 0.48, many = 1024L, enough = 3L, wrap = ""),
                list(mb = 32, many = 32L, enough = 2L, wrap = "taskset -c 0,1"))
  for (case in cases) {
    many <- growth(case$mb, case$many, case$wrap)
    enough <- growth(case$mb, case$enough, case$wrap)
    expect_lt(many, enough + 256, label = sprintf("%g MB: %.0f MB grown, against %.0f MB", case$mb, many, enough))
  }
})

test_that("the readers take the default threads unless given others", {
  given <- function(threads) {
    values <- tovrel:::reader_defaults
    values["threads"] <- list(threads)
    tovrel:::coded_options(values, FALSE, call = NULL)$threads
  }
  expect_identical(given(NULL), tovrel:::default_threads())
  expect_identical(given(1), 1L)
  expect_identical(given(3), 3L)
})
