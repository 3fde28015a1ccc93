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

test_that("time_digits writes the fraction of a second, rounded, zeros kept", {
  cases <- data.frame(
    secs = c(0, 0.789, 1704112496.789, -0.5, -0.0004, 1.7e9 + 0.123456,
             59.9996, 3599.9996, 86399.9996, -0.0006, 951868799.9999, -62167219200),
    digits = c(3, 3, 3, 1, 3, 6, 3, 3, 3, 3, 2, 3),
    text = c("1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.789Z",
             "2024-01-01T12:34:56.789Z", "1969-12-31T23:59:59.5Z",
             "1970-01-01T00:00:00.000Z", "2023-11-14T22:13:20.123456Z",
             # Rounding up carries into the minute, the hour, the day and
             # the month; before 1970 the fraction still counts forward.
             "1970-01-01T00:01:00.000Z", "1970-01-01T01:00:00.000Z",
             "1970-01-02T00:00:00.000Z", "1969-12-31T23:59:59.999Z",
             "2000-03-01T00:00:00.00Z", "0000-01-01T00:00:00.000Z")
  )
  for (i in seq_len(nrow(cases))) {
    x <- .POSIXct(cases$secs[[i]], tz = "America/New_York")
    expect_identical(json_write(x, time_digits = cases$digits[[i]], auto_unbox = TRUE),
                     json_text(sprintf('"%s"', cases$text[[i]])), info = cases$secs[[i]])
  }
  # Every digit count on one value; 0 drops the fraction, as by default.
  x <- .POSIXct(c(1.7e9 + 0.987654, 86399.5, NA), tz = "UTC")
  expect_identical(
    vapply(0:6, function(d) as.character(json_write(x, time_digits = d)), ""),
    sprintf('["2023-11-14T22:13:2%s","1970-01-01T23:59:59%s",null]',
            c("0Z", "1.0Z", "0.99Z", "0.988Z", "0.9877Z", "0.98765Z", "0.987654Z"),
            c("Z", ".5Z", ".50Z", ".500Z", ".5000Z", ".50000Z", ".500000Z"))
  )
  expect_identical(json_write(x), json_write(x, time_digits = 0))
  # Times stored as integers have no fraction; Dates are untouched.
  expect_identical(json_write(.POSIXct(c(1L, NA)), time_digits = 2),
                   json_text('["1970-01-01T00:00:01.00Z",null]'))
  expect_identical(json_write(.Date(0.5), time_digits = 3), json_write(.Date(0)))
})

test_that("time_digits applies to data-frame columns and NDJSON records alike", {
  df <- data.frame(t = .POSIXct(c(0.25, -0.25), tz = "UTC"))
  lines <- c('{"t":"1970-01-01T00:00:00.25Z"}', '{"t":"1969-12-31T23:59:59.75Z"}')
  expect_identical(json_write(df, time_digits = 2), json_text(sprintf("[%s]", paste(lines, collapse = ","))))
  expect_identical(json_write_ndjson(df, time_digits = 2), paste0(lines, "\n", collapse = ""))
  expect_identical(json_write_ndjson(list(list(t = df$t[1])), auto_unbox = TRUE, time_digits = 2),
                   paste0(lines[1], "\n"))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  json_write_ndjson_file(df, path, chunk_rows = 1, time_digits = 2)
  expect_identical(readLines(path), lines)
})

test_that("a time that rounds past 9999-12-31 is refused", {
  msg <- "a POSIXct of 2932897 days from 1970-01-01 is outside the 0000-01-01 to 9999-12-31 range ISO 8601 can write"
  expect_identical(json_write(.POSIXct(253402300799.9), time_digits = 1, auto_unbox = TRUE),
                   json_text('"9999-12-31T23:59:59.9Z"'))
  expect_error(json_write(.POSIXct(253402300799.9996), time_digits = 3),
               class = "tovrel_write_error", regexp = msg, fixed = TRUE)
  expect_error(json_write(.POSIXct(1e300), time_digits = 3), class = "tovrel_write_error",
               regexp = "a POSIXct of .* days from 1970-01-01 is outside")
})

test_that("time_zone writes local time with its offset, right across daylight-saving changes", {
  # An hour before and after each change of 2024, and the changes themselves.
  changes <- list(
    "Europe/Berlin" = c("2024-03-31 01:00:00", "2024-10-27 01:00:00"),
    "America/New_York" = c("2024-03-10 07:00:00", "2024-11-03 06:00:00")
  )
  for (zone in names(changes)) {
    at <- as.POSIXct(changes[[zone]], tz = "UTC")
    secs <- c(outer(c(-3600, -1, 0, 1, 3600), as.numeric(at), `+`))
    x <- .POSIXct(secs, tz = "UTC")
    local <- format(x, "%Y-%m-%dT%H:%M:%S%z", tz = zone)
    expected <- sub("([+-][0-9]{2})([0-9]{2})$", "\\1:\\2", local)
    expect_identical(json_read(json_write(x, time_zone = zone)), expected, info = zone)
  }
  # A fraction rounded up to the change is in the new offset; one short of it
  # in the old.
  spring <- list("Europe/Berlin" = c(1711846800, "01:59:59.8+01:00", "03:00:00.0+02:00"),
                 "America/New_York" = c(1710054000, "01:59:59.8-05:00", "03:00:00.0-04:00"))
  for (zone in names(spring)) {
    at <- as.numeric(spring[[zone]][[1]])
    got <- json_read(json_write(.POSIXct(at + c(-0.25, -0.04), tz = "UTC"), time_zone = zone, time_digits = 1))
    expect_identical(substring(got, 12), spring[[zone]][2:3], info = zone)
  }
  # Not UTC by accident: UTC itself keeps its Z, data frames and NDJSON agree.
  t <- .POSIXct(1704110400, tz = "UTC")
  expect_identical(json_write(t, time_zone = "UTC"), json_text('["2024-01-01T12:00:00Z"]'))
  expect_identical(json_write(t, time_zone = "Europe/Berlin"), json_text('["2024-01-01T13:00:00+01:00"]'))
  expect_identical(json_write_ndjson(data.frame(t = t), time_zone = "Asia/Kolkata"),
                   '{"t":"2024-01-01T17:30:00+05:30"}\n')
})

test_that("time_zone writes whole-minute offsets that read back to the instant", {
  # Local mean time before standard zones has offsets in seconds (Berlin
  # +00:53:28, Dublin -00:25:21, Kolkata +05:53:28); RFC 3339 has minutes,
  # so the offset is rounded and the local time moves with it. Ordinary
  # dates keep their zone's own time.
  cases <- data.frame(zone = c("Europe/Berlin", "Europe/Berlin", "Europe/Dublin", "Asia/Kolkata",
                               "America/New_York", "Europe/Berlin", "Asia/Kathmandu"),
                      utc = c("1850-06-01 12:00:00", "1850-06-01 23:59:59", "1850-06-01 00:10:00",
                              "1850-06-01 12:00:30", "1850-06-01 12:00:00", "2024-07-01 12:00:00",
                              "2024-07-01 12:00:00"),
                      written = c("1850-06-01T12:53:00+00:53", "1850-06-02T00:52:59+00:53",
                                  "1850-05-31T23:45:00-00:25", "1850-06-01T17:53:30+05:53",
                                  "1850-06-01T07:04:00-04:56", "2024-07-01T14:00:00+02:00",
                                  "2024-07-01T17:45:00+05:45"))
  x <- as.POSIXct(cases$utc, tz = "UTC", format = "%Y-%m-%d %H:%M:%S")
  for (i in seq_len(nrow(cases))) {
    expect_identical(json_read(json_write(x[i], time_zone = cases$zone[i])), cases$written[i],
                     info = cases$utc[i])
  }
  # Whatever is written reads back to the same second as a POSIXct column.
  for (zone in unique(cases$zone)) {
    back <- json_read(json_write(data.frame(t = x), time_zone = zone), col_types = c(t = "POSIXct"))
    expect_identical(as.numeric(back$t), as.numeric(x), info = zone)
  }
})

test_that("time_zone leaves the R session's zone as it was, on success and on error", {
  old <- Sys.getenv("TZ", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("TZ") else Sys.setenv(TZ = old))
  t <- .POSIXct(0, tz = "UTC")
  for (tz in c(NA, "Asia/Tokyo")) {
    if (is.na(tz)) Sys.unsetenv("TZ") else Sys.setenv(TZ = tz)
    before <- format(t, "%H:%M %Z", tz = "")
    expect_identical(json_write(t, time_zone = "America/New_York"), json_text('["1969-12-31T19:00:00-05:00"]'))
    expect_error(json_write(list(t, new.env()), time_zone = "America/New_York"), class = "tovrel_unsupported_type")
    expect_identical(Sys.getenv("TZ", unset = NA), tz)
    expect_identical(format(t, "%H:%M %Z", tz = ""), before)
  }
  # "" is the session's own zone.
  Sys.setenv(TZ = "Asia/Tokyo")
  expect_identical(json_write(t, time_zone = ""), json_text('["1970-01-01T09:00:00+09:00"]'))
})

test_that("time_format = 'epoch' writes milliseconds and days, as jsonlite does", {
  x <- list(t = .POSIXct(c(1704110400.1234, -0.0004, NA), tz = "UTC"), d = .Date(c(19723, NA)))
  expect_identical(json_write(x, time_format = "epoch"),
                   json_text('{"t":[1704110400123,0,null],"d":[19723,null]}'))
  expect_identical(json_write(x, time_format = "epoch", na = "string"),
                   json_text('{"t":[1704110400123,0,"NA"],"d":[19723,"NA"]}'))
  skip_if_not_installed("jsonlite")
  y <- list(t = .POSIXct(c(1704110400, 1e9), tz = "UTC"), d = .Date(c(19723, -1)))
  expect_identical(as.character(json_write(y, time_format = "epoch")),
                   as.character(jsonlite::toJSON(y, POSIXt = "epoch", Date = "epoch")))
})
