# Date and POSIXct columns: times with a zone, without one (in the column's
# time zone), and numbers since 1970-01-01.

utc <- function(x) as.POSIXct(x, tz = "UTC", format = "%Y-%m-%d %H:%M:%OS")

# JSON value, expected instant (written in UTC), for each column.
time_cases <- list(
  utc = list(
    type = c(t = "POSIXct"),
    cases = list(
      list('"2024-01-01 10:00:00"', "2024-01-01 10:00:00"),
      list('"2024-01-01T10:00:00"', "2024-01-01 10:00:00"),
      list('"2024-01-01T10:00"', "2024-01-01 10:00:00"),
      list('"2024-01-01 10:00:00.25"', "2024-01-01 10:00:00.25"),
      list('"2024-01-01T10:00:00Z"', "2024-01-01 10:00:00"),
      list('"2024-01-01T11:30:00+01:30"', "2024-01-01 10:00:00"),
      list('"2024-01-01"', "2024-01-01 00:00:00"),
      list("1704103200", "2024-01-01 10:00:00"),
      list("1704103200.5", "2024-01-01 10:00:00.5"),
      list("1704103200250", "2024-01-01 10:00:00.25"),  # milliseconds: 1e11 and above
      list("99999999999", "5138-11-16 09:46:39"),        # seconds: below 1e11
      list("-86400", "1969-12-31 00:00:00"),
      list("-100000000000", "1966-10-31 14:13:20"),
      list('"2024-01-01 25:00:00"', NA), list('"2024-02-30 10:00:00"', NA),
      list('"10:00:00"', NA), list('"2024-01-01 10:00:00 CET"', NA),
      list('"2024-01-01T10:00:00+25:00"', NA), list('"2024-1-1"', NA),
      list("true", NA), list("1e300", NA), list("null", NA)
    )
  ),
  paris = list(
    type = list(t = as.POSIXct(character(), tz = "Europe/Paris")),
    cases = list(
      list('"2024-01-15 12:00:00"', "2024-01-15 11:00:00"),
      list('"2024-07-01 12:00:00.5"', "2024-07-01 10:00:00.5"),
      list('"2024-03-31 01:59:59"', "2024-03-31 00:59:59"),
      list('"2024-03-31 02:30:00"', "2024-03-31 01:30:00"),  # in the gap: after it
      list('"2024-03-31 03:00:00"', "2024-03-31 01:00:00"),
      list('"2024-10-27 01:59:59"', "2024-10-26 23:59:59"),
      list('"2024-10-27 02:30:00"', "2024-10-27 00:30:00"),  # twice: the first
      list('"2024-10-27 03:00:00"', "2024-10-27 02:00:00"),
      list('"2024-07-01"', "2024-06-30 22:00:00"),
      list('"2024-07-01T12:00:00Z"', "2024-07-01 12:00:00"),  # a zone given wins
      list("1719835200", "2024-07-01 12:00:00"),
      list('"2024-07-01 12:00:61"', NA)
    )
  ),
  epoch_ms = list(
    type = list(t = structure(.POSIXct(double(), tz = "UTC"), epoch = "ms")),
    cases = list(list("86400000", "1970-01-02 00:00:00"), list("1.5", "1970-01-01 00:00:00.0015"))
  ),
  epoch_s = list(
    type = data.frame(t = structure(.POSIXct(double(), tz = "UTC"), epoch = "s")),
    cases = list(list("100000000000", "5138-11-16 09:46:40"), list("1e13", NA))
  )
)

# The column `t` read from records each way: NDJSON the fast way and the
# general way, a document's array of records, json_read_each().
read_t_every_way <- function(values, type) {
  lines <- paste0('{"t": ', values, ', "n": 1}')
  quiet <- function(expr) {
    warned <- NULL
    value <- withCallingHandlers(expr, tovrel_type_warning = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    })
    list(t = value$t, count = if (is.null(warned)) 0 else warned$count)
  }
  nd <- paste(lines, collapse = "\n")
  both <- ndjson_both(function() quiet(json_read_ndjson(nd, data_frame = TRUE, col_types = type)))
  expect_identical(both$fast, both$general)
  nd <- unserialize(both$fast$value)
  doc <- quiet(json_read(paste0("[", paste(lines, collapse = ","), "]"), col_types = type))
  expect_identical(doc, nd)
  each <- quiet(json_read_each(lines, data_frame = TRUE, col_types = type))
  expect_identical(each, nd)
  doc
}

test_that("POSIXct columns read times with a zone, without one, and epoch numbers", {
  for (name in names(time_cases)) {
    tc <- time_cases[[name]]
    values <- vapply(tc$cases, `[[`, "", 1L)
    want <- vapply(tc$cases, function(case) as.numeric(utc(case[[2L]])), 0)
    got <- read_t_every_way(values, tc$type)
    zone <- if (name == "paris") "Europe/Paris" else "UTC"
    expect_s3_class(got$t, "POSIXct")
    expect_identical(attr(got$t, "tzone"), zone, info = name)
    expect_equal(as.numeric(got$t), want, tolerance = 1e-9, info = paste(name, values))
    expect_identical(got$count, as.numeric(sum(is.na(want) & values != "null")), info = name)
    # Without a value that does not fit, NDJSON takes the fast way throughout.
    fit <- read_t_every_way(values[!is.na(want)], tc$type)
    expect_identical(fit$t, got$t[!is.na(want)], info = name)
  }
})

test_that("Date columns read YYYY-MM-DD and days since 1970-01-01", {
  values <- c('"2024-01-01"', "19723", "19723.5", "-1", "0", '"2024-01-01T00:00:00Z"',
              '"2024-13-01"', '"2024-02-30"', "1e9", '"19723"', "false")
  want <- c(19723, 19723, 19723.5, -1, 0, NA, NA, NA, NA, NA, NA)
  got <- read_t_every_way(values, c(t = "Date"))
  expect_identical(got$t, structure(want, class = "Date"))
  expect_identical(got$count, 6)
})

test_that("a times column streams the same in every chunk", {
  lines <- rep(c('{"t": "2024-10-27 02:30:00"}', '{"t": 1729989000000}'), 50)
  f <- tempfile(fileext = ".ndjson")
  on.exit(unlink(f))
  writeLines(lines, f)
  chunks <- list()
  json_stream_ndjson(f, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_lines = 7,
                     col_types = list(t = as.POSIXct(character(), tz = "Europe/Paris")))
  t <- do.call(c, lapply(chunks, `[[`, "t"))
  expect_identical(as.numeric(t), rep(1729989000, 100))
  expect_identical(attr(chunks[[1]]$t, "tzone"), "Europe/Paris")
})

test_that("an epoch other than seconds or milliseconds is refused", {
  expect_snapshot(
    json_read("[]", col_types = list(t = structure(.POSIXct(double()), epoch = "us"))),
    error = TRUE
  )
  expect_error(json_read("[]", col_types = list(t = structure(.POSIXct(double()), epoch = "us"))),
               class = "tovrel_arg_error")
})

test_that("the README's times: a zone-less time in a prototype's zone, epoch milliseconds", {
  lines <- '{"at": "2024-07-01 12:00:00"}\n{"at": 1719835200000}'
  got <- json_read_ndjson(lines, data_frame = TRUE,
                          col_types = list(at = as.POSIXct(character(), tz = "Europe/Paris")))
  expect_identical(got$at, .POSIXct(c(1719828000, 1719835200), tz = "Europe/Paris"))
})
