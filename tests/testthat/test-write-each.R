# json_write_each(): one JSON text per element of a list or row of a data frame.

test_that("each element is the text json_write() gives it, NULL as NA, names kept", {
  x <- list(a = 1:2, b = NULL, c = list(k = "\u00e9", t = .POSIXct(0.5, tz = "UTC")),
            d = data.frame(v = c(1.5, NA)), e = structure("[1, 2]", class = "json"),
            f = factor("u"), g = c(NaN, 1/3), h = list())
  options <- list(
    list(),
    list(auto_unbox = TRUE),
    list(pretty = TRUE, auto_unbox = TRUE),
    list(digits = 2, na = "string", factor = "integer"),
    list(time_format = "epoch", dataframe = "values"),
    list(time_digits = 3, time_zone = "Europe/Paris", dataframe = "columns")
  )
  for (opt in options) {
    got <- do.call(json_write_each, c(list(x), opt))
    want <- vapply(x, function(v) if (is.null(v)) NA_character_ else
      as.character(do.call(json_write, c(list(v), opt))), "")
    expect_identical(got, want, info = deparse(opt))
    expect_identical(Encoding(got[["c"]]), "UTF-8")
  }
  expect_identical(json_write_each(list()), character())
  expect_identical(json_write_each(list(NULL, NULL)), c(NA_character_, NA_character_))
})

test_that("the rows of a data frame are the NDJSON writer's records", {
  df <- data.frame(id = 1:3, tag = c("a", NA, "c"), day = as.Date("2024-01-01") + 0:2,
                   row.names = c("p", "q", "r"))
  df$m <- matrix(1:6, 3)
  df$inner <- data.frame(z = c(TRUE, FALSE, NA))
  for (opt in list(list(), list(dataframe = "values"), list(rownames = FALSE, na = "omit"))) {
    got <- do.call(json_write_each, c(list(df), opt))
    lines <- do.call(json_write_ndjson, c(list(df), opt))
    expect_identical(got, strsplit(lines, "\n", fixed = TRUE)[[1]], info = deparse(opt))
  }
  expect_identical(json_write_each(df[1, c("id", "tag")]), '{"id":1,"tag":"a","_row":"p"}')
  expect_identical(json_write_each(df[0, ]), character())
})

test_that("json_read_each() reads the texts back", {
  x <- list(list(id = 1L, tags = c("a", "b"), score = 0.1), NULL, list(id = 2L, tags = "c"),
            1:3, "text", list(nested = list(deep = c(TRUE, NA))))
  expect_identical(json_read_each(json_write_each(x, auto_unbox = TRUE)), x)
  df <- data.frame(id = 1:3, name = c("x", NA, "z"), score = c(1.5, 2, NA))
  expect_identical(json_read_each(json_write_each(df), data_frame = TRUE), df)
})

test_that("values with no JSON form stop at their element, or are forced to null", {
  expect_snapshot(error = TRUE, {
    json_write_each(1:3)
    json_write_each(list(1, sum))
    json_write_each(data.frame(a = 1), dataframe = "columns")
  })
  expect_error(json_write_each(list(1, sum)), class = "tovrel_unsupported_type")
  expect_warning(got <- json_write_each(list(sum, 1, sum), force = TRUE),
                 class = "tovrel_force_warning")
  expect_identical(got, c("null", "[1]", "null"))
})
