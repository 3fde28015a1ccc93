# The options that every reader shares: checked before any work, the same
# for all six readers.

readers <- list(
  json_read = function(...) json_read("[1]", ...),
  json_read_each = function(...) json_read_each("[1]", ...),
  json_read_file = function(...) json_read_file(tempfile(), ...),
  json_read_ndjson = function(...) json_read_ndjson("1", ...),
  json_read_ndjson_file = function(...) json_read_ndjson_file(tempfile(), ...),
  json_stream_ndjson = function(...) json_stream_ndjson(tempfile(), identity, ...)
)

test_that("a wrong option is an argument error before any work", {
  bad <- list(
    list(args = list(bigint = "big"), msg = '^`bigint` must be one of "double", "string" or "integer64"$'),
    list(args = list(bigint = 1), msg = "^`bigint` must be one of"),
    list(args = list(bigint = c("string", "double")), msg = "^`bigint` must be one of"),
    list(args = list(bigint = NA_character_), msg = "^`bigint` must be one of"),
    list(args = list(matrix = NA), msg = "^`matrix` must be TRUE or FALSE$"),
    list(args = list(matrix = "yes"), msg = "^`matrix` must be TRUE or FALSE$"),
    list(args = list(matrix = c(TRUE, TRUE)), msg = "^`matrix` must be TRUE or FALSE$"),
    list(args = list(nested = "df"), msg = '^`nested` must be one of "list", "data.frame" or "flatten"$'),
    list(args = list(nested = TRUE), msg = "^`nested` must be one of"),
    list(args = list(allow = "yaml"),
         msg = '^`allow` must be a character vector naming some of "comments", "trailing_commas", "nan_inf", "single_quotes", "unquoted_keys", "bom", "json5", "invalid_unicode"; "yaml" is not one$'),
    list(args = list(allow = c("comments", NA)), msg = "^`allow` must be a character vector naming some of .*; NA is not one$"),
    list(args = list(allow = TRUE), msg = "^`allow` must be a character vector naming some of .*invalid_unicode\"$")
  )
  for (name in names(readers)) {
    for (case in bad) {
      # the input files do not exist: only the argument check can answer
      expect_error(do.call(readers[[name]], case$args), class = "tovrel_arg_error",
                   regexp = case$msg, info = paste(name, deparse(case$args)))
    }
  }
})

test_that("`on_error` is checked by the readers that take it", {
  takers <- list(
    json_read_each = function(...) json_read_each("[1]", ...),
    json_read_files = function(...) json_read_files(tempfile(), ...),
    json_read_ndjson = function(...) json_read_ndjson("1", ...),
    json_read_ndjson_file = function(...) json_read_ndjson_file(tempfile(), ...),
    json_stream_ndjson = function(...) json_stream_ndjson(tempfile(), identity, ...)
  )
  for (name in names(takers)) {
    for (bad in list("ignore", NA_character_, c("skip", "stop"), 1)) {
      expect_error(takers[[name]](on_error = bad), class = "tovrel_arg_error",
                   regexp = '^`on_error` must be one of "stop" or "skip"$', info = name)
    }
  }
})

test_that("every reader takes every option", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines('[{"id": 9007199254740993, "p": {"x": [[1, 2], [3, 4]],}}] // c', path)
  opts <- list(bigint = "string", matrix = TRUE, nested = "flatten",
               allow = c("comments", "trailing_commas"))
  expected <- structure(
    list(id = "9007199254740993", p.x = list(matrix(c(1L, 3L, 2L, 4L), 2))),
    row.names = c(NA, -1L), class = "data.frame"
  )
  expect_identical(do.call(json_read_file, c(list(path), opts)), expected)
  expect_identical(do.call(json_read, c(list(readLines(path)), opts)), expected)
  expect_identical(do.call(json_read_each, c(list(readLines(path)), opts))[[1]], expected)
  expect_identical(do.call(json_read_ndjson, c(list(readLines(path)), opts))[[1]], expected)
  expect_identical(do.call(json_read_ndjson_file, c(list(path), opts))[[1]], expected)
  seen <- NULL
  do.call(json_stream_ndjson, c(list(path, function(x) seen <<- x, data_frame = FALSE), opts))
  expect_identical(seen[[1]], expected)
})

test_that("integer64 without bit64 installed is an argument error", {
  lib <- dirname(find.package("tovrel"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "if (requireNamespace('bit64', quietly = TRUE)) cat('HAS_BIT64') else",
    "tryCatch(tovrel::json_read('1', bigint = 'integer64'),",
    "  tovrel_arg_error = function(e) cat('ARG_ERROR:', conditionMessage(e)))"
  ), script)
  none <- tempfile("empty-lib")
  dir.create(none)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE,
                 env = c(sprintf("R_LIBS=%s", lib), sprintf("R_LIBS_SITE=%s", none),
                         sprintf("R_LIBS_USER=%s", none)))
  out <- paste(out, collapse = "\n")
  if (grepl("HAS_BIT64", out)) skip("bit64 is installed in R's own library")
  expect_match(out, 'ARG_ERROR: `bigint = "integer64"` needs the bit64 package', fixed = TRUE)
})

test_that("valid options are coded as the R checks code them, and others still refused", {
  read_options <- tovrel:::read_options
  checked <- function(...) tovrel:::check_read_options(..., call = NULL)
  simplify <- list(c("strict", "none", "mixed"), "strict", "none", "mixed")
  bigint <- list(c("double", "string", "integer64"), "double", "string")
  nested <- list(c("list", "data.frame", "flatten"), "list", "data.frame", "flatten")
  cells <- list(5e7, 0, 3L, Inf, 2^60)
  for (s in simplify) for (b in bigint) for (n in nested) for (m in cells) for (flag in c(TRUE, FALSE)) {
    args <- list(s, m, b, flag, n, !flag)
    expect_identical(do.call(read_options, args), do.call(checked, args),
                     info = deparse(args))
  }
  # Values the one native step leaves to the R checks: refused as before,
  # or (a named choice, a classed flag) taken as before.
  expect_identical(read_options("none", 1, "string", structure(TRUE, class = "x"), "list"),
                   checked("none", 1, "string", structure(TRUE, class = "x"), "list", FALSE))
  expect_identical(read_options(c(a = "mixed"), 1, "string", TRUE, "list")$simplify, 2L)
  bad <- list(
    list(c(a = "strict", b = "none", c = "mixed"), 1, "double", FALSE, "list"),
    list("strict", -1, "double", FALSE, "list"),
    list("strict", NA_real_, "double", FALSE, "list"),
    list("strict", factor("a"), "double", FALSE, "list"),
    list("strict", 1, c("string", "double", "integer64"), FALSE, "list"),
    list("strict", 1, "double", NA, "list"),
    list("strict", 1, "double", FALSE, c("list", "flatten", "data.frame")),
    list("Strict", 1, "double", FALSE, "list")
  )
  for (args in bad) {
    expect_error(do.call(read_options, args), class = "tovrel_arg_error", info = deparse(args))
  }
})
