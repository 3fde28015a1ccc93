test_that("Dates are written as calendar dates, fractions floored", {
  cases <- data.frame(
    days = c(0, -1, 0.9, -0.5, 11016, 19723, -719468, -719469, -719528, 2932896),
    text = c("1970-01-01", "1969-12-31", "1970-01-01", "1969-12-31",
             "2000-02-29", "2024-01-01", "0000-03-01", "0000-02-29",
             "0000-01-01", "9999-12-31")
  )
  expect_identical(json_write(.Date(cases$days)),
                   json_write(cases$text))
  expect_identical(json_write(.Date(11016), auto_unbox = TRUE), json_text('"2000-02-29"'))
  expect_identical(json_write(c(day = .Date(0))), json_text('{"day":"1970-01-01"}'))
})

test_that("every day of the writable range agrees with R's calendar", {
  set.seed(42)
  days <- c(-719528, -719528 + sample.int(3652424, 2000), 2932896)
  lt <- as.POSIXlt(.Date(days))
  expected <- sprintf("%04d-%02d-%02d", lt$year + 1900L, lt$mon + 1L, lt$mday)
  expect_identical(json_write(.Date(days)), json_write(expected))
  secs <- days * 86400 + sample.int(86400, length(days), TRUE) - 1
  lt <- as.POSIXlt(.POSIXct(secs, tz = "UTC"))
  expected <- sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", lt$year + 1900L,
                      lt$mon + 1L, lt$mday, lt$hour, lt$min, as.integer(lt$sec))
  expect_identical(json_write(.POSIXct(secs)), json_write(expected))
})

test_that("POSIXct is written in UTC whatever its time zone", {
  cases <- data.frame(
    secs = c(0, -1, -0.5, 0.999, 86399.9, 951782400, 1700000000,
             -62167219200, 253402300799),
    text = c("1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z",
             "1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z",
             "1970-01-01T23:59:59Z", "2000-02-29T00:00:00Z",
             "2023-11-14T22:13:20Z", "0000-01-01T00:00:00Z",
             "9999-12-31T23:59:59Z")
  )
  expected <- json_write(cases$text)
  for (tz in list(NULL, "UTC", "America/New_York", "Asia/Kolkata")) {
    expect_identical(json_write(.POSIXct(cases$secs, tz = tz)), expected)
  }
})

test_that("missing and non-finite times are null, in any storage", {
  for (cls in c("Date", "POSIXct")) {
    x <- structure(c(NA, NaN, Inf, -Inf), class = cls)
    expect_identical(json_write(x), json_text("[null,null,null,null]"))
    expect_identical(json_write(structure(c(0L, NA), class = cls)),
                     json_write(structure(c(0, NA), class = cls)))
  }
  expect_identical(json_write(structure(c(1L, NA), class = "Date")), json_text('["1970-01-02",null]'))
})

test_that("a Date or POSIXct of NAs stored as logical is written as nulls", {
  for (cls in c("Date", "POSIXct")) {
    expect_identical(json_write(structure(NA, class = cls), auto_unbox = TRUE), json_text("null"))
    expect_identical(json_write(structure(c(NA, NA), class = cls)), json_text("[null,null]"))
    expect_identical(json_write(structure(logical(0), class = cls)), json_text("[]"))
  }
})

test_that("Dates and times stored as anything but numbers are refused", {
  cases <- list(
    list(structure("2020-01-01", class = "Date"), "Date", "character"),
    list(structure(c(NA, TRUE), class = "Date"), "Date", "logical"),
    list(structure(list(1), class = "POSIXct"), "POSIXct", "list"),
    list(structure("0", class = c("POSIXct", "POSIXt")), "POSIXct", "character")
  )
  for (case in cases) {
    msg <- sprintf("cannot serialize a %s stored as '%s'; only a numeric %s carries a value",
                   case[[2]], case[[3]], case[[2]])
    expect_error(json_write(case[[1]]), class = "tovrel_unsupported_type",
                 regexp = msg, fixed = TRUE)
  }
})

test_that("times beyond the years 0000 to 9999 are refused with their day count", {
  range_msg <- function(cls, days) {
    sprintf("a %s of %s days from 1970-01-01 is outside the 0000-01-01 to 9999-12-31 range ISO 8601 can write",
            cls, days)
  }
  cases <- list(
    list(.Date(-719529), range_msg("Date", "-719529")),
    list(.Date(c(0, 2932897)), range_msg("Date", "2932897")),
    list(.Date(1e20), range_msg("Date", "1e+20")),
    list(.Date(2932897.5), range_msg("Date", "2932897")),
    list(.POSIXct(253402300800), range_msg("POSIXct", "2932897")),
    list(.POSIXct(-62167219201), range_msg("POSIXct", "-719529"))
  )
  for (case in cases) {
    expect_error(json_write(case[[1]]), class = "tovrel_write_error",
                 regexp = case[[2]], fixed = TRUE)
  }
})
