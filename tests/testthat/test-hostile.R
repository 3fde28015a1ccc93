# Input built to hurt: nesting far past the limit, huge numbers of keys,
# budgets far below the data, strings R cannot hold, keys too long to show.
# Each must end in a value or a classed condition, quickly, without
# exhausting the C stack or memory. Inputs that the fuzzer once found to fail
# stay here as fixtures.

nested <- function(open, close, k, inner = "") {
  paste0(strrep(open, k), inner, strrep(close, k))
}

test_that("a million nested arrays or objects stop with a depth error", {
  deep <- list(
    arrays = nested("[", "]", 1e6),
    objects = nested('{"a":', "}", 1e6, "1"),
    mixed = nested('[{"a":', "}]", 5e5, "1")
  )
  for (doc in deep) {
    expect_true(json_validate(doc))
    for (simplify in c("strict", "none", "mixed")) {
      expect_error(json_read(doc, simplify = simplify), class = "tovrel_depth_error",
                   regexp = "JSON nests deeper than 1000 levels", fixed = TRUE)
    }
    expect_error(json_read(charToRaw(doc)), class = "tovrel_depth_error")
    expect_error(json_read_ndjson(paste0("1\n", doc), data_frame = FALSE), class = "tovrel_depth_error",
                 regexp = "line 2: JSON nests deeper than 1000 levels", fixed = TRUE)
  }
  # Records at the limit: an array of records at depth 1000 is refused too.
  expect_error(json_read(nested("[", "]", 999, '[{"a":1}]')), class = "tovrel_depth_error")
  expect_type(json_read(nested("[", "]", 999, "[1]")), "list")
})

test_that("an R object nested a hundred thousand levels stops with a depth error", {
  x <- 1
  for (i in seq_len(1e5)) x <- list(x)
  expect_error(json_write(x), class = "tovrel_depth_error",
               regexp = "R object nests deeper than 1000 levels", fixed = TRUE)
  expect_error(json_write_ndjson(list(x)), class = "tovrel_depth_error",
               regexp = "record 1: R object nests deeper than 1000 levels", fixed = TRUE)
})

test_that("records with a hundred thousand distinct keys are read in linear time", {
  keys <- sprintf('"key%06d":%d', seq_len(1e5), seq_len(1e5))
  one <- paste0("{", paste(keys, collapse = ","), "}")
  doc <- paste0("[", one, ",", one, "]")
  df <- json_read(doc)
  expect_s3_class(df, "data.frame")
  expect_identical(dim(df), c(2L, 100000L))
  expect_identical(names(df)[c(1, 1e5)], c("key000001", "key100000"))
  expect_identical(df[[77777]], c(77777L, 77777L))
  # A quadratic column lookup would take minutes here, against a fraction
  # of a second for the same document read as lists (the least of three
  # runs of each: a busy machine stretches some of them).
  fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
  as_df <- fastest(function() json_read(doc))
  as_lists <- fastest(function() json_read(doc, simplify = "none"))
  expect_lt(as_df, 50 * as_lists + 0.05, label = sprintf("%.3fs against %.3fs", as_df, as_lists))

  obj <- json_read(one)
  expect_length(obj, 1e5)
  expect_identical(obj[["key054321"]], 54321L)

  # The same keys as NDJSON records.
  lines <- paste0(one, "\n", one, "\n")
  expect_identical(dim(json_read_ndjson(lines, data_frame = TRUE)), c(2L, 100000L))
})

test_that("a cell budget far below the records fails at once", {
  recs <- paste0("[", paste(rep('{"a":1,"b":2,"c":3}', 1e5), collapse = ","), "]")
  expect_error(json_read(recs, max_cells = 10), class = "tovrel_limit_error",
               regexp = "a data frame of 100000 records x 1 columns needs more than the 10 cells left of the document's 10 cell limit",
               fixed = TRUE)
  # Before anything is built: faster than reading the records as lists.
  fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
  refused <- fastest(function() tryCatch(json_read(recs, max_cells = 10), tovrel_limit_error = identity))
  as_lists <- fastest(function() json_read(recs, max_cells = 0))
  expect_lt(refused, as_lists, label = sprintf("%.3fs against %.3fs", refused, as_lists))
  # Budget 0 turns data frames off instead.
  expect_length(json_read(recs, max_cells = 0), 1e5)

  # One budget for all lines of NDJSON.
  lines <- paste(rep("[{\"a\":1},{\"a\":2}]", 6), collapse = "\n")
  expect_error(json_read_ndjson(lines, max_cells = 10, data_frame = FALSE), class = "tovrel_limit_error",
               regexp = "line 6: a data frame of 2 records x 1 columns needs more than the 0 cells left",
               fixed = TRUE)
  expect_error(json_read_ndjson(paste0('{"a":1,"b":2}\n{"a":2}\n'), data_frame = TRUE, max_cells = 3),
               class = "tovrel_limit_error")
})

test_that("strings with an embedded NUL are refused, in values and keys alike", {
  cases <- list(
    list('"a\\u0000b"', "a string"),
    list('["x", "a\\u0000"]', "a string"),
    list('[{"a": "\\u0000"}]', "a string"),
    list('{"k\\u0000": 1}', "an object key"),
    list('[{"k\\u0000": 1}, {"b": 2}]', "an object key")
  )
  for (case in cases) {
    msg <- sprintf("JSON contains %s with an embedded NUL (\\u0000), which an R string cannot hold", case[[2]])
    expect_error(json_read(case[[1]]), class = "tovrel_parse_error", regexp = msg, fixed = TRUE)
    expect_error(json_read_ndjson(paste0("\n", case[[1]]), data_frame = FALSE), class = "tovrel_parse_error",
                 regexp = paste0("line 2: ", msg), fixed = TRUE)
    expect_true(json_validate(case[[1]]))
  }
})

test_that("a key too long to show is cut in the message on a character boundary", {
  key <- strrep("\u00e9", 5000)  # 10,000 bytes
  doc <- sprintf('[{"%s": 1, "%s": 2}]', key, key)
  err <- tryCatch(json_read(doc), tovrel_parse_error = identity)
  msg <- conditionMessage(err)
  expect_true(validUTF8(msg))
  expect_lte(nchar(msg, "bytes"), 511)
  # At most 64 bytes of the key, never half a character.
  expect_match(msg, sprintf('record 1 has the key "%s" twice', strrep("\u00e9", 32)), fixed = TRUE)

  # Messages that name a long column of an R object are cut to 511 bytes.
  df <- structure(list(1:2, 1:3), names = c("a", strrep("\u20ac", 400)),
                  class = "data.frame", row.names = c(NA, -2L))
  for (write in list(json_write, json_write_ndjson)) {
    err <- tryCatch(write(df), tovrel_unsupported_type = identity)
    msg <- conditionMessage(err)
    expect_true(validUTF8(msg))
    expect_lte(nchar(msg, "bytes"), 511)
    expect_match(msg, "^column '\u20ac\u20ac")
  }
})

test_that("bytes that are not UTF-8 are refused wherever they occur", {
  bad <- list(
    as.raw(c(0x22, 0xff, 0x22)),
    as.raw(c(0x22, 0xc0, 0x80, 0x22)),               # overlong NUL
    as.raw(c(0x22, 0xed, 0xa0, 0x80, 0x22)),         # surrogate
    as.raw(c(0x5b, 0x22, 0x61, 0xe2, 0x82, 0x22, 0x5d)),  # cut short
    c(charToRaw('{"'), as.raw(0xfe), charToRaw('": 1}'))
  )
  for (b in bad) {
    expect_error(json_read(b), class = "tovrel_parse_error", regexp = "invalid JSON at byte")
    expect_false(json_validate(b))
    expect_error(json_read_ndjson(c(charToRaw("1\n"), b), data_frame = FALSE), class = "tovrel_parse_error",
                 regexp = "invalid JSON on line 2")
  }
})

# ---- inputs the fuzzer found -------------------------------------------------

test_that("NDJSON text declared as bytes is read as its bytes, as json_read() reads it", {
  x <- rawToChar(as.raw(c(0x5b, 0x22, 0xc3, 0xa9, 0x22, 0x5d, 0x0a, 0x31)))
  Encoding(x) <- "bytes"
  expect_identical(json_read_ndjson(x, data_frame = FALSE), list("\u00e9", 1L))
  y <- rawToChar(as.raw(c(0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xc3, 0xa9, 0x22, 0x7d)))
  Encoding(y) <- "bytes"
  expect_identical(json_read(y), list(a = "\u00e9"))
  expect_identical(json_read_ndjson(y, data_frame = TRUE), data.frame(a = "\u00e9"))
  # Bytes that are not UTF-8 stay a parse error.
  z <- rawToChar(as.raw(c(0x22, 0xe9, 0x22)))
  Encoding(z) <- "bytes"
  expect_error(json_read_ndjson(z, data_frame = FALSE), class = "tovrel_parse_error", regexp = "invalid JSON on line 1")
  expect_error(json_read_ndjson(z, data_frame = TRUE), class = "tovrel_parse_error")
})

test_that("NDJSON files written in chunks hold the stored values of classed columns", {
  # A class whose `[` method changes the values, and integer64 bits that a
  # plain `[` would turn into doubles when bit64 is not loaded.
  registerS3method("[", "tovrel_reversing", function(x, i) rev(unclass(x))[i])
  df <- data.frame(a = 1:3)
  df$r <- structure(c(10, 20, 30), class = "tovrel_reversing")
  df$i64 <- structure(c(1, 2, NaN), class = "integer64")
  df$f <- factor(c("x", "y", "x"), levels = c("y", "x"))
  df$d <- as.Date(c("2024-01-01", NA, "1999-12-31"))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  for (chunk in 1:3) {
    json_write_ndjson_file(df, path, chunk_rows = chunk)
    expect_identical(readBin(path, "raw", 1e4), json_write_ndjson_raw(df))
  }
})

test_that("an interrupt in the middle of a conversion leaves no state behind", {
  # R raises the elapsed-time limit from R_CheckUserInterrupt, where a user
  # interrupt would leave the native code too.
  # Long strings make few R objects for the work: collections, which vary
  # from run to run, take little of the time.
  s <- strrep("x", 50)
  calls <- list(
    read = function(n) {
      big <- paste0("[", strrep(sprintf('"%s",', s), 1e5 * n), "0]")
      function() json_read(big, simplify = "none")
    },
    write_ndjson = function(n) {
      records <- rep(list(list(a = 1L, b = "x")), 1e5 * n)
      function() json_write_ndjson(records)
    },
    read_ndjson = function(n) {
      lines <- strrep(sprintf('{"a":[1,2],"s":"%s"}\n', s), 1e5 * n)
      function() json_read_ndjson(lines, data_frame = FALSE)
    }
  )
  # A collection of an earlier run's values can make one whole run several
  # times slower than the next, so a run that ends before its limit, or
  # late, is tried again on larger work before it counts as a failure.
  for (call in names(calls)) {
    for (target in c(0.5, 1, 2)) {
      run <- stopped_run(sized_work(calls[[call]], target = target))
      if (identical(run$how, "limit") && run$took < 0.8 * run$full + 0.05) break
    }
    expect_stopped_early(run)
  }
  invisible(gc())
  # No line or record number is left over for the next error.
  expect_error(json_read("[1,"), class = "tovrel_parse_error",
               regexp = "^invalid JSON at byte 3")
  expect_error(json_write(list(sum)), class = "tovrel_unsupported_type",
               regexp = "^cannot serialize")
  expect_identical(json_read('[{"a":1}]'), data.frame(a = 1L))
})

test_that("deep documents read and written from deep R code raise R's stack error, not a crash", {
  # Each case runs with less and less C stack left (R frames of about 12 KB
  # each eat it up); a case must give its value, a depth error or R's own
  # catchable stack error, and the child must live to say "done".
  res <- run_child(r"(
    options(expressions = 5e5)
    k <- 999
    nest <- function(open, close, inner = "1") paste0(strrep(open, k), inner, strrep(close, k))
    x <- 1
    for (i in seq_len(k)) x <- list(a = x)
    d <- 1
    for (i in seq_len(k %/% 2)) d <- data.frame(a = I(list(d)))
    cases <- list(
      records = function() .Call("tovrel_parse_str", nest('[{"a":', "}]"), 1L, 5e7, PACKAGE = "tovrel"),
      arrays = function() .Call("tovrel_parse_str", nest("[", "]"), 0L, 5e7, PACKAGE = "tovrel"),
      objects = function() .Call("tovrel_parse_str", nest('{"a":', "}"), 1L, 5e7, PACKAGE = "tovrel"),
      ndjson = function() .Call("tovrel_parse_ndjson_str", paste0("1\n", nest('[{"a":', "}]")), 1L, 5e7, PACKAGE = "tovrel"),
      write = function() .Call("tovrel_write", x, FALSE, FALSE, FALSE, PACKAGE = "tovrel"),
      write_df = function() .Call("tovrel_write", d, FALSE, FALSE, FALSE, PACKAGE = "tovrel"),
      write_ndjson = function() .Call("tovrel_write_lines", list(x), FALSE, FALSE, PACKAGE = "tovrel")
    )
    with_stack_left <- function(left, f) {
      force(left); force(f)
      info <- Cstack_info()
      if (info[["size"]] - info[["current"]] > left) with_stack_left(left, f) else f()
    }
    for (left in c(2e6, 4e5, 1e5, 3e4, 1e4)) for (name in names(cases)) {
      out <- tryCatch({ with_stack_left(left, cases[[name]]); "value" },
                      error = function(e) class(e)[[1]])
      cat(sprintf("outcome %s %.0f %s\n", name, left, out))
    }
    cat("done\n")
  )")
  expect_true("done" %in% res$output, info = paste(tail(res$output, 20), collapse = "\n"))
  outcomes <- child_lines(res, "outcome ")
  expect_length(outcomes, 35)
  ends <- sub("^\\S+ \\S+ ", "", outcomes)
  expect_true(all(ends %in% c("value", "tovrel_depth_error", "CStackOverflowError")),
              info = paste(outcomes, collapse = "\n"))
  # Every case reaches the stack check once little stack is left.
  expect_true(all(grepl("CStackOverflowError$", outcomes[grepl(" 10000 ", outcomes)])),
              info = paste(outcomes, collapse = "\n"))
})

test_that("control characters from the input are shown escaped in messages", {
  key <- "\\u001b[2J\\u0007\\r\\nX\\u0085\\t\\u007f"
  shown <- "\\u001b[2J\\u0007\\r\\nX\\u0085\\t\\u007f"
  name <- intToUtf8(c(0x1b, 0x5b, 0x32, 0x4a, 0x07, 0x0d, 0x0a, 0x58, 0x85, 0x09, 0x7f))
  df <- structure(list(1:2, 1:3), names = c("a", name), class = "data.frame", row.names = c(NA, -2L))
  fname <- intToUtf8(c(0x1b, 0x5b, 0x32, 0x4a, 0x07, 0x0d, 0x0a, 0x58, 0x09, 0x7f))
  fshown <- "\\u001b[2J\\u0007\\r\\nX\\t\\u007f"
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  good <- file.path(dir, "good.json")
  bad <- file.path(dir, paste0(fname, ".json"))
  writeLines("1", good)
  writeLines("[1,", bad)
  long <- strrep(name, 1e4)
  cases <- list(
    list(quote(json_read(sprintf('[{"%s":1,"%s":2}]', key, key))), "tovrel_parse_error",
         sprintf('record 1 has the key "%s" twice', shown)),
    list(quote(json_read_ndjson(sprintf('{"a":1}\n[{"%s":1,"%s":2}]', key, key), data_frame = FALSE)), "tovrel_parse_error",
         sprintf('line 2: record 1 has the key "%s" twice', shown)),
    list(quote(json_write(df)), "tovrel_unsupported_type", sprintf("column '%s' has 3 rows", shown)),
    list(quote(json_write_ndjson(df)), "tovrel_unsupported_type", sprintf("column '%s' has 3 rows", shown)),
    list(quote(json_read("1", simplify = name)), "tovrel_arg_error", sprintf('not "%s"', shown)),
    list(quote(json_read("1", query = name)), "tovrel_arg_error", sprintf('"%s" is not one', shown)),
    # file names (without C1 characters, which a Latin-1 session shows as bytes)
    list(quote(json_read_file(file.path(dir, fname))), "tovrel_arg_error", sprintf("%s': no such file", fshown)),
    list(quote(json_read_files(bind = FALSE, file.path(dir, fname))), "tovrel_arg_error", sprintf("%s': no such file", fshown)),
    list(quote(json_read_ndjson_file(file.path(dir, fname), data_frame = FALSE)), "tovrel_arg_error", sprintf("%s': no such file", fshown)),
    list(quote(json_write_file(1, file.path(dir, fname, "x.json"))), "tovrel_write_error",
         sprintf("%s/x.json': its folder does not exist", fshown)),
    list(quote(json_read_files(bind = FALSE, c(good, bad))), "tovrel_parse_error", sprintf("%s.json': invalid JSON", fshown)),
    # long text is cut
    list(quote(json_read("1", simplify = long)), "tovrel_arg_error", sprintf('not "%s', shown)),
    list(quote(json_read_file(strrep(fname, 1e4))), "tovrel_arg_error", sprintf("'%s", fshown))
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
    # (a line feed only between the lines of a parse error's excerpt)
    expect_false(grepl("[\001-\011\013-\037\177]", conditionMessage(err)), info = conditionMessage(err))
    expect_lt(nchar(conditionMessage(err)), 1000)
  }
})
