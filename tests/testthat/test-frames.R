# The class of the data frames the readers return (option tovrel.df_class,
# formerly tovrel.data_frame).

frames_doc <- '[{"a":1,"g":{"lat":1,"lon":2},"items":[{"k":1}]},{"a":2,"g":{"lat":3,"lon":4},"items":[{"k":2},{"k":3}]}]'
frames_lines <- c('{"a":1,"g":{"lat":1,"lon":2},"items":[{"k":1}]}',
                  '{"a":2,"g":{"lat":3,"lon":4},"items":[{"k":2},{"k":3}]}')

# Every reader, each giving a value that holds data frames (with a
# data-frame column and data frames in list cells).
frames_readers <- function(dir) {
  doc <- file.path(dir, "doc.json")
  writeLines(frames_doc, doc)
  lines <- file.path(dir, "lines.ndjson")
  writeLines(frames_lines, lines)
  list(
    json_read = function() json_read(frames_doc),
    json_read_nested = function() json_read(sprintf('{"x":[%s]}', frames_doc)),
    json_read_file = function() json_read_file(doc),
    json_read_file_query = function() json_read_file(doc, query = ""),
    json_read_files = function() json_read_files(bind = FALSE, c(doc, doc)),
    json_read_each = function() json_read_each(frames_lines, data_frame = TRUE),
    json_read_each_list = function() json_read_each(c(frames_doc, "1")),
    json_read_ndjson = function() json_read_ndjson(paste(frames_lines, collapse = "\n"), data_frame = TRUE),
    json_read_ndjson_file = function() json_read_ndjson_file(lines, data_frame = TRUE),
    json_read_ndjson_lists = function() json_read_ndjson_file(lines, query = "/items", data_frame = FALSE),
    json_stream_ndjson = function() {
      chunks <- list()
      json_stream_ndjson(lines, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_lines = 1)
      chunks
    }
  )
}

# Every reader's value read with the R options `plain` (list(want)), and
# with `tovrel.df_class = kind` (list(got)).
frames_read_all <- function(kind, plain = list()) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  lapply(frames_readers(dir), function(read) {
    old <- options(plain)
    want <- read()
    options(old)
    list(want = want, got = with_frames(kind, read()))
  })
}

# x with every data frame in it plain again, and the classes of those that
# were not, in the order met.
frames_plain <- function(x) {
  classes <- list()
  walk <- function(v) {
    if (!is.list(v) || (is.object(v) && !inherits(v, "data.frame"))) return(v)
    if (inherits(v, "data.frame")) {
      classes[[length(classes) + 1L]] <<- class(v)
      attr(v, ".internal.selfref") <- NULL
      v <- structure(lapply(unclass(v), walk), row.names = .set_row_names(nrow(v)),
                     class = "data.frame", skipped = attr(v, "skipped"))
      return(v)
    }
    v[] <- lapply(v, walk)
    v
  }
  list(value = walk(x), classes = classes)
}

# data.table's `:=` works in code that knows data.table: the global
# environment's, not a package's (the tests run in the package's).
dt_eval <- function(expr, ...) eval(substitute(expr), list(...), globalenv())

with_frames <- function(kind, code) {
  old <- options(tovrel.df_class = kind)
  on.exit(options(old))
  code
}

test_that("tibbles: every data frame a reader returns, nested ones too, is one", {
  skip_if_not_installed("tibble")
  reads <- frames_read_all("tibble")
  for (name in names(reads)) {
    plain <- frames_plain(reads[[name]]$got)
    expect_identical(plain$value, reads[[name]]$want, info = name)
    expect_true(length(plain$classes) > 0, info = name)
    for (klass in plain$classes) expect_identical(klass, c("tbl_df", "tbl", "data.frame"), info = name)
  }
  df <- with_frames("tibble", json_read(frames_doc))
  expect_s3_class(df$g, "tbl_df")
  expect_s3_class(df$items[[2]], "tbl_df")
})

test_that("data.tables: ready for := at once, data-frame columns flattened", {
  skip_if_not_installed("data.table")
  reads <- frames_read_all("data.table", list(tovrel.nested = "flatten"))
  for (name in names(reads)) {
    plain <- frames_plain(reads[[name]]$got)
    expect_identical(plain$value, reads[[name]]$want, info = name)
    for (klass in plain$classes[1]) {
      expect_identical(klass, c("data.table", "data.frame"), info = name)
    }
  }
  dt <- with_frames("data.table", json_read_ndjson(paste(frames_lines, collapse = "\n"), data_frame = TRUE))
  expect_identical(names(dt), c("a", "items", "g.lat", "g.lon"))
  expect_gt(data.table::truelength(dt), ncol(dt))
  # Data frames in list cells stay data frames: setDT() one when needed.
  expect_identical(class(dt$items[[1]]), "data.frame")
  expect_silent(dt_eval(dt[, b := a * 2], dt = dt))
  expect_identical(dt$b, c(2, 4))
  # nested = "list" keeps its list column; each table of a list is ready.
  tables <- with_frames("data.table", json_read(sprintf("[%s, %s]", frames_doc, frames_doc),
                                                nested = "list"))
  expect_type(tables[[2]]$g, "list")
  expect_silent(dt_eval(dt[, c := 1L], dt = tables[[2]]))
  expect_identical(tables[[2]]$c, c(1L, 1L))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(frames_lines, path)
  chunks <- list()
  with_frames("data.table", json_stream_ndjson(path, function(df) {
    dt_eval(df[, n := .N], df = df)
    chunks[[length(chunks) + 1L]] <<- df
  }, chunk_lines = 1))
  expect_identical(vapply(chunks, function(df) df$n, 0L), c(1L, 1L))
})

test_that("an unknown class, or one whose package is missing, is refused", {
  for (kind in list("tbl", c("tibble", "data.table"), NA_character_, 1)) {
    with_frames(kind, {
      expect_error(json_read("[]"), class = "tovrel_arg_error",
                   regexp = 'option `tovrel.df_class` must be "data.frame", "tibble" or "data.table"')
      expect_error(json_read_ndjson("{}", data_frame = TRUE), class = "tovrel_arg_error",
                   regexp = "tovrel.df_class")
    })
  }
  expect_identical(with_frames("data.frame", class(json_read('[{"a":1}]'))), "data.frame")
  # A library without tibble nor data.table.
  res <- run_child(limit = "export R_LIBS_SITE=/nonexistent R_LIBS_USER=/nonexistent", c(
    ".libPaths(dirname(find.package('tovrel')))",
    "for (kind in c('tibble', 'data.table')) {",
    "  if (requireNamespace(kind, quietly = TRUE)) { cat('FOUND:', kind, '\\n'); next }",
    "  options(tovrel.df_class = kind)",
    "  tryCatch(json_read('1'), tovrel_arg_error = function(e) cat('ERROR:', conditionMessage(e), '\\n'))",
    "}"
  ))
  found <- child_lines(res, "FOUND: ")
  skip_if(length(found) == 2L, "tibble and data.table are in the base library")
  expect_match(child_lines(res, "ERROR: "),
               'is "(tibble|data.table)", which needs the (tibble|data.table) package; install it or set the option to "data.frame"')
})

test_that("the option's former name, tovrel.data_frame, still sets the class", {
  skip_if_not_installed("tibble")
  old <- options(tovrel.data_frame = "tibble")
  on.exit(options(old))
  expect_s3_class(json_read('[{"a": 1}]'), "tbl_df")
  expect_s3_class(json_read_ndjson('{"a": 1}'), "tbl_df")
  # The new name wins where both are set.
  options(tovrel.df_class = "data.frame")
  expect_identical(class(json_read('[{"a": 1}]')), "data.frame")
  options(tovrel.df_class = NULL, tovrel.data_frame = "tbl")
  expect_error(json_read("[]"), class = "tovrel_arg_error",
               regexp = '^the option `tovrel.data_frame` must be "data.frame", "tibble" or "data.table"$')
})
