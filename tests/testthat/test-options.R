# The options that every reader shares: checked before any work, the same
# for all seven readers, their defaults settable for the session.

readers <- list(
  json_read = function(...) json_read("[1]", ...),
  json_read_each = function(...) json_read_each("[1]", ...),
  json_read_file = function(...) json_read_file(tempfile(), ...),
  json_read_files = function(...) json_read_files(bind = FALSE, tempfile(), ...),
  json_read_ndjson = function(...) json_read_ndjson("1", ..., data_frame = FALSE),
  json_read_ndjson_file = function(...) json_read_ndjson_file(tempfile(), ..., data_frame = FALSE),
  json_stream_ndjson = function(...) json_stream_ndjson(tempfile(), identity, ...)
)

# Each reader reading one document (one line of NDJSON) from `path`, its
# value as a list of what every reader gives for that document.
reading <- function(path) {
  text <- readLines(path)
  list(
    json_read = function(...) list(json_read(text, ...)),
    json_read_each = function(...) json_read_each(text, ...),
    json_read_file = function(...) list(json_read_file(path, ...)),
    json_read_files = function(...) unname(json_read_files(bind = FALSE, path, ...)),
    json_read_ndjson = function(...) json_read_ndjson(text, ..., data_frame = FALSE),
    json_read_ndjson_file = function(...) json_read_ndjson_file(path, ..., progress = FALSE, data_frame = FALSE),
    json_stream_ndjson = function(...) {
      seen <- list()
      json_stream_ndjson(path, function(x) seen <<- c(seen, x), data_frame = FALSE,
                         progress = FALSE, ...)
      seen
    }
  )
}

# Runs `code` with the R options `opts` set, and restores them after.
with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}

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
    list(args = list(max_cells = -1), msg = "^`max_cells` must be NULL or a single non-negative number"),
    list(args = list(max_cells = "1"), msg = "^`max_cells` must be NULL or"),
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

test_that("the native routines refuse an option name they do not know", {
  routines <- list(
    read = function(o) .Call(tovrel:::tovrel_read, "[1]", o),
    ndjson = function(o) .Call(tovrel:::tovrel_read_ndjson, "{}", o),
    each = function(o) .Call(tovrel:::tovrel_read_each, "{}", o),
    write = function(o) .Call(tovrel:::tovrel_write_json, 1, o),
    format = function(o) .Call(tovrel:::tovrel_format, "[1]", o)
  )
  for (name in names(routines)) {
    expect_error(routines[[name]](list(data_frme = TRUE)), class = "tovrel_arg_error",
                 regexp = "^unknown option `data_frme`$", info = name)
    # the names that are options are taken
    expect_no_error(routines[[name]](list(simplify = 1L, pretty = FALSE, frames = NULL)))
  }
  expect_snapshot(error = TRUE, cnd_class = TRUE,
                  .Call(tovrel:::tovrel_read, "[1]", list(data_frme = TRUE)))
})

test_that("`on_error` is checked by the readers that take it", {
  takers <- readers[setdiff(names(readers), c("json_read", "json_read_file"))]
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
  expect_identical(do.call(json_read_ndjson, c(list(readLines(path), data_frame = FALSE), opts))[[1]],
                   expected)
  expect_identical(do.call(json_read_ndjson_file, c(list(path, data_frame = FALSE), opts))[[1]], expected)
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

test_that("the readers share their options, defaults and order", {
  formals_of <- list(json_read, json_read_each, json_read_file, json_read_files,
                     json_read_ndjson, json_read_ndjson_file, json_stream_ndjson,
                     json_stream_array)
  shared <- as.list(formals(json_read))[-1]
  expect_identical(shared, list(simplify = "mixed", max_cells = NULL, bigint = "double",
                                matrix = TRUE, nested = "data.frame", query = NULL,
                                allow = quote(character()), col_types = NULL, threads = NULL))
  for (f in formals_of) {
    args <- as.list(formals(f))
    # after the input (and the handler, the pointer, the binding's arguments)
    first <- match("simplify", names(args))
    # the readers of many records take on_error after allow
    many <- !identical(f, json_read_file) && !identical(f, json_read)
    block <- if (many) append(shared, list(on_error = "stop"), after = 7L) else shared
    expect_identical(args[seq_along(block) + first - 1L], block, info = names(args)[[1]])
  }
  # so positional calls mean the same everywhere
  expect_identical(json_read_ndjson("[[1, 2], [3, 4]]", "strict", NULL, "double", FALSE, data_frame = FALSE),
                   list(json_read("[[1, 2], [3, 4]]", "strict", NULL, "double", FALSE)))
})

test_that("options(tovrel.<name>) sets a reader option's default; an argument wins", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines('[{"id": 9007199254740993, "p": {"x": [[1, 2], [3, 4]]}, "m": [1, "a"]}]', path)
  cases <- list(
    list(set = list(tovrel.matrix = FALSE), args = list(matrix = FALSE), back = list(matrix = TRUE)),
    list(set = list(tovrel.nested = "flatten", tovrel.simplify = "strict"),
         args = list(nested = "flatten", simplify = "strict"),
         back = list(nested = "data.frame", simplify = "mixed")),
    list(set = list(tovrel.nested = "list"), args = list(nested = "list"),
         back = list(nested = "data.frame")),
    list(set = list(tovrel.bigint = "string"), args = list(bigint = "string"),
         back = list(bigint = "double")),
    list(set = list(tovrel.max_cells = 0), args = list(max_cells = 0), back = list(max_cells = NULL))
  )
  for (name in names(reading(path))) {
    read <- reading(path)[[name]]
    plain <- suppressWarnings(read())
    for (case in cases) {
      info <- paste(name, deparse(case$set))
      expected <- suppressWarnings(do.call(read, case$args))
      expect_false(identical(expected, plain), info = info)
      with_options(case$set, {
        expect_identical(suppressWarnings(read()), expected, info = info)
        expect_identical(suppressWarnings(do.call(read, case$back)), plain, info = info)
      })
      expect_identical(suppressWarnings(read()), plain, info = info)
    }
  }
})

test_that("a bigint set for the session counts as chosen: no rounding warning", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines("[9007199254740993]", path)
  for (name in names(reading(path))) {
    read <- reading(path)[[name]]
    expect_warning(read(), class = "tovrel_precision_warning", info = name)
    with_options(list(tovrel.bigint = "double"), expect_no_warning(read(), message = name))
    # any other session option leaves the warning on
    with_options(list(tovrel.matrix = FALSE),
                 expect_warning(read(), class = "tovrel_precision_warning", info = name))
  }
})

test_that("an invalid session option is an argument error naming the option", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines("[1]", path)
  cases <- list(
    list(set = list(tovrel.matrix = NA), msg = "^the option `tovrel.matrix`: `matrix` must be TRUE or FALSE$"),
    list(set = list(tovrel.simplify = "loose"),
         msg = '^the option `tovrel.simplify`: `simplify` must be one of "strict", "none" or "mixed", not "loose"$'),
    list(set = list(tovrel.max_cells = -1), msg = "^the option `tovrel.max_cells`: `max_cells` must be NULL or"),
    list(set = list(tovrel.nested = "df", tovrel.bigint = "string"),
         msg = "^the option `tovrel.nested`: `nested` must be one of"),
    list(set = list(tovrel.allow = "yaml"), msg = "^the option `tovrel.allow`: `allow` must be a character vector"),
    list(set = list(tovrel.on_error = "ignore"), msg = "^the option `tovrel.on_error`: `on_error` must be one of"),
    # Values of any type, for every option the package reads.
    list(set = list(tovrel.max_cells = quote(x)), msg = "^the option `tovrel.max_cells`: `max_cells` must be NULL or"),
    list(set = list(tovrel.threads = function() 2), msg = "^the option `tovrel.threads`: `threads` must be NULL or"),
    list(set = list(tovrel.bigint = new.env()), msg = "^the option `tovrel.bigint`: `bigint` must be one of"),
    list(set = list(tovrel.allow = quote(f(x))), msg = "^the option `tovrel.allow`: `allow` must be"),
    list(set = list(tovrel.progress_delay = "soon"),
         msg = "^the option `tovrel.progress_delay` must be a number of seconds of at least 0$"),
    list(set = list(tovrel.progress_delay = NA_real_), msg = "^the option `tovrel.progress_delay` must be"),
    list(set = list(tovrel.workers_bytes = new.env()),
         msg = "^the option `tovrel.workers_bytes` must be a number of bytes of at least 0$"),
    list(set = list(tovrel.general_path = "yes"), msg = "^the option `tovrel.general_path` must be TRUE or FALSE$"),
    list(set = list(tovrel.df_class = quote(x)),
         msg = '^the option `tovrel.df_class` must be "data.frame", "tibble" or "data.table"$'),
    list(set = list(tovrel.data_frame = sum), msg = "^the option `tovrel.data_frame` must be")
  )
  for (name in names(reading(path))) {
    read <- reading(path)[[name]]
    for (case in cases) {
      with_options(case$set, {
        expect_error(read(), class = "tovrel_arg_error", regexp = case$msg,
                     info = paste(name, deparse(case$set)))
      })
    }
    expect_identical(read(), list(1L), info = name)
  }
})

test_that("an unknown tovrel option warns once per session, naming the nearest known one", {
  old <- tovrel:::session_cache$warned
  on.exit(assign("warned", old, envir = tovrel:::session_cache))
  assign("warned", NULL, envir = tovrel:::session_cache)
  with_options(list(tovrel.simplfy = "strict", tovrel.maxcells = 1), {
    expect_snapshot(json_read("[1]"))
    # Once per session: no warning again, from any reader.
    for (name in names(readers)) {
      expect_no_warning(tryCatch(readers[[name]](), tovrel_arg_error = identity), message = name)
    }
    # The misspelt option is ignored.
    expect_identical(json_read('[1, "a"]'), c("1", "a"))
  })
  # The plain read of a path, whose options are kept between calls, sees
  # an option set after them.
  path <- tempfile()
  on.exit(unlink(path), add = TRUE)
  writeLines("[1]", path)
  expect_identical(json_read_file(path), 1L)
  with_options(list(tovrel.zzzzzzzzz = 1), {
    expect_snapshot(json_read_file(path))
  })
})

test_that("allow and on_error take their defaults from the session too", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines("[1, 2,]", path)
  for (name in names(reading(path))) {
    read <- reading(path)[[name]]
    expect_error(read(), class = "tovrel_parse_error", info = name)
    with_options(list(tovrel.allow = "trailing_commas"), {
      expect_identical(read(), list(1:2), info = name)
      expect_error(read(allow = character()), class = "tovrel_parse_error", info = name)
    })
  }
  # on_error, only for the readers of many records; json_read_file(path)
  # still stops
  with_options(list(tovrel.on_error = "skip"), {
    expect_warning(out <- json_read_ndjson("1\n[\n2", data_frame = FALSE), class = "tovrel_skip_warning")
    expect_identical(attr(out, "skipped")$line, 2)
    expect_error(json_read_ndjson("1\n[\n2", on_error = "stop", data_frame = FALSE), class = "tovrel_parse_error")
    expect_warning(json_read_files(bind = FALSE, path), class = "tovrel_skip_warning")
    expect_error(json_read_file(path), class = "tovrel_parse_error")
    expect_error(json_read_file(path, matrix = FALSE), class = "tovrel_parse_error")
    expect_error(json_read("[1,]"), class = "tovrel_parse_error")
  })
})

test_that("json_read_file(path) and json_read(x) follow the session options as they change", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines("[[1, 2], [3, 4]]", path)
  as_matrix <- matrix(c(1L, 3L, 2L, 4L), 2)
  as_list <- list(1:2, 3:4)
  steps <- list(
    list(set = list(tovrel.matrix = FALSE), expected = as_list),
    list(set = list(tovrel.matrix = TRUE), expected = as_matrix),
    # the same value again, as a new object
    list(set = list(tovrel.matrix = !TRUE), expected = as_list),
    list(set = list(tovrel.matrix = !TRUE), expected = as_list),
    list(set = list(tovrel.simplify = "none"), expected = list(list(1L, 2L), list(3L, 4L))),
    list(set = list(tovrel.simplify = NULL), expected = as_list),
    list(set = list(tovrel.matrix = NULL), expected = as_matrix)
  )
  old <- options(tovrel.matrix = NULL, tovrel.simplify = NULL)
  on.exit(options(old), add = TRUE)
  for (i in seq_along(steps)) {
    options(steps[[i]]$set)
    # twice: once after the change, once from the options made for it
    expect_identical(json_read_file(path), steps[[i]]$expected, info = i)
    expect_identical(json_read_file(path), steps[[i]]$expected, info = i)
    expect_identical(json_read("[[1, 2], [3, 4]]"), steps[[i]]$expected, info = i)
    expect_identical(json_read("[[1, 2], [3, 4]]"), steps[[i]]$expected, info = i)
    # another reader in between leaves both right
    json_read_each("1")
    expect_identical(json_read_file(path), steps[[i]]$expected, info = i)
    expect_identical(json_read("[[1, 2], [3, 4]]"), steps[[i]]$expected, info = i)
  }
})

test_that("max_cells = NULL is the budget that grows with the input; a number is used as given", {
  records <- '[{"a": 1, "b": 2}, {"c": 3}]'  # 2 rows x 3 columns
  padded <- paste0(records, strrep(" ", 100))
  expect_identical(json_read(padded, max_cells = NULL), json_read(padded))
  expect_s3_class(json_read(padded), "data.frame")
  expect_error(json_read(padded, max_cells = 5), class = "tovrel_limit_error",
               regexp = "the document's 5 cell limit; raise `max_cells` to allow more$")
  with_options(list(tovrel.max_cells = 5), {
    expect_error(json_read(padded), class = "tovrel_limit_error", regexp = "5 cell limit")
    # NULL given in the call is the package's default again
    expect_s3_class(json_read(padded, max_cells = NULL), "data.frame")
  })
})
