# Fuzz cases for tovrel: seeds, mutations, random R values, and the checks
# each case runs. Sourced by fuzz/worker.R (which runs cases) and by
# fuzz/run.R and fuzz/replay.R (which rebuild a case from its seed and index
# to save or replay it). Case i of seed s is built from its own RNG stream, so
# it can be rebuilt alone.

# ---- the corpus ----------------------------------------------------------

# Small documents that reach every branch of the reader.
own_seeds <- c(
  'null', 'true', 'false', '0', '-0', '1', '-1', '1.0', '1e2', '-0.0',
  '2147483647', '-2147483647', '2147483648', '-2147483648',
  '9223372036854775807', '-9223372036854775808', '18446744073709551615',
  '18446744073709551616', '-9223372036854775809', '1e400', '-1e400',
  '4.9e-324', '1.7976931348623157e308', '123456789012345678901234567890',
  '""', '"a"', '"\\u00e9t\\u00e9"', '"\\ud83d\\ude00"', '"tab\\tnew\\nline\\\\ \\"q\\" \\/"',
  '"caf\xc3\xa9"', '"\xe2\x82\xac"', '"\\u2028\\u2029"',
  '[]', '{}', '[[]]', '[{}]', '[{}, {}]', '{"":1}', '{"a":{}}',
  '[1, 2, null]', '[true, false, null]', '[1, 2.5]', '[true, 5]', '[true, 2.5]',
  '["a", null]', '["a", 1]', '[1, "a"]', '["x", true, null]', '["a", 1, 2.5]',
  '[null]', '[null, null, null]', '[1, [2, 3]]', '[[1], [2]]',
  '[2147483647, -2147483648]', '[1e400, 1]', '[18446744073709551616, "a"]',
  '[{"a": 1, "b": "x"}, {"a": 2}]', '[{"b": 1}, {"a": 2, "b": 3}]',
  '[{"a": null}, {}]', '[{"a": 1}, {"a": "x"}]', '[{"a": true}, {"a": "x"}]',
  '[{"a": 1}, {"a": 2.5}]', '[{"a": [1, 2]}, {"a": 3}, {}]',
  '[{"a": 1, "a": 2}]', '[{"a": 1}, {"b": 1, "b": 2}]', '{"a": 1, "a": 2}',
  '[{"a": [{"b": 1}, {"b": 2}]}, {"a": [{"c": "x"}]}]',
  '[{"a": {"b": [{"c": 1}]}}, {"a": 2}]', '[{"a": 1}, 2]',
  '[{"\\u0061": 1}, {"a": 2}]', '[{"a": "\\u0000"}]', '{"\\u0000": 1}',
  '[{"a": 18446744073709551616}, {"a": 1}]', '[{"a": 1e400}, {"a": "1"}]',
  '{"a": [1, 2, 3], "b": {"c": [true, null]}, "d": "text"}',
  '\xef\xbb\xbf[1]', '  \t\r\n[1] \n', '[1,]', '{"a":1,}', '[1 2]', 'NaN',
  '{"a" 1}', '"unterminated', '[', '{', '\\u0041'
)

# The large documents in shared/data, found as the tests find them.
data_dir <- function() {
  env <- Sys.getenv("TOVREL_DATA")
  if (nzchar(env) && dir.exists(env)) return(env)
  dir <- normalizePath(getwd())
  repeat {
    for (cand in file.path(dir, c("shared/data", "../shared/data"))) {
      if (dir.exists(cand)) return(normalizePath(cand))
    }
    parent <- dirname(dir)
    if (parent == dir) return(NULL)
    dir <- parent
  }
}

# Positions of the matching brackets of a JSON text (outside strings), so
# that valid sub-documents can be cut out of the large files.
bracket_pairs <- function(bytes) {
  quotes <- which(bytes == as.raw(0x22))
  real <- vapply(quotes, function(q) {
    k <- 0L
    while (q - k - 1L >= 1L && bytes[q - k - 1L] == as.raw(0x5c)) k <- k + 1L
    k %% 2L == 0L
  }, NA)
  quotes <- quotes[real]
  open <- which(bytes == as.raw(0x5b) | bytes == as.raw(0x7b))
  close <- which(bytes == as.raw(0x5d) | bytes == as.raw(0x7d))
  all <- sort(c(open, close))
  # A bracket is outside strings when an even number of quotes precede it.
  inside <- findInterval(all, quotes) %% 2L == 1L
  all <- all[!inside]
  is_open <- bytes[all] == as.raw(0x5b) | bytes[all] == as.raw(0x7b)
  stack <- integer(length(all))
  top <- 0L
  from <- integer(length(all))
  to <- integer(length(all))
  n <- 0L
  for (k in seq_along(all)) {
    if (is_open[k]) {
      top <- top + 1L
      stack[top] <- all[k]
    } else if (top > 0L) {
      n <- n + 1L
      from[n] <- stack[top]
      to[n] <- all[k]
      top <- top - 1L
    }
  }
  list(from = from[seq_len(n)], to = to[seq_len(n)])
}

load_corpus <- function() {
  own <- lapply(own_seeds, charToRaw)
  big <- list()
  dir <- data_dir()
  if (!is.null(dir)) {
    for (f in c("twitter.json", "citm_catalog.json", "canada.json")) {
      path <- file.path(dir, f)
      if (!file.exists(path)) next
      bytes <- readBin(path, "raw", file.size(path))
      big[[f]] <- list(bytes = bytes, pairs = bracket_pairs(bytes))
    }
  }
  list(own = own, big = big)
}

# ---- random JSON text ------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) stats::runif(1L) < p

key_pool <- c("a", "b", "c", "id", "name", "", "\\u0061", "caf\\u00e9", "x y",
              "\\\"q\\\"", "\xc3\xa9", "k\\n", "\\ud83d\\ude00", "A", "aa", "b2")

gen_number <- function() {
  pick(list(
    function() as.character(sample(-5:5, 1L)),
    function() as.character(sample.int(.Machine$integer.max, 1L)),
    function() format(stats::rnorm(1L) * 10^sample(-20:20, 1L), digits = 17),
    function() pick(c("2147483647", "-2147483647", "2147483648", "-2147483648",
                      "9223372036854775807", "-9223372036854775808",
                      "18446744073709551616", "1e400", "-1e400", "-0", "0.0",
                      "1E+2", "4.9e-324", "1.7976931348623157e308", "1e-400",
                      "123456789012345678901234567890.5"))
  ))()
}

gen_string <- function() {
  parts <- c("a", "xyz", "", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9",
             "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\ud83d\\ude00",
             "\\t", "\\u0001", " ", "1", "TRUE", "null")
  paste0('"', paste(sample(parts, sample(0:4, 1L), TRUE), collapse = ""), '"')
}

gen_scalar <- function() {
  switch(sample.int(5L, 1L), "null", pick(c("true", "false")), gen_number(),
         gen_number(), gen_string())
}

# A random document; arrays of records with shared keys are common, so that
# data frames and their column typing get exercised.
gen_json <- function(depth = 0L) {
  if (depth > 4L || chance(0.3)) return(gen_scalar())
  switch(sample.int(4L, 1L),
    { # array of scalars, often of one kind
      n <- sample(0:6, 1L)
      kind <- sample.int(3L, 1L)
      el <- switch(kind, gen_scalar, gen_number, gen_string)
      paste0("[", paste(replicate(n, el()), collapse = ","), "]")
    },
    { # object
      n <- sample(0:5, 1L)
      keys <- sample(key_pool, n, TRUE)
      vals <- replicate(n, gen_json(depth + 1L))
      paste0("{", paste0('"', keys, '":', vals, collapse = ","), "}")
    },
    { # array of records
      n <- sample(1:5, 1L)
      keys <- sample(key_pool, sample(1:4, 1L))
      recs <- replicate(n, {
        k <- keys[stats::runif(length(keys)) < 0.8]
        if (chance(0.05)) k <- c(k, k[1L])
        vals <- vapply(k, function(.) if (chance(0.2)) gen_json(depth + 2L) else gen_scalar(), "")
        paste0("{", paste0('"', k, '":', vals, collapse = ","), "}")
      })
      paste0("[", paste(recs, collapse = ","), "]")
    },
    { # mixed array
      n <- sample(0:4, 1L)
      paste0("[", paste(replicate(n, gen_json(depth + 1L)), collapse = ", "), "]")
    }
  )
}

# ---- mutations -------------------------------------------------------------

tokens <- list(
  '"', "\\", "[", "]", "{", "}", ",", ":", "\\u", "\\u0000", "\\ud800",
  "\\udc00", "\\ud83d\\ude00", "\\x", "\\", as.raw(0), as.raw(0xff),
  as.raw(c(0xc0, 0x80)), as.raw(c(0xed, 0xa0, 0x80)),
  as.raw(c(0xf4, 0x90, 0x80, 0x80)), as.raw(0x80), as.raw(c(0xe2, 0x82)),
  as.raw(c(0xef, 0xbb, 0xbf)), "\n", "\r\n", "\r", " ", "\t", "\f", "null",
  "true", "1e400", "-0", "18446744073709551616", "-9223372036854775809",
  "1.7976931348623157e308", "2147483648", "-2147483648", "NaN", "Infinity",
  "{}", "[]", '{"a":1}', '"a":', '[{"a":1},{"a":2}]', '{"a":1,"a":2}',
  "\n\n", " \t\r\n"
)

as_bytes <- function(t) if (is.raw(t)) t else charToRaw(t)

insert_at <- function(x, pos, what) {
  c(x[seq_len(pos)], what, x[seq_len(length(x) - pos) + pos])
}

mutate_once <- function(x, corpus) {
  n <- length(x)
  pos <- if (n) sample.int(n + 1L, 1L) - 1L else 0L
  op <- sample.int(10L, 1L)
  switch(op,
    { # bit flip
      if (n == 0L) return(x)
      i <- sample.int(n, 1L)
      x[i] <- xor(x[i], as.raw(bitwShiftL(1L, sample(0:7, 1L))))
      x
    },
    { # random byte
      if (n == 0L) return(x)
      x[sample.int(n, 1L)] <- as.raw(sample(0:255, 1L))
      x
    },
    x[seq_len(pos)],  # truncation
    { # delete a range
      if (n == 0L) return(x)
      len <- sample.int(max(1L, min(n - pos, 16L)), 1L)
      x[-(pos + seq_len(len))[pos + seq_len(len) <= n]]
    },
    { # duplicate a range
      if (n == 0L) return(x)
      from <- sample.int(n, 1L)
      to <- min(n, from + sample(0:32, 1L))
      insert_at(x, pos, x[from:to])
    },
    { # splice in part of another seed
      other <- pick(corpus$own)
      if (length(other) == 0L) return(x)
      from <- sample.int(length(other), 1L)
      to <- sample(from:length(other), 1L)
      insert_at(x, pos, other[from:to])
    },
    insert_at(x, pos, as_bytes(pick(tokens))),
    insert_at(x, pos, as_bytes(pick(tokens))),
    { # deep nesting around the document, near the limit of 1000
      k <- sample(c(990:1010, 1e4), 1L)
      if (chance(0.5)) c(rep(charToRaw("["), k), x, rep(charToRaw("]"), k))
      else c(rep(charToRaw('{"a":'), k), x, rep(charToRaw("}"), k))
    },
    { # an array of the document repeated
      k <- sample(1:4, 1L)
      c(charToRaw("["), unlist(rep(list(x, charToRaw(",")), k))[seq_len(k * (n + 1L) - 1L)],
        charToRaw("]"))
    }
  )
}

mutate <- function(x, corpus) {
  for (k in seq_len(sample(0:4, 1L, prob = c(0.15, 0.4, 0.25, 0.1, 0.1)))) {
    x <- mutate_once(x, corpus)
  }
  x
}

# A document to start from: one of our seeds, a random document, or a
# sub-document (rarely the whole) of a large file.
base_doc <- function(corpus) {
  r <- stats::runif(1L)
  if (r < 0.3) return(pick(corpus$own))
  if (r < 0.75 || length(corpus$big) == 0L) return(charToRaw(gen_json()))
  big <- pick(corpus$big)
  if (chance(0.03) || length(big$pairs$from) == 0L) return(big$bytes)
  k <- sample.int(length(big$pairs$from), 1L)
  big$bytes[big$pairs$from[k]:big$pairs$to[k]]
}

one_line <- function(x) x[x != as.raw(0x0a) & x != as.raw(0x0d)]

ndjson_doc <- function(corpus) {
  n <- sample(0:6, 1L)
  sep <- list(charToRaw("\n"), charToRaw("\r\n"), charToRaw("\n \t\n"))
  lines <- lapply(seq_len(n), function(i) one_line(base_doc(corpus)))
  out <- if (chance(0.1)) as.raw(c(0xef, 0xbb, 0xbf)) else raw(0)
  for (l in lines) out <- c(out, l, pick(sep))
  if (n > 0L && chance(0.3)) out <- out[seq_len(length(out) - 1L)]
  out
}

# ---- random R values for the writer ----------------------------------------

latin1 <- function(s) { Encoding(s) <- "latin1"; s }
utf8_bytes <- function(bytes) { s <- rawToChar(as.raw(bytes)); Encoding(s) <- "UTF-8"; s }
bytes_str <- function(bytes) { s <- rawToChar(as.raw(bytes)); Encoding(s) <- "bytes"; s }

string_pool <- function() {
  list("", "a", "plain text", "caf\u00e9", "\u20ac", "\U0001F600", "\u2028",
       "quote \" back \\ slash / tab \t nl \n cr \r", "\001\002\037",
       latin1("caf\xe9"), latin1("\xe9t\xe9 \x80"), latin1("\x81"),
       bytes_str(c(0x61, 0x62)), bytes_str(c(0xff, 0xfe)),
       utf8_bytes(c(0x61, 0xff, 0x62)), utf8_bytes(c(0xed, 0xa0, 0x80)),
       enc2native("na\u00efve"), NA_character_, strrep("long", 300), "1e400",
       "NA", "null")
}

gen_strings <- function(n) {
  pool <- string_pool()
  out <- character(n)
  for (i in seq_len(n)) out[i] <- pick(pool)
  out
}

special_doubles <- c(NA, NaN, Inf, -Inf, -0, 0, 1.5, .Machine$double.xmax,
                     -.Machine$double.xmax, 5e-324, 2^53 + 1, 2^63, -2^63,
                     2^64, 1e15, 3, -1e300, 0.1)

gen_names <- function(n) {
  nm <- sample(c("a", "b", "", NA, "caf\u00e9", "x", "a", "\"k\"",
                 latin1("\xe9"), "n"), n, TRUE)
  if (chance(0.5)) {
    nm[is.na(nm) | nm == ""] <- "v"
    nm <- make.unique(nm)
  }
  nm
}

gen_atomic <- function(n = sample(c(0:5, 1L, 1L), 1L)) {
  v <- switch(sample.int(12L, 1L),
    sample(c(TRUE, FALSE, NA), n, TRUE),
    sample(c(-2147483647L, 0L, 1L, NA, 42L), n, TRUE),
    sample(special_doubles, n, TRUE),
    gen_strings(n),
    factor(sample(c("x", "y", NA), n, TRUE), levels = sample(c("x", "y", "z"))),
    structure(sample(c(0, 19000, NA, -719528, 2932896, 1e9, Inf, 0.5), n, TRUE), class = "Date"),
    structure(sample(c(0L, 19000L, NA), n, TRUE), class = "Date"),
    structure(sample(c(0, 1.5e9, NA, -62135596800, 253402300799.9, 1e13, -Inf, 0.999), n, TRUE),
              class = c("POSIXct", "POSIXt"), tzone = pick(c("UTC", "", "Europe/Paris"))),
    structure(sample(c(0, 1, -1, 2^62, NaN), n, TRUE), class = "integer64"),
    complex(real = seq_len(n)),
    as.raw(seq_len(n)),
    { # odd factors: codes outside the levels, NA levels, no levels
      f <- structure(sample(c(0L, 1L, 2L, 5L, NA), n, TRUE), class = "factor")
      attr(f, "levels") <- pick(list(c("a", "b"), c("a", NA), NULL, character()))
      f
    }
  )
  if (n > 0L && chance(0.25)) names(v) <- gen_names(n)
  if (chance(0.1)) v <- I(v)
  if (chance(0.05) && n == 4L) dim(v) <- c(2L, 2L)
  v
}

gen_df <- function(depth) {
  nrow <- sample(c(0L, 1L, 2L, 3L), 1L)
  ncol <- sample(0:4, 1L)
  cols <- lapply(seq_len(ncol), function(j) {
    if (chance(0.15)) {
      lapply(seq_len(nrow), function(i) gen_value(depth + 2L))
    } else {
      gen_atomic(nrow)
    }
  })
  names(cols) <- if (chance(0.9)) make.unique(sample(c("a", "b", "c\u00e9", "d"), ncol, TRUE))
                 else gen_names(ncol)
  if (chance(0.05) && ncol > 0L) cols[[1L]] <- gen_atomic(nrow + 1L)  # ragged
  if (chance(0.03) && ncol > 0L) cols[1L] <- list(as.POSIXlt(Sys.time()))
  if (chance(0.03) && ncol > 0L) cols[1L] <- list(data.frame(z = seq_len(nrow)))
  structure(cols, class = "data.frame", row.names = .set_row_names(nrow))
}

unsupported <- function() {
  pick(list(new.env(), function(x) x, quote(sym), expression(1 + 2),
            as.POSIXlt("2020-01-01", tz = "UTC"), pairlist(a = 1),
            quote(f(x)), complex(real = 1), as.raw(1:3),
            structure(1:2, class = "integer64"), factor(1:2, labels = c("a", "b"))))
}

deep_list <- function(k, leaf) {
  for (i in seq_len(k)) leaf <- list(leaf)
  leaf
}

gen_value <- function(depth = 0L) {
  r <- stats::runif(1L)
  if (depth > 5L) r <- r * 0.5
  if (r < 0.05) return(NULL)
  if (r < 0.45) return(gen_atomic())
  if (r < 0.5) return(unsupported())
  if (r < 0.6) return(gen_df(depth))
  if (r < 0.62) return(deep_list(sample(c(998:1002), 1L), pick(list(1, NULL, list(), 1:2))))
  n <- sample(0:4, 1L)
  l <- lapply(seq_len(n), function(i) gen_value(depth + 1L))
  if (chance(0.5)) names(l) <- gen_names(n)
  l
}

# ---- cases -----------------------------------------------------------------

budgets <- c(0, 1, 3, 10, 5e7)
levels3 <- c("strict", "none", "mixed")

# Text for the text entry points: bytes without NULs (an R string cannot
# hold one), declared in one of R's four encodings.
as_text <- function(bytes) {
  s <- rawToChar(bytes[bytes != as.raw(0)])
  Encoding(s) <- pick(c("UTF-8", "UTF-8", "unknown", "latin1", "bytes"))
  s
}

case_rng <- function(seed, i) {
  set.seed((as.numeric(seed) * 1000003 + i) %% 2147483647)
}

make_case <- function(seed, i, corpus) {
  case_rng(seed, i)
  family <- sample(c("read", "read", "read", "ndjson", "ndjson", "each",
                     "write", "write", "write", "write_ndjson", "files", "fifo"), 1L)
  settings <- list(simplify = pick(levels3), max_cells = pick(budgets))
  # Rarely, a case of its own kind: reads nested in interrupt handlers, or
  # calls with little C stack left (see the end of this file).
  if (chance(0.03)) family <- pick(c("reentry", "stack"))
  # Rarely (each costs a second or so): strings crafted to collide in a hash.
  if (chance(0.01)) family <- "collide"
  input <- switch(family,
    collide = list(n = pick(c(2000, 8000, 16384)), extra = chance(0.5), stream = chance(0.5),
                   chunk_lines = pick(c(1000, 10000, 1e9))),
    reentry = mutate(base_doc(corpus), corpus),
    stack = pick(list("records", "arrays", "objects", "ndjson", "write", "write_ndjson")),
    read = mutate(base_doc(corpus), corpus),
    ndjson = mutate(ndjson_doc(corpus), corpus),
    each = lapply(seq_len(sample(0:4, 1L)), function(k) mutate(base_doc(corpus), corpus)),
    write = gen_value(),
    write_ndjson = if (chance(0.5)) gen_df(0L) else if (chance(0.9)) {
      lapply(seq_len(sample(0:4, 1L)), function(k) gen_value(1L))
    } else gen_value(),
    files = file_case(corpus),
    fifo = c(file_case(corpus), list(mode = pick(c("writer", "writer", "reader", "no_writer", "no_reader"))))
  )
  list(seed = seed, index = i, family = family, input = input,
       settings = settings, text = chance(0.5), pretty = chance(0.5),
       auto_unbox = chance(0.5), data_frame = chance(0.5),
       to_file = chance(0.03), chunk = sample(1:3, 1L))
}

# ---- running a case --------------------------------------------------------

# What json_write_file() writes for JSON text `bytes`: the text and a
# final line feed.
file_bytes <- function(bytes) c(bytes, as.raw(10L))

# Each call of a case returns "value", or the first class of a tovrel
# condition. Anything else is a failure: it is signalled as a condition of
# class "fuzz_failure" with what went wrong.
fuzz_fail <- function(what) {
  stop(structure(class = c("fuzz_failure", "error", "condition"),
                 list(message = what, call = NULL)))
}

outcome_of <- function(expr_fn) {
  warned <- NULL
  res <- withCallingHandlers(
    tryCatch(list(value = expr_fn(), class = "value"),
             tovrel_error = function(e) {
               cls <- class(e)[1L]
               # The R functions may add lines that show where the input is
               # wrong; the first line is the native message.
               first <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1L]][1L]
               if (!is.character(first) || nchar(first, "bytes") > 511L) {
                 fuzz_fail(sprintf("%s with a message over 511 bytes", cls))
               }
               if (!validUTF8(conditionMessage(e))) fuzz_fail(sprintf("%s with a message that is not UTF-8", cls))
               list(value = NULL, class = cls, message = conditionMessage(e))
             },
             fuzz_failure = function(e) stop(e),
             error = function(e) {
               fuzz_fail(sprintf("error of class '%s': %s", paste(class(e), collapse = "/"),
                                 conditionMessage(e)))
             }),
    # Rounded or lost integers are reported by a classed warning: an outcome
    # that the input may call for, not a failure.
    tovrel_precision_warning = function(w) invokeRestart("muffleWarning"),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }
  )
  if (!is.null(warned)) fuzz_fail(sprintf("warning: %s", warned))
  res
}

# The record kept per call: entry point and outcome class.
record <- function(log, entry, out) {
  log[[length(log) + 1L]] <- c(entry, out$class)
  log
}

check_json_text <- function(txt, what) {
  if (is.raw(txt)) {
    ok <- tovrel::json_validate(txt)
  } else {
    if (!is.character(txt) || length(txt) != 1L || is.na(txt)) fuzz_fail(sprintf("%s did not return a string", what))
    if (!Encoding(txt) %in% c("UTF-8", "unknown") || !validUTF8(txt)) fuzz_fail(sprintf("%s returned text not marked UTF-8", what))
    ok <- tovrel::json_validate(txt)
  }
  if (!isTRUE(ok)) fuzz_fail(sprintf("%s returned JSON that does not validate", what))
}

check_ndjson_text <- function(body, what) {
  bytes <- if (is.raw(body)) body else charToRaw(body)
  if (length(bytes) == 0L) return(invisible())
  if (bytes[length(bytes)] != as.raw(0x0a)) fuzz_fail(sprintf("%s does not end with a newline", what))
  nl <- which(bytes == as.raw(0x0a))
  starts <- c(1L, head(nl, -1L) + 1L)
  for (k in seq_along(nl)) {
    line <- bytes[starts[k]:(nl[k] - 1L)][seq_len(nl[k] - starts[k])]
    if (!isTRUE(tovrel::json_validate(line))) fuzz_fail(sprintf("%s line %d does not validate", what, k))
  }
}

has <- function(fn) exists(fn, envir = asNamespace("tovrel"), inherits = FALSE) &&
  fn %in% getNamespaceExports("tovrel")

run_read <- function(case, log) {
  bytes <- case$input
  s <- case$settings
  x <- if (case$text) as_text(bytes) else bytes
  out <- outcome_of(function() tovrel::json_read(x, simplify = s$simplify, max_cells = s$max_cells))
  log <- record(log, if (case$text) "json_read(text)" else "json_read(raw)", out)
  v <- outcome_of(function() tovrel::json_validate(x))
  log <- record(log, "json_validate", v)
  if (!identical(v$class, "value") || !is.logical(v$value) || length(v$value) != 1L || is.na(v$value)) {
    fuzz_fail("json_validate did not answer TRUE or FALSE")
  }
  if (out$class == "value" && !v$value) fuzz_fail("json_read read a document that json_validate refuses")
  if (!case$text && out$class == "tovrel_parse_error" && startsWith(out$message, "invalid JSON") && v$value) {
    fuzz_fail("json_validate accepts a document that json_read calls invalid JSON")
  }
  if (out$class == "value") {
    # What was read can always be written again.
    w <- outcome_of(function() tovrel::json_write(out$value, auto_unbox = case$auto_unbox))
    log <- record(log, "json_write(read value)", w)
    if (w$class == "value") check_json_text(w$value, "json_write of a read value")
  }
  log
}

run_ndjson <- function(case, log) {
  bytes <- case$input
  s <- case$settings
  x <- if (case$text) as_text(bytes) else bytes
  res <- list()
  for (df in c(FALSE, TRUE)) {
    out <- outcome_of(function() tovrel::json_read_ndjson(x, simplify = s$simplify,
                                                          max_cells = s$max_cells, data_frame = df))
    log <- record(log, sprintf("json_read_ndjson(%s, data_frame=%s)", if (case$text) "text" else "raw", df), out)
    res[[length(res) + 1L]] <- out
  }
  if (case$to_file && has("json_stream_ndjson")) {
    path <- tempfile(fileext = ".ndjson")
    on.exit(unlink(path))
    writeBin(bytes, path)
    got <- list()
    out <- outcome_of(function() {
      tovrel::json_stream_ndjson(path, function(chunk) got[[length(got) + 1L]] <<- chunk,
                                 chunk_lines = case$chunk, simplify = s$simplify,
                                 max_cells = s$max_cells, data_frame = FALSE)
    })
    log <- record(log, "json_stream_ndjson", out)
    whole <- res[[1L]]
    # Chunks of lines must give what the whole input gives.
    if (!case$text && out$class == "value" && whole$class == "value" && s$max_cells == 5e7 &&
        !identical(unlist(got, recursive = FALSE), whole$value) &&
        !(length(whole$value) == 0L && length(got) == 0L)) {
      fuzz_fail("json_stream_ndjson and json_read_ndjson disagree")
    }
  }
  log
}

run_each <- function(case, log) {
  s <- case$settings
  x <- if (case$text) vapply(case$input, function(b) rawToChar(b[b != as.raw(0)]), "") else case$input
  if (case$text) names(x) <- if (length(x)) paste0("n", seq_along(x)) else NULL
  out <- outcome_of(function() tovrel::json_read_each(x, simplify = s$simplify, max_cells = s$max_cells))
  log <- record(log, sprintf("json_read_each(%s)", if (case$text) "text" else "raw"), out)
  if (out$class == "value" && length(out$value) != length(x)) fuzz_fail("json_read_each lost elements")
  # As rows, elements that could be NDJSON lines (one line each, not blank,
  # no byte order mark) give what those lines give.
  lines_like <- case$text && length(x) && !any(grepl("\n", x, fixed = TRUE)) &&
    all(grepl("[^ \t\r]", x, useBytes = TRUE)) && !any(startsWith(x, "\ufeff"))
  if (lines_like && s$simplify != "none" && s$max_cells > 0) {
    rows <- outcome_of(function() tovrel::json_read_each(x, simplify = s$simplify, max_cells = s$max_cells,
                                                         data_frame = TRUE))
    log <- record(log, "json_read_each(data_frame)", rows)
    lines <- outcome_of(function() tovrel::json_read_ndjson(paste(x, collapse = "\n"), simplify = s$simplify,
                                                            max_cells = s$max_cells, data_frame = TRUE))
    if (rows$class != lines$class || !identical(rows$value, lines$value)) {
      fuzz_fail("json_read_each(data_frame = TRUE) and json_read_ndjson disagree")
    }
  }
  log
}

run_write <- function(case, log) {
  x <- case$input
  w <- outcome_of(function() tovrel::json_write(x, pretty = case$pretty, auto_unbox = case$auto_unbox))
  log <- record(log, "json_write", w)
  if (w$class == "value") {
    check_json_text(w$value, "json_write")
    r <- outcome_of(function() tovrel::json_read(w$value))
    log <- record(log, "json_read(written)", r)
  }
  wr <- outcome_of(function() tovrel::json_write_raw(x, pretty = case$pretty, auto_unbox = case$auto_unbox))
  log <- record(log, "json_write_raw", wr)
  if (wr$class == "value") check_json_text(wr$value, "json_write_raw")
  if (wr$class != w$class && w$class != "tovrel_write_error") fuzz_fail("json_write and json_write_raw disagree")
  if (w$class == "value" && wr$class == "value" && !identical(charToRaw(w$value), wr$value)) {
    fuzz_fail("json_write and json_write_raw give different bytes")
  }
  if (case$to_file) {
    path <- tempfile(fileext = if (chance(0.5)) ".json.gz" else ".json")
    on.exit(unlink(path))
    f <- outcome_of(function() tovrel::json_write_file(x, path, pretty = case$pretty, auto_unbox = case$auto_unbox))
    log <- record(log, "json_write_file", f)
    if (f$class != "value" && file.exists(path)) fuzz_fail("json_write_file left a file behind after an error")
    if (f$class == "value") {
      con <- gzfile(path, "rb")
      back <- readBin(con, "raw", 1e8)
      close(con)
      if (wr$class == "value" && !identical(back, file_bytes(wr$value))) fuzz_fail("json_write_file wrote other bytes")
    }
  }
  log
}

run_write_ndjson <- function(case, log) {
  x <- case$input
  w <- outcome_of(function() tovrel::json_write_ndjson(x, auto_unbox = case$auto_unbox))
  log <- record(log, "json_write_ndjson", w)
  if (w$class == "value") {
    check_ndjson_text(w$value, "json_write_ndjson")
    r <- outcome_of(function() tovrel::json_read_ndjson(w$value))
    log <- record(log, "json_read_ndjson(written)", r)
  }
  wr <- outcome_of(function() tovrel::json_write_ndjson_raw(x, auto_unbox = case$auto_unbox))
  log <- record(log, "json_write_ndjson_raw", wr)
  if (wr$class == "value") check_ndjson_text(wr$value, "json_write_ndjson_raw")
  if (w$class == "value" && wr$class == "value" && !identical(charToRaw(w$value), wr$value)) {
    fuzz_fail("json_write_ndjson and json_write_ndjson_raw give different bytes")
  }
  if (case$to_file && has("json_write_ndjson_file")) {
    path <- tempfile(fileext = ".ndjson")
    on.exit(unlink(path))
    f <- outcome_of(function() tovrel::json_write_ndjson_file(x, path, auto_unbox = case$auto_unbox,
                                                              chunk_rows = case$chunk))
    log <- record(log, "json_write_ndjson_file", f)
    if (f$class != "value" && file.exists(path)) fuzz_fail("json_write_ndjson_file left a file behind after an error")
    if (f$class == "value" && wr$class == "value" &&
        !identical(readBin(path, "raw", file.size(path)), wr$value)) {
      fuzz_fail("json_write_ndjson_file wrote other bytes than json_write_ndjson_raw")
    }
  }
  log
}

# ---- the file layer ----------------------------------------------------------

# A file to read, compressed or not and then damaged or not, and a target to
# write: a plain file, a compressed name, a full device, a folder, a link to
# a file or to nowhere, or a folder that does not exist.
file_case <- function(corpus) {
  text <- if (chance(0.5)) ndjson_doc(corpus) else base_doc(corpus)
  if (chance(0.5)) text <- rep_len(text, length(text) * sample(1:50, 1L))
  text <- text[seq_len(min(length(text), 400000L))]  # keeps a case quick
  format <- pick(c("plain", "gz", "bz2", "xz"))
  list(text = text, format = format,
       damage = pick(c("none", "truncate", "flip", "junk", "truncate", "flip")),
       at = stats::runif(3L), flips = sample(1:4, 1L),
       target = pick(c("file", "file.gz", "file.bz2", "file.xz", "full", "folder",
                       "link", "dangling", "no_folder", "existing")),
       value = if (chance(0.5)) gen_df(0L) else gen_value())
}

damaged_file <- function(input, path) {
  con <- switch(input$format, plain = file(path, "wb"), gz = gzfile(path, "wb"),
                bz2 = bzfile(path, "wb"), xz = xzfile(path, "wb"))
  writeBin(input$text, con)
  close(con)
  bytes <- readBin(path, "raw", file.size(path))
  n <- length(bytes)
  if (n > 0L) {
    bytes <- switch(input$damage,
      none = bytes,
      truncate = bytes[seq_len(floor(input$at[[1L]] * n))],
      flip = {
        at <- unique(ceiling(input$at[seq_len(min(input$flips, 3L))] * n))
        bytes[at] <- xor(bytes[at], as.raw(sample(1:255, length(at), replace = TRUE)))
        bytes
      },
      junk = c(bytes, as.raw(sample(0:255, 1L + floor(input$at[[2L]] * 20), replace = TRUE))))
  }
  writeBin(bytes, path)
}

run_files <- function(case, log) {
  input <- case$input
  dir <- tempfile("fuzz-files-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, paste0("in.", input$format))
  damaged_file(input, path)
  s <- case$settings
  readers <- list(
    json_read_file = function() tovrel::json_read_file(path, simplify = s$simplify),
    json_read_ndjson_file = function() tovrel::json_read_ndjson_file(path, data_frame = case$data_frame),
    json_stream_ndjson = function() tovrel::json_stream_ndjson(path, function(v) NULL, chunk_lines = case$chunk * 50,
                                                               data_frame = case$data_frame)
  )
  for (r in names(readers)) log <- record(log, sprintf("%s(%s)", r, input$format), outcome_of(readers[[r]]))

  out <- file.path(dir, "out")
  dir.create(out)
  old <- charToRaw("old")
  target <- switch(input$target,
    file = file.path(out, "t.json"),
    file.gz = file.path(out, "t.json.gz"),
    file.bz2 = file.path(out, "t.json.bz2"),
    file.xz = file.path(out, "t.json.xz"),
    full = "/dev/full",
    folder = out,
    link = file.path(out, "link.json"),
    dangling = file.path(out, "dangling.json"),
    no_folder = file.path(out, "none", "t.json"),
    existing = file.path(out, "old.json"))
  real <- target
  if (input$target == "link") {
    real <- file.path(out, "real.json")
    writeBin(old, real)
    file.symlink("real.json", target)
  }
  if (input$target == "dangling") {
    real <- file.path(out, "gone.json")
    file.symlink("gone.json", target)
  }
  if (input$target == "existing") writeBin(old, target)
  before <- sort(list.files(out, all.files = TRUE, no.. = TRUE))
  current <- function() if (file.exists(real) && !dir.exists(real) && real != "/dev/full") readBin(real, "raw", 1e7)
  kept <- current()
  writers <- list(
    json_write_file = function() tovrel::json_write_file(input$value, target),
    json_write_ndjson_file = function() tovrel::json_write_ndjson_file(input$value, target, chunk_rows = case$chunk)
  )
  for (w in names(writers)) {
    res <- outcome_of(writers[[w]])
    log <- record(log, sprintf("%s(%s)", w, input$target), res)
    after <- sort(list.files(out, all.files = TRUE, no.. = TRUE))
    expect <- outcome_of(if (w == "json_write_file") function() file_bytes(tovrel::json_write_raw(input$value))
                         else function() tovrel::json_write_ndjson_raw(input$value))
    if (input$target %in% c("full", "folder", "no_folder") && res$class == "value" &&
        !(input$target == "full" && length(expect$value) == 0L)) {
      fuzz_fail(sprintf("%s wrote to a %s target", w, input$target))
    }
    if (res$class != "value") {
      if (!identical(after, before)) fuzz_fail(sprintf("%s left files behind after an error: %s", w, paste(after, collapse = " ")))
      if (!identical(current(), kept)) fuzz_fail(sprintf("%s changed the old file after an error", w))
    } else if (input$target %in% c("link", "dangling") && !nzchar(Sys.readlink(target))) {
      fuzz_fail(sprintf("%s replaced a link", w))
    } else if (!grepl("\\.(gz|bz2|xz)$", real)) {
      bytes <- readBin(real, "raw", file.size(real))
      if (!identical(bytes, expect$value)) fuzz_fail(sprintf("%s wrote other bytes than the raw writer", w))
    }
    before <- after
    kept <- current()
  }
  log
}

# The same file through a FIFO. With a writer (a shell copying the file in)
# every reader must give what it gives for the file's path, whatever the
# damage; with a reader (a shell copying out) the writers must give the raw
# writers' bytes. Without the other end, a read or a write must wait heeding
# R's time limit (as it heeds interrupts), never block in the system.
run_fifo <- function(case, log) {
  if (!nzchar(Sys.which("mkfifo")) || !nzchar(Sys.which("timeout"))) return(record(log, "fifo", list(class = "absent")))
  input <- case$input
  dir <- tempfile("fuzz-fifo-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, paste0("in.", input$format))
  damaged_file(input, path)
  fifo <- file.path(dir, "fifo")
  system2("mkfifo", fifo)
  # A copy in the background, stopped by its id once the case is done with it.
  copy <- function(from, to) {
    cmd <- sprintf("timeout 60 sh -c 'cat %s > %s' >/dev/null 2>&1 & echo $!", shQuote(from), shQuote(to))
    as.integer(system(cmd, intern = TRUE))
  }
  readers <- list(
    json_read_file = function(p) tovrel::json_read_file(p, simplify = case$settings$simplify),
    json_read_files = function(p) unname(tovrel::json_read_files(p)),
    json_read_ndjson_file = function(p) tovrel::json_read_ndjson_file(p, data_frame = case$data_frame),
    json_stream_ndjson = function(p) {
      rows <- 0
      tovrel::json_stream_ndjson(p, function(v) rows <<- rows + NROW(v), chunk_lines = case$chunk * 50,
                                 data_frame = case$data_frame)
      rows
    }
  )
  writers <- list(
    json_write_file = function(p) tovrel::json_write_file(input$value, p),
    json_write_ndjson_file = function(p) tovrel::json_write_ndjson_file(input$value, p, chunk_rows = case$chunk)
  )
  # `fails` is the class of an error that may come before any wait.
  waits <- function(entry, call, fails = "") {
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    on.exit(setTimeLimit())
    took <- system.time(got <- tryCatch({ call(); "returned" }, error = function(e) {
      if (inherits(e, fails)) fails else conditionMessage(e)
    }))
    setTimeLimit()
    if (!(grepl("time limit", got) || identical(got, fails)) || took[["elapsed"]] > 10) {
      fuzz_fail(sprintf("%s on a FIFO without its other end: %s after %.1f s", entry, got, took[["elapsed"]]))
    }
    record(log, sprintf("%s(fifo, alone)", entry), list(class = if (identical(got, fails)) fails else "waited"))
  }
  # Waits are slow: one reader or writer per case, chosen by the case.
  if (input$mode == "no_writer") {
    r <- names(readers)[[case$chunk]]
    log <- waits(r, function() readers[[r]](fifo))
  } else if (input$mode == "no_reader") {
    w <- names(writers)[[1L + case$chunk %% 2L]]
    raw_writer <- if (w == "json_write_file") tovrel::json_write_raw else tovrel::json_write_ndjson_raw
    # A value that cannot be written may fail before the wait.
    want <- outcome_of(function() raw_writer(input$value))
    log <- waits(w, function() writers[[w]](fifo), fails = if (want$class != "value") want$class else "")
  } else if (input$mode == "writer") {
    for (r in names(readers)) {
      pid <- copy(path, fifo)
      got <- outcome_of(function() readers[[r]](fifo))
      tools::pskill(pid)
      want <- outcome_of(function() readers[[r]](path))
      if (!identical(got$class, want$class) || !identical(got$value, want$value)) {
        fuzz_fail(sprintf("%s through a FIFO gave %s, by its path %s", r, got$class, want$class))
      }
      log <- record(log, sprintf("%s(fifo)", r), got)
    }
  } else {
    out <- file.path(dir, "out")
    for (w in names(writers)) {
      unlink(out)
      pid <- copy(fifo, out)
      got <- outcome_of(function() writers[[w]](fifo))
      want <- outcome_of(if (w == "json_write_file") function() file_bytes(tovrel::json_write_raw(input$value))
                         else function() tovrel::json_write_ndjson_raw(input$value))
      if (!identical(got$class, want$class)) {
        tools::pskill(pid)
        fuzz_fail(sprintf("%s to a FIFO gave %s, the raw writer %s", w, got$class, want$class))
      }
      if (got$class == "value") {
        # The copy has all once the writer has closed the FIFO.
        for (k in 1:500) if (isTRUE(file.size(out) >= length(want$value))) break else Sys.sleep(0.01)
        if (!identical(readBin(out, "raw", length(want$value) + 1L), want$value)) {
          tools::pskill(pid)
          fuzz_fail(sprintf("%s to a FIFO wrote other bytes than the raw writer", w))
        }
      }
      tools::pskill(pid)
      log <- record(log, sprintf("%s(fifo)", w), got)
    }
  }
  log
}

# Runs one case; returns the list of (entry, outcome) pairs. A failure leaves
# as a "fuzz_failure" condition.
run_case <- function(case) {
  if (case$family %in% c("reentry", "stack")) return(run_native_case(case))
  runner <- switch(case$family, read = run_read, ndjson = run_ndjson, each = run_each,
                   write = run_write, write_ndjson = run_write_ndjson, files = run_files,
                   collide = run_collide, fifo = run_fifo)
  needs <- switch(case$family, read = "json_read", ndjson = "json_read_ndjson",
                  collide = "json_stream_ndjson",
                  each = "json_read_each", write = "json_write",
                  write_ndjson = "json_write_ndjson", files = "json_stream_ndjson",
                  fifo = "json_read_files")
  if (!has(needs)) return(list(c(needs, "absent")))
  runner(case, list())
}

# ---- crafted collisions ------------------------------------------------------

# Strings crafted to collide in an unkeyed multiplicative hash, made once per
# process (with a fixed seed, the cases' random numbers left as they were) by
# the generator of the tests.
collide_env <- new.env()
collide_pool <- function() {
  if (is.null(collide_env$pool)) {
    sys.source(file.path(here, "..", "tests", "testthat", "helper-ndjson-gen.R"), envir = collide_env)
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    set.seed(1)
    collide_env$pool <- collide_env$ndjson_colliding(16384)
    if (!is.null(old)) assign(".Random.seed", old, globalenv())
  }
  collide_env$pool
}

# Records holding the crafted strings must read as the general way reads
# them, and cost no more than three times as much as random strings.
run_collide <- function(case, log) {
  strings <- collide_pool()[seq_len(case$input$n)]
  random <- collide_env$ndjson_random_strings(length(strings))
  records <- function(s) {
    s <- rep(s, each = 2L)
    extra <- if (case$input$extra) paste0(',"i":', seq_along(s)) else ""
    charToRaw(paste0('{"s":"', s, '"', extra, "}", collapse = "\n"))
  }
  crafted <- records(strings)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  read <- function(x) {
    if (!case$input$stream) return(tovrel::json_read_ndjson(x, data_frame = TRUE))
    writeBin(x, path)
    chunks <- list()
    tovrel::json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d,
                               chunk_lines = case$input$chunk_lines, progress = FALSE)
    chunks
  }
  fast <- outcome_of(function() read(crafted))
  log <- record(log, "collide: fast way", fast)
  old <- options(tovrel.general_path = TRUE)
  general <- outcome_of(function() read(crafted))
  options(old)
  log <- record(log, "collide: general way", general)
  if (!identical(fast, general)) fuzz_fail("crafted strings read differently the fast and the general way")
  plain <- records(random)
  fastest <- function(x) min(replicate(3L, system.time(read(x))[["elapsed"]]))
  cost <- c(crafted = fastest(crafted), random = fastest(plain))
  if (cost[["crafted"]] > 3 * cost[["random"]] + 0.05) {
    fuzz_fail(sprintf("crafted strings cost %.3f s against %.3f s for random ones",
                      cost[["crafted"]], cost[["random"]]))
  }
  log
}

# ---- re-entry and the C stack ----------------------------------------------

# An outer read of a document large enough to poll for interrupts, with a
# SIGINT sent just before it: the handler reads the case's input (any
# outcome), makes fresh strings and resumes. The outer result must be what
# the same read gives undisturbed.
run_reentry <- function(case, log) {
  s <- case$settings
  unit <- gen_json()
  if (!isTRUE(tovrel::json_validate(unit))) unit <- '{"a":[1,"x",{"b":null}],"c":true}'
  outer <- paste0("[", paste(rep(unit, ceiling(7e4 / max(1, nchar(unit) %/% 4))), collapse = ","), "]")
  read <- function() .Call("tovrel_parse_str", outer, tovrel:::simplify_levels[[s$simplify]], s$max_cells,
                           PACKAGE = "tovrel")
  quiet <- outcome_of(read)
  nested <- 0
  loud <- withCallingHandlers(
    {
      out <- outcome_of(function() {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        read()
      })
      Sys.sleep(0.001)  # a signal that met no poll is handled here
      out
    },
    interrupt = function(c) {
      nested <<- nested + 1
      x <- case$input
      tryCatch(tovrel::json_read(x, simplify = s$simplify, max_cells = s$max_cells), error = function(e) NULL)
      tryCatch(tovrel::json_read_ndjson(x), error = function(e) NULL)
      junk <- paste0("junk", seq_len(500))
      invokeRestart("resume")
    })
  log <- record(log, "json_read(nested in interrupt)", loud)
  if (nested == 0) fuzz_fail("the interrupt was never handled")
  if (!identical(quiet[c("class", "value")], loud[c("class", "value")])) {
    fuzz_fail("a read nested in an interrupt handler changed the outer read")
  }
  log
}

# A 999-level document or R value read or written with little C stack left:
# a value, a tovrel condition or R's own stack error, never a crash.
run_stack <- function(case, log) {
  k <- 999
  nest <- function(open, close) paste0(strrep(open, k), "1", strrep(close, k))
  deep_value <- function() { x <- 1; for (i in seq_len(k)) x <- list(a = x); x }
  call <- switch(case$input,
    records = function() tovrel::json_read(nest('[{"a":', "}]")),
    arrays = function() tovrel::json_read(nest("[", "]"), simplify = "none"),
    objects = function() tovrel::json_read(nest('{"a":', "}")),
    ndjson = function() tovrel::json_read_ndjson(paste0("1\n", nest('[{"a":', "}]"))),
    write = { v <- deep_value(); function() tovrel::json_write(v) },
    write_ndjson = { v <- list(deep_value()); function() tovrel::json_write_ndjson(v) })
  left <- pick(c(1e4, 3e4, 1e5, 3e5))
  with_stack_left <- function(left, f) {
    force(left); force(f)
    info <- Cstack_info()
    if (info[["size"]] - info[["current"]] > left) with_stack_left(left, f) else f()
  }
  old <- options(expressions = 5e5)
  on.exit(options(old))
  out <- tryCatch(outcome_of(function() with_stack_left(left, call)),
                  fuzz_failure = function(e) {
                    if (grepl("CStackOverflowError", conditionMessage(e))) list(class = "CStackOverflowError")
                    else stop(e)
                  },
                  CStackOverflowError = function(e) list(class = "CStackOverflowError"))
  record(log, sprintf("%s(little stack)", case$input), out)
}

run_native_case <- function(case) {
  if (!has("json_read")) return(list(c("json_read", "absent")))
  switch(case$family, reentry = run_reentry(case, list()), stack = run_stack(case, list()))
}
