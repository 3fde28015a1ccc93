# Property tests: random data frames and nested lists are written and read
# back, and must come back as written, apart from the documented
# differences, each of which is spelled out in `as_read_back()` below:
# factors, dates and times come back as text; NaN and Inf as NA; -0 as 0;
# whole doubles in the integer range as integers; columns with no value as
# logical NA; named vectors as named lists; zero-row data frames as
# logical(0) (or an empty data frame from NDJSON).

strings <- c("", "a", "plain words", "caf\u00e9", "\u20ac 5", "\U0001F600", "\u4e2d\u6587",
             "quote \" and \\ back", "tab\tnew\nline\rcr", "\001\037 ctrl", "slash / and \u2028",
             "  spaced  ", "null", "1e400", "NA")
doubles <- c(0.1, -2.5, 1/3, 1e15, 1e300, -1e-300, 5e-324, 2.2250738585072014e-308,
             .Machine$double.xmax, -.Machine$double.xmax, 2^53 + 2, 2^63, 123456.789, -0,
             3, 2147483647, -2147483647, 2147483648, NA, NaN, Inf, -Inf)
ints <- c(0L, 1L, -1L, 2147483647L, -2147483647L, 42L, NA)

gen_column <- function(type, n) {
  switch(type,
    logical = sample(c(TRUE, FALSE, NA), n, TRUE),
    integer = sample(ints, n, TRUE),
    double = sample(doubles, n, TRUE),
    character = sample(c(strings, NA), n, TRUE),
    factor = factor(sample(c("lo", "hi", "caf\u00e9", NA), n, TRUE), levels = c("lo", "hi", "caf\u00e9", "unused")),
    date = as.Date(sample(c(-719162, -1, 0, 19000, 2932896, NA), n, TRUE), origin = "1970-01-01"),
    time = as.POSIXct(sample(c(-1, 0, 1.7e9 + 0.75, 253402300799, NA), n, TRUE),
                      origin = "1970-01-01", tz = sample(c("UTC", "America/New_York"), 1L))
  )
}
column_types <- c("logical", "integer", "double", "character", "factor", "date", "time")

gen_df <- function() {
  n <- sample(c(0:4, 10L), 1L)
  types <- sample(column_types, sample(0:6, 1L), TRUE)
  cols <- lapply(types, gen_column, n = n)
  names(cols) <- make.unique(sample(c("a", "b", "col", "caf\u00e9", "x y", "\"q\"", "\u20ac"), length(cols), TRUE))
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# ---- what reading gives back --------------------------------------------------

# A double written as JSON and read back alone (rank of its own) or in a
# vector of others: NA, NaN and Inf are null; whole numbers in the integer
# range are integers, if all the vector's numbers are.
fits_int <- function(x) is.finite(x) & x == trunc(x) & abs(x) <= 2147483647

# Dates as ISO 8601 text; times in UTC, their fractions of a second dropped.
as_text <- function(x) {
  if (inherits(x, c("Date", "POSIXct"))) {
    t <- as.POSIXlt(if (inherits(x, "Date")) x else floor(as.numeric(x)), tz = "UTC", origin = "1970-01-01")
    text <- sprintf("%04d-%02d-%02d", t$year + 1900L, t$mon + 1L, t$mday)
    if (inherits(x, "POSIXct")) {
      text <- sprintf("%sT%02d:%02d:%02dZ", text, t$hour, t$min, as.integer(t$sec))
    }
    return(ifelse(is.na(x), NA_character_, text))
  }
  if (is.factor(x)) return(as.character(x))
  x
}

# The vector that an array of the elements of x reads back as.
as_read_vector <- function(x) {
  x <- as_text(x)
  if (is.double(x)) x[!is.finite(x)] <- NA
  if (all(is.na(x))) return(rep(NA, length(x)))
  if (is.double(x) && all(fits_int(x[!is.na(x)]))) return(as.integer(x))
  if (is.double(x)) x[x == 0] <- 0  # -0 is written as 0
  unname(x)
}

as_read_df <- function(df) {
  if (nrow(df) == 0L) return(list())
  cols <- lapply(unclass(df), as_read_vector)
  structure(cols, names = names(df), class = "data.frame", row.names = .set_row_names(nrow(df)))
}

# One element alone: a scalar of its own rank, or NULL.
as_read_scalar <- function(x) {
  v <- as_read_vector(x)
  if (is.na(v)) NULL else v
}

# What `simplify = "none"` gives back for a value written with auto_unbox:
# every array is a list; named vectors and lists are named lists.
as_read_none <- function(x) {
  if (is.null(x)) return(NULL)
  usable <- !is.null(names(x)) && !anyNA(names(x)) && all(nzchar(names(x)))
  if (is.list(x)) {
    out <- lapply(x, as_read_none)
    return(if (usable) out else unname(out))
  }
  if (length(x) == 1L && !usable) return(as_read_scalar(x))
  out <- lapply(seq_along(x), function(i) as_read_scalar(x[i]))
  if (usable) names(out) <- names(x)
  out
}

gen_atomic <- function() {
  n <- sample(c(0:3, 1L), 1L)
  v <- gen_column(sample(column_types, 1L), n)
  if (n > 0L && runif(1) < 0.3) names(v) <- make.unique(sample(c("k", "caf\u00e9", "z"), n, TRUE))
  v
}

gen_nested <- function(depth = 0L) {
  if (depth > 3L || runif(1) < 0.35) return(if (runif(1) < 0.1) NULL else gen_atomic())
  l <- lapply(seq_len(sample(0:4, 1L)), function(i) gen_nested(depth + 1L))
  if (runif(1) < 0.5) names(l) <- make.unique(sample(c("a", "b", "\u00e9t\u00e9", "n"), length(l), TRUE))
  l
}

# ---- properties -----------------------------------------------------------------

# expect_identical(), with waldo's comparison only when there is a difference
# to show: the loops below make hundreds of comparisons.
expect_same <- function(actual, expected, info = NULL) {
  if (identical(actual, expected)) succeed() else expect_identical(actual, expected, info = info)
}

test_that("data frames of every column type come back as written", {
  set.seed(20240601)
  for (i in 1:60) {
    df <- gen_df()
    want <- as_read_df(df)
    json <- json_write(df, pretty = i %% 2 == 0)
    expect_same(json_read(json), want, info = json)
    expect_same(json_read(json_write_raw(df)), want)
    # NDJSON: one record per line; no records read as an empty data frame.
    lines <- json_write_ndjson(df)
    want_nd <- if (nrow(df) == 0L) data.frame() else want
    expect_same(json_read_ndjson(lines, data_frame = TRUE), want_nd, info = lines)
  }
})

test_that("nested lists come back as written", {
  set.seed(20240602)
  for (i in 1:150) {
    x <- gen_nested()
    json <- json_write(x, auto_unbox = TRUE)
    expect_same(json_read(json, simplify = "none"), as_read_none(x), info = json)
  }
  # As NDJSON records.
  for (i in 1:20) {
    recs <- lapply(1:3, function(k) gen_nested(1L))
    back <- json_read_ndjson(json_write_ndjson(recs, auto_unbox = TRUE), simplify = "none", data_frame = FALSE)
    expect_same(back, lapply(recs, as_read_none))
  }
})

test_that("vectors come back as typed vectors", {
  set.seed(20240603)
  for (type in column_types) {
    for (n in c(0L, 1L, 2L, 7L)) {
      x <- gen_column(type, n)
      want <- if (n == 0L) list() else as_read_vector(x)
      expect_same(json_read(json_write(x)), want, info = type)
    }
  }
})

test_that("doubles keep every bit, and each documented loss is exact", {
  exact <- c(0.1, 1/3, 1e300, 5e-324, 2.2250738585072014e-308, .Machine$double.xmax,
             -.Machine$double.xmax, 2^53 + 2, 2^63, 2^70, pi * 1e-200, 1.5)
  back <- json_read(json_write(exact))
  expect_identical(back, exact)
  # -0 comes back as 0 (with a positive sign), NaN and Inf as NA.
  back <- json_read(json_write(c(-0, 0.5, NaN, Inf, -Inf, NA)))
  expect_identical(back, c(0, 0.5, NA, NA, NA, NA))
  expect_identical(1 / back[[1]], Inf)
  # Whole doubles: integers in the integer range, doubles beyond it.
  expect_identical(json_read(json_write(c(1, -2147483647))), c(1L, -2147483647L))
  expect_identical(json_read(json_write(c(1, 2147483648))), c(1, 2147483648))
})

test_that("integer64 is written exactly and read back as the nearest double", {
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("9007199254740993", "-3", NA))
  json <- json_write(x)
  expect_identical(json, json_text("[9007199254740993,-3,null]"))
  expect_identical(json_read(json, bigint = "double"), c(9007199254740992, -3, NA))
})

test_that("integers beyond 2^53 come back exactly with bigint = \"integer64\"", {
  skip_if_not_installed("bit64")
  set.seed(64)
  edges <- bit64::as.integer64(c("9007199254740993", "-9007199254740993", "9223372036854775807",
                                 "-9223372036854775807", "4294967296", "0", NA))
  for (trial in 1:25) {
    # (bit64's arithmetic on zero-length vectors gives a value: avoid it)
    n <- sample(1:12, 1L)
    hi <- bit64::as.integer64(sample(-2147483647:2147483647, n, TRUE))
    lo <- bit64::as.integer64(floor(runif(n, 0, 4294967296)))
    v <- c(hi * bit64::as.integer64(4294967296) + lo, edges)[sample.int(n + length(edges))]
    json <- json_write(v)
    back <- json_read(json, bigint = "integer64")
    expect_identical(back, v, info = json)
    expect_identical(json_write(back), json)
    df <- structure(list(id = v, n = seq_along(v)), class = "data.frame",
                    row.names = .set_row_names(length(v)))
    back_df <- json_read(json_write(df), bigint = "integer64")
    expect_identical(back_df$id, v)
    # as text, the same digits
    expect_identical(json_read(json, bigint = "string"), as.character(v))
  }
  json <- '{"id":505874924095815681,"ids":[1,9007199254740993,null],"rows":[{"n":-9007199254740993},{"n":2}]}'
  expect_identical(as.character(json_write(json_read(json, bigint = "integer64"), auto_unbox = TRUE)), json)
})

test_that("empty values and the documented changes of shape", {
  cases <- list(
    list(integer(0), list()),
    list(character(0), list()),
    list(list(), list()),
    list(setNames(list(), character(0)), setNames(list(), character(0))),
    list(data.frame(a = integer(0)), list()),
    # Character row names are written as "_row" and read back as row names.
    list(data.frame(a = 1:2, row.names = c("p", "q")), data.frame(a = 1:2, row.names = c("p", "q"))),
    list(data.frame(row.names = 1:3), structure(list(), names = character(0), class = "data.frame",
                                                 row.names = .set_row_names(3L))),
    list(c(a = 1, b = 2), list(a = 1L, b = 2L)),
    list(factor(c("b", "a")), c("b", "a")),
    list(as.Date("2024-02-29"), "2024-02-29"),
    list(c(NA_character_, NA), c(NA, NA)),
    # Scalars of several kinds are text, as jsonlite reads them.
    list(list(1, "a"), matrix(c("1", "a"), 2)),
    list(list(NULL), NA),
    list("", "")
  )
  for (case in cases) {
    expect_identical(json_read(json_write(case[[1]])), case[[2]])
  }
  expect_identical(json_read(json_write(list(1, "a"), auto_unbox = TRUE), simplify = "strict"), list(1L, "a"))
  # A list of scalars written with auto_unbox is an array of scalars.
  expect_identical(json_read(json_write(list(1, 2), auto_unbox = TRUE)), 1:2)
  # A matrix column is an array per record: a list column, matrix = TRUE or not.
  df <- data.frame(id = 1:2)
  df$m <- matrix(c(1.5, 2, 3, 4), 2)
  expect_identical(json_read(json_write(df))$m, list(c(1.5, 3), c(2L, 4L)))
  expect_identical(json_read_ndjson(json_write_ndjson(data.frame(a = integer(0))), data_frame = TRUE),
                   data.frame())
  expect_identical(json_read_ndjson(json_write_ndjson(list()), data_frame = FALSE), list())
})

# ---- shapes and options ---------------------------------------------------------

gen_array <- function() {
  dims <- sample(0:3, sample(2:3, 1L), TRUE)
  type <- sample(c("logical", "integer", "double", "character"), 1L)
  array(gen_column(type, prod(dims)), dims)
}

# Slice i along the first extent: an array of the other extents, or the
# elements themselves one level above the innermost.
first_slice <- function(a, i) {
  d <- dim(a)
  idx <- i + (seq_len(prod(d[-1L])) - 1) * d[[1L]]
  if (length(d) == 2L) return(a[idx])
  array(a[idx], d[-1L])
}

# What `simplify = "none"` gives back for an array: its rows, nested.
as_read_rows <- function(a) {
  if (is.null(dim(a))) return(lapply(seq_along(a), function(i) as_read_scalar(a[i])))
  lapply(seq_len(dim(a)[[1L]]), function(i) as_read_rows(first_slice(a, i)))
}

test_that("matrices and arrays come back row by row", {
  set.seed(20240604)
  for (i in 1:80) {
    a <- gen_array()
    json <- json_write(a, pretty = i %% 2 == 0)
    expect_same(json_read(json, simplify = "none"), as_read_rows(a), info = json)
    # As a matrix column, each row holds its slice.
    if (dim(a)[[1L]] > 0L) {
      df <- data.frame(id = seq_len(dim(a)[[1L]]))
      df$m <- a
      rows <- json_read(json_write(df), simplify = "none")
      expect_same(lapply(rows, `[[`, "m"), as_read_rows(a), info = json)
    }
  }
})

test_that("matrices come back as matrices with `matrix = TRUE`", {
  set.seed(20240605)
  for (i in 1:40) {
    a <- gen_array()
    if (any(dim(a) == 0L)) next
    json <- json_write(a)
    expect_same(json_read(json, matrix = TRUE), array(as_read_vector(a), dim(a)), info = json)
  }
})

test_that("fractions of a second come back to the digits asked for", {
  set.seed(20240606)
  secs <- c(runif(60, -62167219200, 253402300000), runif(30, -2, 2), runif(30, 1.6e9, 1.8e9),
            -0.5, 0, 59.99999999, 86399.9999999)
  for (d in 1:6) {
    text <- json_read(json_write(.POSIXct(secs, tz = "Europe/Paris"), time_digits = d))
    expect_true(all(nchar(text) == 21L + d))
    back <- as.numeric(as.POSIXct(text, format = "%Y-%m-%dT%H:%M:%OSZ", tz = "UTC"))
    # Within half a unit of the last digit, plus what a double holds of it.
    slack <- 0.5 * 10^-d + abs(secs) * 2^-50
    expect_true(all(abs(back - secs) <= slack), info = d)
  }
})

test_that("nested data frames come back with `nested = \"data.frame\"`", {
  set.seed(20240607)
  for (i in 1:40) {
    df <- gen_df()
    if (nrow(df) == 0L || ncol(df) == 0L) next
    inner <- gen_df()
    if (ncol(inner) == 0L) next
    inner <- inner[rep_len(seq_len(max(nrow(inner), 1L)), nrow(df)), , drop = FALSE]
    rownames(inner) <- NULL
    df$inner <- inner
    want <- as_read_df(df[setdiff(names(df), "inner")])
    want$inner <- as_read_df(inner)
    json <- json_write(df)
    expect_same(json_read(json, nested = "data.frame"), want, info = json)
  }
})
