# Random NDJSON records for comparing the fast way of reading records with
# the general one (test-ndjson-fast.R, fuzz/ndjson-fast.R). Each generator
# takes the number of records and returns the bytes of the input.

ndjson_keys <- c("id", "x", "name", "ok", "n", "", "a b", "\u00e9t\u00e9", "\u043a\u043b\u044e\u0447",
                 "k\U0001F600", "long_key_of_more_than_sixteen_bytes", "y", "z")

# Scalars by kind, as JSON text. Some are invalid JSON (or refused by the
# readers) and appear only when `bad` is asked for.
ndjson_values <- list(
  null = "null",
  lgl = c("true", "false"),
  int = c("0", "1", "-1", "42", "2147483647", "-2147483647", "123456789", "-99"),
  wide = c("2147483648", "-2147483648", "9007199254740992", "-9007199254740992",
           "4294967296", "1099511627776"),
  big = c("9007199254740993", "-9007199254740993", "9223372036854775807",
          "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
          "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
          "999999999999999999", "1000000000000000000"),
  real = c("1.0", "-0", "-0.0", "0.0", "1e2", "1E2", "1e+2", "1e-2", "2.5", "-468.975",
           "0.1", "3.141592653589793", "1.7976931348623157e308", "5e-324", "1e-400",
           "123456789.123456789", "0.000000000000000000001", "1e22", "1e23", "9007199254740993.0",
           "4.35", "100e-2", "12345678901234567e-5", "1.5e300"),
  str = c('""', '"a"', '"user_2897"', '"alpha"', '"\\u00e9"', '"a\\"b"', '"back\\\\slash"',
          '"\\/"', '"\\b\\f\\n\\r\\t"', '"\\ud83d\\ude00"', '"\\u20AC\\u20ac"', '"caf\u00e9"',
          '"\u65e5\u672c"', '"\U0001F600"', '"a string longer than sixteen bytes"',
          '"a string longer than sixteen bytes\\n"', '"tab\\there"', '"\u00e9\\u00e9"')
)

ndjson_bad_values <- c(
  '"\\u0000"', '"a\\u0000b"', "1e400", "-1e400", '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"',
  "[1]", "[]", '{"a":1}', "{}", "01", "1.", ".5", "-", "+1", "1e", "1e+", "tru", "nul",
  "True", "NaN", "Infinity", '"\\x"', '"\\U00e9"', '"unterminated', "'single'",
  '"ctl\001"', '"\xff"', '"\xc3"', '"\xed\xa0\x80"', '"\xf4\x90\x80\x80"', '"\xc0\xaf"',
  "1 2", "00", "-01", "1.5.2", "0x10", '"\\u12"', '"\\u12G4"'
)

ndjson_ws <- function(p) if (runif(1) < p) sample(c(" ", "\t", "  ", " \r ", "\r"), 1) else ""

# Bytes of strings and raw vectors in a row (pasting strings of mixed
# encodings would re-encode them).
ndjson_bytes <- function(...) {
  parts <- Filter(Negate(is.null), list(...))
  unlist(lapply(parts, function(s) if (is.raw(s)) s else charToRaw(s)), use.names = FALSE)
}

ndjson_ws <- function(p) if (runif(1) < p) sample(c(" ", "\t", "  ", " \r ", "\r"), 1) else ""

# One record's bytes: a sample of keys in a random or fixed order, each
# with a value of the kind its column favours (or any kind, at `mix`).
ndjson_record <- function(cols, kinds, mix, ws, bad, dup) {
  present <- cols[runif(length(cols)) < 0.85]
  if (runif(1) < 0.2) present <- sample(present)
  if (dup && length(present) && runif(1) < 0.5) present <- c(present, sample(present, 1))
  members <- lapply(seq_along(present), function(i) {
    k <- present[[i]]
    kind <- if (runif(1) < mix) sample(names(ndjson_values), 1) else kinds[[match(k, cols)]]
    if (runif(1) < 0.1) kind <- "null"
    v <- sample(ndjson_values[[kind]], 1)
    if (bad && runif(1) < 0.5) v <- sample(ndjson_bad_values, 1)
    ndjson_bytes(if (i > 1) ",", ndjson_ws(ws), json_write(k, auto_unbox = TRUE), ndjson_ws(ws), ":",
                 ndjson_ws(ws), v, ndjson_ws(ws))
  })
  ndjson_bytes(ndjson_ws(ws), "{", unlist(members), "}", ndjson_ws(ws))
}

# A line of bytes made bad in one of several ways.
ndjson_spoil <- function(line) {
  s <- rawToChar(line)
  Encoding(s) <- "bytes"
  how <- sample(10, 1)
  out <- switch(how,
    sub("}[^}]*$", "", s, useBytes = TRUE),
    paste0(s, " x"),
    paste0(s, ","),
    sub("{", "[", s, fixed = TRUE, useBytes = TRUE),
    sample(c("1", "[]", "\"s\"", "null"), 1),
    sub("\":", "\" ", s, fixed = TRUE, useBytes = TRUE),
    sub(",", ",,", s, fixed = TRUE, useBytes = TRUE),
    sample(c('{"a":{"b":1}}', '{"a":[1,2]}', '{"a\\u0062":1}', '{"a\\n":1}', '{"a":1}{}'), 1),
    "\xef\xbb\xbf{}",
    sub("}", ",}", s, fixed = TRUE, useBytes = TRUE)
  )
  charToRaw(out)
}

# An input of n records with `ncol` columns drawn from the key pool; `mix`
# the chance of a value of another kind than its column's, `ws` of
# whitespace around each token, `bad` of a bad line, `blank` of a blank line
# before a record, `dup` of a key twice; line ends and a byte order mark at
# random.
ndjson_input <- function(n, ncol = sample(1:6, 1), mix = 0.02, ws = 0.05, bad = 0,
                         blank = 0.05, dup = 0) {
  cols <- sample(ndjson_keys, ncol)
  kinds <- sample(names(ndjson_values), ncol, TRUE)
  eol <- charToRaw(sample(c("\n", "\r\n"), 1))
  lines <- list()
  for (i in seq_len(n)) {
    if (runif(1) < blank) lines[[length(lines) + 1L]] <- charToRaw(sample(c("", " ", "\t", "\r"), 1))
    is_bad <- runif(1) < bad
    line <- ndjson_record(cols, kinds, mix, ws, is_bad, is_bad || runif(1) < dup)
    if (is_bad && runif(1) < 0.3) line <- ndjson_spoil(line)
    lines[[length(lines) + 1L]] <- line
  }
  out <- unlist(lapply(seq_along(lines), function(i) c(if (i > 1) eol, lines[[i]])))
  if (is.null(out)) out <- raw()
  if (runif(1) < 0.5) out <- c(out, eol)
  if (runif(1) < 0.1) out <- c(as.raw(c(0xef, 0xbb, 0xbf)), out)
  out
}

# What a call gives: its value (NULL on error), its error's class and
# message, and its warnings.
ndjson_outcome <- function(expr) {
  warnings <- character()
  err <- NULL
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      err <<- list(class = class(e), message = conditionMessage(e))
      NULL
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  # serialize() tells -0 from 0 and keeps every attribute.
  list(value = if (!is.null(value)) serialize(value, NULL), error = err, warnings = warnings)
}

# The outcome of `f()` the fast way and the general way.
ndjson_both <- function(f) {
  fast <- ndjson_outcome(f())
  old <- options(tovrel.general_path = TRUE)
  on.exit(options(old))
  general <- ndjson_outcome(f())
  list(fast = fast, general = general)
}

# Expects `f()` to give the same outcome both ways.
expect_same_ways <- function(f, info = NULL) {
  both <- ndjson_both(f)
  expect_identical(both$fast, both$general, info = info)
  invisible(both$fast)
}

# The chunks that a reader read the fast way, feeding it `x` in blocks of
# `block` bytes (its warnings of rounded integers dropped).
# The options of json_read_ndjson(data_frame = TRUE, matrix = FALSE,
# nested = "list"), with bigint left to warn.
ndjson_df_options <- function() {
  values <- list(simplify = "strict", max_cells = NULL, bigint = "double", matrix = FALSE,
                 nested = "list", allow = character(), on_error = "stop")
  opts <- tovrel:::coded_options(values, bigint_warn = TRUE, call = NULL)
  tovrel:::ndjson_options(opts, data_frame = TRUE, query = NULL)
}

ndjson_fast_chunks <- function(x, chunk_lines = 1e9, block = length(x), ...) {
  options <- ndjson_df_options()
  extra <- list(...)
  options[names(extra)] <- extra
  suppressWarnings(ndjson_feed_all(x, options, chunk_lines, block))
}

# `what`: the count that the reader's last feed reports ("fast": chunks read
# the fast way; "threaded": blocks scanned on threads).
ndjson_feed_all <- function(x, options, chunk_lines, block, what = "fast") {
  reader <- .Call(tovrel:::tovrel_ndjson_open, options, chunk_lines)
  on.exit(.Call(tovrel:::tovrel_ndjson_close, reader))
  starts <- seq(0, max(length(x) - 1, 0), by = block)
  for (s in starts) {
    piece <- x[seq_len(min(block, length(x) - s)) + s]
    from <- 0
    repeat {
      out <- .Call(tovrel:::tovrel_ndjson_feed, reader, piece, from)
      if (out[["next"]] < 0) break
      from <- out[["next"]]
    }
  }
  .Call(tovrel:::tovrel_ndjson_feed, reader, NULL, 0)[[what]]
}

# ---- crafted collisions ---------------------------------------------------------

# The high and low 32 bits of x * y, exactly, for whole numbers below 2^32.
ndjson_mul32 <- function(x, y) {
  x1 <- x %/% 65536
  x0 <- x %% 65536
  y1 <- y %/% 65536
  y0 <- y %% 65536
  mid <- x0 * y1 + x1 * y0
  lo <- x0 * y0 + (mid %% 65536) * 65536
  list(hi = x1 * y1 + mid %/% 65536 + lo %/% 2^32, lo = lo %% 2^32)
}

# `n` distinct 8-character strings (letters and digits) whose first word w,
# read little-endian, gives w * 0x9e3779b97f4a7c15 (mod 2^64) the same top
# 11 bits: an unkeyed multiplicative hash indexed by its top bits puts them
# all in one run of its table. w = a + b * 2^32 for 4-byte halves a and b,
# and the product's high word is f(a) + g(b) (mod 2^32) for
#   f(a) = hi(a * 0x7f4a7c15) + lo(a * 0x9e3779b9), g(b) = lo(b * 0x7f4a7c15),
# so halves with f(a) and g(b) below 2^20, found by random search, pair up
# into strings whose high word is below 2^21.
ndjson_colliding <- function(n) {
  chars <- c(0:9, LETTERS, letters)
  codes <- utf8ToInt(paste(chars, collapse = ""))
  side <- ceiling(sqrt(n))
  halves <- function(top) {
    found <- character()
    while (length(found) < side) {
      k <- matrix(sample.int(62L, 4e5L, TRUE), ncol = 4L)
      word <- ((codes[k[, 4]] * 256 + codes[k[, 3]]) * 256 + codes[k[, 2]]) * 256 + codes[k[, 1]]
      keep <- top(word) < 2^20
      found <- unique(c(found, paste0(chars[k[keep, 1]], chars[k[keep, 2]],
                                      chars[k[keep, 3]], chars[k[keep, 4]])))
    }
    found[seq_len(side)]
  }
  lo <- 0x7f4a7c15
  hi <- 0x9e3779b9
  a <- halves(function(a) (ndjson_mul32(a, lo)$hi + ndjson_mul32(a, hi)$lo) %% 2^32)
  b <- halves(function(b) ndjson_mul32(b, lo)$lo)
  outer(a, b, paste0)[seq_len(n)]
}

# Records of one string column holding each of `strings` twice (so that
# numbering them pays), and records of random strings of the same size.
ndjson_string_records <- function(strings) {
  charToRaw(paste0('{"s":"', rep(strings, each = 2L), '"}', collapse = "\n"))
}

ndjson_random_strings <- function(n, len = 8L) {
  chars <- c(0:9, LETTERS, letters)
  k <- matrix(sample.int(62L, n * len, TRUE), n)
  do.call(paste0, lapply(seq_len(len), function(j) chars[k[, j]]))
}

# The least of `times` timings of f(), in seconds.
ndjson_fastest <- function(f, times = 5L) {
  min(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
}

# Column types for some of the generator's keys: a named vector of type
# names, or (full = TRUE) a prototype of those columns.
ndjson_col_types <- function(ncol = sample(1:6, 1), full = runif(1) < 0.5) {
  types <- c("logical", "integer", "double", "character", "Date", "POSIXct", "factor",
             "list", "json", if (requireNamespace("bit64", quietly = TRUE)) "integer64")
  keys <- sample(ndjson_keys, ncol)
  picked <- structure(sample(types, ncol, TRUE), names = keys)
  if (!full) return(picked)
  empty <- list(logical = logical(), integer = integer(), double = double(),
                character = character(), Date = as.Date(character()),
                POSIXct = .POSIXct(double(), tz = "UTC"), factor = factor(levels = c("a", "b")),
                list = list(), json = structure(character(), class = "json"),
                integer64 = if ("integer64" %in% types) bit64::integer64())
  proto <- lapply(picked, function(type) empty[[type]])
  structure(proto, names = keys, row.names = integer(), class = "data.frame")
}

# The non-blank lines of NDJSON bytes `x`, each a raw vector.
ndjson_lines <- function(x) {
  ends <- which(x == as.raw(0x0a))
  starts <- c(1L, ends + 1L)
  stops <- c(ends - 1L, length(x))
  blank <- charToRaw(" \t\r")
  lines <- Map(function(a, b) x[seq_len(max(0L, b - a + 1L)) + a - 1L], starts, stops)
  lines[vapply(lines, function(l) length(l) > 0L && !all(l %in% blank), NA)]
}

# The records of NDJSON bytes `x` as every other source takes them: one
# JSON array of its non-blank lines (bytes), and those lines as a character
# vector (NULL when one holds a NUL byte, which no R string can).
ndjson_as_sources <- function(x) {
  lines <- ndjson_lines(x)
  comma <- charToRaw(",")
  array <- c(charToRaw("["), unlist(lapply(seq_along(lines), function(i) {
    if (i == 1L) lines[[i]] else c(comma, lines[[i]])
  })), charToRaw("]"))
  strings <- tryCatch(vapply(lines, rawToChar, ""), error = function(e) NULL)
  list(array = array, strings = strings)
}

# The reads of every source of the records of NDJSON bytes `x` (written to
# `path` and, as an array, to `array_path`), each a function for
# ndjson_both(): NDJSON text and file, the array in memory and in files,
# the elements as rows and as values.
ndjson_source_reads <- function(x, path, array_path, col_types = NULL, ...) {
  src <- ndjson_as_sources(x)
  writeBin(x, path)
  writeBin(src$array, array_path)
  reads <- list(
    ndjson = function() json_read_ndjson(x, data_frame = TRUE, col_types = col_types, ...),
    ndjson_file = function() json_read_ndjson_file(path, data_frame = TRUE, col_types = col_types,
                                                   progress = FALSE, ...),
    array = function() json_read(src$array, col_types = col_types, ...),
    array_file = function() json_read_file(array_path, col_types = col_types, ...),
    files = function() json_read_files(bind = FALSE, c(array_path, array_path), col_types = col_types, ...)
  )
  if (!is.null(src$strings)) {
    reads$elements_rows <- function() {
      json_read_each(src$strings, data_frame = TRUE, col_types = col_types, ...)
    }
    reads$elements <- function() json_read_each(src$strings, ...)
  }
  reads
}
