# Files read and parsed on native threads: the same values, attributes,
# warnings and errors as on one thread.

# The native reader of many files, as json_read_files() calls it, with the
# options `...` and `threads`, which start at the first file instead of
# once a trial shows that they pay.
read_natively <- function(paths, threads, ...) {
  opts <- utils::modifyList(c(tovrel:::default_file_options(), pool_trial = FALSE), list(...))
  .Call(tovrel:::tovrel_read_files, paths, c(opts, threads = threads))
}

# What a call gives: its value, or its error's class and message, with the
# bytes the reader held for a parse error; and its warnings' messages.
outcome <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      list(class = class(e), message = conditionMessage(e),
           bytes = .Call(tovrel:::tovrel_file_failed_bytes))
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, warnings = warnings)
}

many_files <- function(dir) {
  dir.create(dir)
  texts <- c('{"id": 9007199254740993, "tags": ["x", "y"]}', '[{"a": 1}, {"a": 2, "b": "z"}]',
             '"caf\u00e9"', "null", "[[1, 2], [3, 4]]", '{"deep": {"er": [true, false]}}')
  texts <- rep(texts, length.out = 150)
  texts <- paste0(texts, strrep(" ", 8192 + seq_along(texts) %% 7))
  paths <- file.path(dir, sprintf("f%03d.json", seq_along(texts)))
  for (i in seq_along(texts)) writeBin(charToRaw(enc2utf8(texts[[i]])), paths[[i]])
  # a byte order mark, and a compressed file the R layer reads
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("[true]")), paths[[7]])
  con <- gzfile(paths[[20]], "w")
  writeLines("[20]", con)
  close(con)
  paths
}

test_that("threads read the files as one thread does", {
  dir <- tempfile()
  paths <- many_files(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(),
    list(query = c("/id", "/0/a")),
    list(simplify = 0L, bigint = 2L),
    list(skip = TRUE)
  )
  for (opts in cases) {
    one <- outcome(do.call(read_natively, c(list(paths, 1L), opts)))
    for (threads in c(2L, 4L)) {
      expect_identical(outcome(do.call(read_natively, c(list(paths, threads), opts))), one,
                       info = paste(names(opts), threads))
    }
    # threads tried on some files, then kept or stopped
    expect_identical(outcome(do.call(read_natively, c(list(paths, 2L, pool_trial = TRUE), opts))),
                     one, info = paste(names(opts), "trial"))
  }
  threaded <- read_natively(paths, 2L, bigint = 2L)
  expect_identical(attr(threaded, "fallback"), 20L)
  expect_identical(threaded[[7]], TRUE)
})

test_that("threads stop at the first failing file, as one thread does", {
  dir <- tempfile()
  paths <- many_files(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines('{"a": [1, 2,]}', paths[[90]])
  writeLines(paste0(strrep("[", 1001), strrep("]", 1001)), paths[[120]])
  cases <- list(
    list(paths = paths, class = "tovrel_parse_error",
         msg = "^file 90: invalid JSON at byte 11: trailing comma"),
    list(paths = paths[-90], class = "tovrel_depth_error",
         msg = "^file 119: JSON nests deeper than 1000 levels"),
    list(paths = c(paths[1:50], file.path(dir, "none.json"), paths[51:60]), class = "tovrel_arg_error",
         msg = "^file 51: cannot open '.*none\\.json': no such file"),
    list(paths = c(paths[1:30], dir), class = "tovrel_arg_error",
         msg = "^file 31: '.*' is a folder, not a file")
  )
  for (case in cases) {
    one <- outcome(read_natively(case$paths, 1L))
    expect_true(case$class %in% one$value$class, info = case$msg)
    expect_match(one$value$message, case$msg)
    expect_identical(outcome(read_natively(case$paths, 2L)), one, info = case$msg)
  }
  # skipping, the failures are listed by file
  skipped <- read_natively(paths, 2L, skip = TRUE, bigint = 2L)
  expect_identical(which(!vapply(attr(skipped, "failed"), is.null, NA)), c(90L, 120L))
  expect_identical(skipped, read_natively(paths, 1L, skip = TRUE, bigint = 2L))
})

test_that("an interrupt stops the threads, and the next read finds nothing left over", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  paths <- file.path(dir, sprintf("f%03d.json", 1:100))
  work <- sized_work(function(n) {
    doc <- paste0("[", paste(rep('{"a": [1, 2, 3], "b": "xyz"}', 1e3 * n), collapse = ","), "]")
    for (p in paths) writeLines(doc, p)
    function() read_natively(paths, 2L)
  })
  # R raises the elapsed-time limit where a user interrupt lands.
  expect_stopped_early(stopped_run(work))
  expect_identical(read_natively(paths[1:3], 2L), read_natively(paths[1:3], 1L))
})
