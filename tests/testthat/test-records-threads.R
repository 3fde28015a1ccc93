# Arrays of records and json_read_each(data_frame = TRUE) scanned on native
# threads give what one thread gives: values, errors and warnings. The inputs
# are large enough to be cut into three parts, and what sets the parts
# apart sits near the cuts or comes late.

threads_used <- function() {
  setNames(.Call(tovrel:::tovrel_threads_used), c("parts", "refused", "blocks"))
}

# The outcome of read(1) and read(3), which must be identical; returns the
# outcome and what the threads did meanwhile.
same_on_threads <- function(read, info) {
  one <- ndjson_outcome(read(1L))
  before <- threads_used()
  three <- ndjson_outcome(read(3L))
  used <- threads_used() - before
  # Not expect_identical(): a diff of large values takes minutes.
  expect(identical(three, one), sprintf("`threads = 3` differs from `threads = 1`: %s", info))
  list(outcome = one, used = used)
}

# `n` records from `record(i, n)` as the elements of an array.
records_of <- function(record, n = 20000L, sep = ",") {
  paste0("[", paste(vapply(seq_len(n), record, "", n = n), collapse = sep), "]")
}

late <- function(i, n, share = 0.8) i > n * share

# Arrays the scanner reads whole: parts after the first are appended (or
# refused, where the guess of a part's start is more often in a string).
array_cases <- list(
  "strings holding },{ and }, {" = list(function(i, n) {
    sprintf('{"a":%d,"s":"x},{\\"y\\":1}, {z%d","t":"}  , {"}', i, i %% 5)
  }, used = "refused"),
  "escapes and quotes around commas" = list(function(i, n) {
    sprintf('{"s":"q\\"},{\\"%d\\u00e9\\\\","u":"\\ud83d\\ude00 \\"}\\"","n":%d}', i %% 30, i)
  }),
  "missing keys, keys new in later parts" = list(function(i, n) {
    keys <- c("k1", "k2", "k3", "k4", "late")[c(i %% 2 == 0, i %% 3 == 0, i %% 5 == 0, TRUE, late(i, n))]
    paste0("{", paste(sprintf('"%s":%d', keys, i), collapse = ","), "}")
  }),
  "types that widen in later parts" = list(function(i, n) {
    if (late(i, n)) sprintf('{"v":%d.25,"w":%.0f,"x":"s%d"}', i, 3e9 + i, i %% 9)
    else sprintf('{"v":%d,"w":%s,"x":null}', i, if (i %% 2) "true" else "false")
  }),
  "whitespace and line feeds between records" = list(function(i, n) {
    sprintf(' { "a" : %d ,\n "b" : "x%d" }\r\n', i, i %% 9)
  }, sep = " ,\n\t"),
  "a huge record among small ones" = list(function(i, n) {
    if (i == n %/% 2) sprintf('{"a":%d,"s":"%s"}', i, strrep("ab\\\" ", 2e5)) else sprintf('{"a":%d}', i)
  })
)

# Arrays that go the general way, or fail, late or near a cut.
general_cases <- list(
  "strings and numbers in one column" = list(function(i, n) sprintf('{"v":%s}', if (late(i, n)) '"1"' else i)),
  "a nested value" = list(function(i, n) sprintf('{"v":%s}', if (i == n - 10) '[{"x":1},{"x":2}]' else i)),
  "invalid JSON" = list(function(i, n) sprintf('{"v":%s}', if (i == n - 10) "tru" else i)),
  "an element that is not an object" = list(function(i, n) if (i == n - 10) "[1]" else sprintf('{"v":%d}', i)),
  "a key twice" = list(function(i, n) sprintf('{"v":%d%s}', i, if (i == n - 10) ',"v":2' else "")),
  "an integer beyond 2^53" = list(function(i, n) sprintf('{"v":%s}', if (late(i, n)) "9007199254740993" else i)),
  "an integer beyond 2^53, as a string" = list(
    function(i, n) sprintf('{"v":%s}', if (late(i, n)) "9007199254740993" else i), bigint = "string"),
  "mixed text" = list(function(i, n) sprintf('{"v":%s}', if (late(i, n)) '"s"' else i), simplify = "mixed"),
  "too many cells" = list(function(i, n) sprintf('{"v":%d}', i), max_cells = 19999)
)

test_that("arrays of records read on threads are those one thread reads", {
  for (name in names(array_cases)) {
    case <- array_cases[[name]]
    x <- records_of(case[[1L]], sep = if (is.null(case$sep)) "," else case$sep)
    out <- same_on_threads(function(threads) json_read(x, threads = threads), name)
    expect_null(out$outcome$error)
    expect_gt(out$used[[if (is.null(case$used)) "parts" else case$used]], 0)
  }
  for (name in names(general_cases)) {
    case <- general_cases[[name]]
    x <- records_of(case[[1L]])
    out <- same_on_threads(function(threads) do.call(json_read, c(list(x, threads = threads), case[-1L])),
                           name)
    if (name == "invalid JSON") {
      expect_identical(out$outcome$error$class[[1L]], "tovrel_parse_error")
      expect_match(out$outcome$error$message, sprintf("^invalid JSON at byte %d", regexpr("tru", x) - 1L))
    }
  }
  # The same as the general way reads them.
  x <- records_of(array_cases[[1L]][[1L]])
  expect_same_ways(function() json_read(x, threads = 3))
})

test_that("a part whose guessed start is no record's is scanned again on one thread", {
  # The cuts fall in long strings whose `},{` looks like the start of a
  # record; the parts guessed from them are refused.
  record <- function(i, n) sprintf('{"s":"%s},{\\"x\\":%d,\\"y\\":%d}","i":%d}', strrep("a", 600), i, i, i)
  x <- records_of(record, n = 2000L)
  out <- same_on_threads(function(threads) json_read(x, threads = threads), "refused")
  expect_gt(out$used[["refused"]], 0)
  expect_identical(nrow(json_read(x, threads = 3)), 2000L)
  # Ends that are not arrays of records: nothing after the array, no
  # trailing comma, one huge record alone.
  y <- records_of(function(i, n) sprintf('{"v":%d}', i))
  for (z in list(paste0(y, " x"), sub("]$", ",]", y), sub("]$", "", y),
                 sprintf('[{"s":"%s"}]', strrep("},{", 3e5)))) {
    same_on_threads(function(threads) json_read(z, threads = threads), substring(z, nchar(z) - 20))
  }
})

test_that("a large array, copied on the threads, keeps its line feeds between values only", {
  # Past 4 MB each thread copies a share of the document.
  x <- records_of(function(i, n) sprintf('{"a":%d,\n"s":"x%d"}', i, i %% 7), n = 3e5L, sep = ",\n")
  expect_gt(nchar(x), 2^22)
  out <- same_on_threads(function(threads) json_read(x, threads = threads), "line feeds")
  expect_gt(out$used[["parts"]], 0)
  expect_identical(unserialize(out$outcome$value)[3e5, ], data.frame(a = 300000L, s = "x1", row.names = 300000L))
  # A line feed in a string near the end is the error it is.
  bad <- sub('"x1"}]$', '"x\n1"}]', x)
  err <- same_on_threads(function(threads) json_read(bad, threads = threads), "a line feed in a string")
  expect_identical(err$outcome$error$class[[1L]], "tovrel_parse_error")
  expect_match(err$outcome$error$message, sprintf("^invalid JSON at byte %d", nchar(bad) - 5L))
})

test_that("json_read_each(data_frame = TRUE) on threads gives what one thread gives", {
  record <- function(i) {
    sprintf('{"id":%d,"s":"v%d\\n","x":%s%s}', i, i %% 40, if (i %% 3) i else "1.5",
            if (i > 16000) ',"late":true' else "")
  }
  good <- vapply(seq_len(20000L), record, "")
  each <- function(x, ...) function(threads) json_read_each(x, data_frame = TRUE, threads = threads, ...)
  out <- same_on_threads(each(good), "records")
  expect_gt(out$used[["blocks"]], 0)
  expect_identical(unserialize(out$outcome$value), json_read(paste0("[", paste(good, collapse = ","), "]")))
  late_at <- 19990L
  latin1 <- "{\"s\":\"caf\xe9\"}"
  Encoding(latin1) <- "latin1"
  # Not UTF-8 in a UTF-8 locale: an error when its turn comes.
  bad_text <- "{\"s\":\"caf\xe9\"}"
  cases <- list(
    "NA elements" = replace(good, c(3L, 5000L, late_at), NA),
    "an element with a line feed" = replace(good, late_at, '{"id":\n1}'),
    "a blank element" = replace(good, late_at, " "),
    "an element in latin1" = replace(good, late_at, latin1),
    "invalid JSON" = replace(good, late_at, '{"id":tru}'),
    "an element that is not an object" = replace(good, late_at, "[1]"),
    "text invalid in its encoding" = replace(good, late_at, bad_text),
    "invalid text, after invalid JSON" = replace(good, c(late_at - 5L, late_at), c('{"id":tru}', bad_text))
  )
  for (name in names(cases)) same_on_threads(each(cases[[name]]), name)
  out <- same_on_threads(each(cases[["invalid JSON"]]), "message")
  expect_match(out$outcome$error$message, sprintf("^element %d: invalid JSON", late_at))
  same_on_threads(each(cases[["invalid JSON"]], on_error = "skip"), "skip")
  # A list of strings and raw vectors, with an element that is neither.
  listed <- as.list(good)
  listed[seq(1L, 20000L, 7L)] <- lapply(listed[seq(1L, 20000L, 7L)], charToRaw)
  same_on_threads(each(listed), "list")
  listed[[late_at]] <- 1
  out <- same_on_threads(each(listed), "list with a number")
  expect_identical(out$outcome$error$class[[1L]], "tovrel_arg_error")
})

test_that("arrays of records take the default threads, and one when told", {
  x <- records_of(function(i, n) sprintf('{"a":%d,"b":"x%d"}', i, i %% 9), n = 40000L)
  parts <- function(read) {
    before <- threads_used()[["parts"]]
    read()
    threads_used()[["parts"]] - before
  }
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines(x, path)
  old <- options(tovrel.threads = NULL)
  on.exit(options(old), add = TRUE)
  on_threads <- tovrel:::default_threads() > 1L
  expect_identical(parts(function() json_read(x)) > 0, on_threads)
  expect_identical(parts(function() json_read_file(path)) > 0, on_threads)
  expect_identical(parts(function() json_read(x, threads = 1)), 0)
  expect_identical(parts(function() json_read_file(path, threads = 1)), 0)
  expect_gt(parts(function() json_read_file(path, threads = 2)), 0)
  options(tovrel.threads = 1)
  expect_identical(parts(function() json_read(x)), 0)
  expect_identical(parts(function() json_read_files(bind = FALSE, c(path, path))), 0)
  options(tovrel.threads = 2)
  expect_gt(parts(function() json_read(x)), 0)
  expect_gt(parts(function() json_read_file(path)), 0)
})

test_that("an interrupt lands while threads scan an array of records", {
  skip_on_os("windows")
  run <- limited_run(
    r"(rec <- '{"id":12345,"x":0.5,"name":"user_1","active":true}'
       x <- paste0("[", strrep(paste0(rec, ","), 1e5 * n), rec, "]"))",
    "json_read(x, threads = 2)", by = "signal",
    after = "nrow(json_read(x, threads = 2)) == 1e5 * n + 1")
  expect_stopped_early(run, "interrupt")
  expect_identical(run$after, "TRUE")
})
