# NDJSON (newline-delimited JSON): one JSON document per line.

#' Read NDJSON
#'
#' NDJSON holds one JSON document per line. Lines end at a line feed; a
#' carriage return before it is dropped, so Windows line ends read the same.
#' Blank lines (nothing but spaces, tabs and carriage returns) are skipped
#' but still counted, so the line numbers in error messages are those an
#' editor shows. A byte order mark is accepted at the start of the input
#' only.
#'
#' With `data_frame = TRUE` (the default, as `jsonlite::stream_in()` and
#' the table readers of other languages read NDJSON) the lines are records:
#' every non-blank line must hold a JSON object, and the objects become the
#' rows of one data frame by the rules for an array of objects in
#' [json_read()] (a column per key, in the order keys are first met, `NA`
#' where a record lacks a key; a string `"_row"` in every record, no two
#' alike, gives the row names). A line that is not an object is an error of
#' class `"tovrel_parse_error"` naming the first such line and saying that
#' `data_frame = FALSE` reads lines of any JSON; a JSON array given as
#' NDJSON (one document, not one per line) gets a hint at [json_read()].
#' Input without records gives a data frame with no rows and no columns.
#'
#' With `data_frame = FALSE` every non-blank line is read as a document of its
#' own, simplified as [json_read()] does, and the result is a list with one
#' element per non-blank line.
#'
#' All lines share one cell budget: the data frames that all lines make
#' together may use at most `max_cells` cells. A call warns at most once of
#' integers rounded to doubles, for all its lines.
#'
#' `query` picks values out of every line by JSON Pointer (RFC 6901): `""`
#' is the whole line, `"/a/0"` the first element of the array under key
#' `a`, and `~1` and `~0` stand for `/` and `~` within a key. Only the
#' values picked are converted. With one pointer each line gives the value
#' it points to (`NULL` where nothing matches); with several, a named list
#' of them. With `data_frame = TRUE` the result is a data frame with a
#' column per pointer, typed as a column of records is (`NA` where a line
#' has no match; the lines need not be objects; objects as `nested` says),
#' named by the names of `query` or else by each pointer's last token: the
#' fast way to pull a few fields out of a large log. When every pointer names
#' a key of the record itself (`"/user"`, not `"/user/id"`) and `col_types`
#' is `NULL`, the lines take the way of whole flat records, which checks the
#' other keys as JSON without converting them.
#'
#' @param x NDJSON as a character string, or its UTF-8 bytes as a raw vector;
#'   a character vector of several strings is taken as its lines (as
#'   `readLines()` gives them).
#' @param data_frame `TRUE` (the default) to read the lines as the records
#'   of one data frame (needs `simplify` other than `"none"` and `max_cells`
#'   above 0), `FALSE` for a list with the value of each line.
#' @param n_max The most records to read: non-blank lines that give a
#'   record (or, with `data_frame = FALSE`, a value); lines left out by
#'   `on_error = "skip"` do not count. `Inf` reads them all. Reading stops
#'   at the `n_max`-th record: no line after it is parsed, and no more of
#'   a file, URL or connection is read than the block that holds it (a
#'   connection in text mode is left just after its line). So
#'   `json_read_ndjson_file(f, n_max = 10)` peeks at a file of any size, a
#'   compressed one too (whose end is then not checked), in milliseconds.
#' @param skip The number of lines to pass over before reading, blank ones
#'   included: only their ends are looked for, so they need not be JSON.
#'   Line numbers in errors and in the attribute `"skipped"` still count
#'   from the start of the input.
#' @param query `NULL` for whole lines, or a character vector of JSON
#'   Pointers to read from each line (a malformed one is an error of class
#'   `"tovrel_arg_error"` before anything is read).
#' @inheritParams reader_options
#' @return A data frame with one row per non-blank line, or with
#'   `data_frame = FALSE` a list with one element per non-blank line.
#'   Errors are conditions of class `"tovrel_error"` and a specific class:
#'   `"tovrel_parse_error"` (invalid JSON, naming the line and the byte
#'   within it, then showing the column and an excerpt of the line as
#'   [json_read()] does), `"tovrel_depth_error"`, `"tovrel_limit_error"` or
#'   `"tovrel_memory_error"` (out of memory while parsing a line or making
#'   the value, R's own vectors included); errors
#'   found while a line is converted (a record with a key twice among them)
#'   start with `"line N: "`, and all of them carry N in the field `line`.
#' @seealso [json_read_ndjson_file()] for files, [json_stream_ndjson()] for
#'   files larger than memory, [json_write_ndjson()] for the reverse;
#'   [reader_options] for the options every reader takes.
#' @export
#' @examples
#' json_read_ndjson('{"a":1}\n{"a":2,"b":"x"}\n')
#' json_read_ndjson('{"a":1}\n{"a":2,"b":"x"}\n[3]\n', data_frame = FALSE)
#' json_read_ndjson('{"id":9007199254740993,"geo":{"lat":1}}\n',
#'                  bigint = "string", nested = "flatten")
#'
#' # A few fields of every line
#' log <- '{"user":{"id":1},"event":"login"}\n{"user":{"id":2},"event":"logout"}'
#' json_read_ndjson(log, query = c(id = "/user/id", "/event"))
#'
#' # Errors name the line
#' try(json_read_ndjson('1\n\n[1,', data_frame = FALSE))
#' try(json_read_ndjson('{"a":1}\n[2]'))
#'
#' # ... or bad lines are left out
#' json_read_ndjson('{"a":1}\n{"a":\n{"a":3}', on_error = "skip")
json_read_ndjson <- function(x, simplify = "mixed", max_cells = NULL, bigint = "double",
                             matrix = TRUE, nested = "data.frame", query = NULL,
                             allow = character(), on_error = "stop", col_types = NULL,
                             threads = NULL,
                             data_frame = TRUE, n_max = Inf, skip = 0) {
  options <- with_col_types(ndjson_options(reader_options(), data_frame, query, n_max, skip),
                            col_types)
  x <- check_ndjson_x(x)
  # R's own failure to allocate is caught once the native frames are gone.
  out <- tryCatch(
    withCallingHandlers(
      with_parse_context(.Call(tovrel_read_ndjson, x, options), x,
                         file_hint = "json_read_ndjson_file()", url_hint = "json_read_ndjson_file()"),
      tovrel_limit_error = function(e) stop(cell_hint(e)),
      tovrel_parse_error = function(e) stop(array_hint(e, x, "json_read()"))
    ),
    error = function(e) memory_failed(e, NULL, "x", "cannot read the NDJSON text")
  )
  out <- report_skipped(out, attr(out, "skipped", exact = TRUE))
  if (!is.null(options[["col_types"]])) warn_unmatched_types(options, value_keys(out))
  output_frames(out, options)
}

#' Read an NDJSON file
#'
#' Reads all of a file or connection and parses it as [json_read_ndjson()]
#' does. Files compressed with gzip, bzip2 or xz are decompressed on the fly
#' and checked to their end: a truncated or corrupt one is a
#' `"tovrel_read_error"` naming the file. The input is read in blocks whose lines are parsed as they come, so the
#' file's text is never held whole. For files larger than memory use
#' [json_stream_ndjson()].
#'
#' @param file A path to a local file (opened once, so a FIFO works), a URL
#'   (`http://`, `https://` or `ftp://`), or a connection (opened and closed
#'   here when it is not open yet; one in text mode gives its lines,
#'   converted from its declared encoding); see [json_read_file()].
#' @param progress `TRUE` to show the lines and bytes read so far and their
#'   rates on one line of the console (stderr), redrawn in place, once a
#'   read lasts longer than half a second (the option
#'   `tovrel.progress_delay`, in seconds).
#' @inheritParams json_read_ndjson
#' @inheritParams reader_options
#' @return As [json_read_ndjson()].
#' @export
#' @examples
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' str(json_read_ndjson_file(events))
json_read_ndjson_file <- function(file, simplify = "mixed", max_cells = NULL,
                                  bigint = "double", matrix = TRUE, nested = "data.frame",
                                  query = NULL, allow = character(), on_error = "stop",
                                  col_types = NULL, threads = NULL, data_frame = TRUE,
                                  n_max = Inf, skip = 0,
                                  progress = interactive()) {
  options <- with_col_types(ndjson_options(reader_options(), data_frame, query, n_max, skip),
                            col_types)
  check_flag(progress)
  value <- NULL
  # Threads are woken twice a block: larger blocks wake them less often
  # (1e6 records, 2 threads: 117 ms in 1 MB blocks, 108 ms in 4 MB), where
  # one thread reads a little faster in blocks that stay in the cache.
  block_size <- if (options$threads > 1L) 4194304L else 1048576L
  lines <- withCallingHandlers(ndjson_blocks(file, options, Inf, function(v) value <<- v, progress,
                                             block_size = block_size),
                               tovrel_limit_error = function(e) stop(cell_hint(e)),
                               tovrel_error = function(e) {
                                 stop(array_hint(text_hint(e, file, "json_read_ndjson()"), file,
                                                 "json_read_file()"))
                               })
  out <- report_skipped(value, attr(lines, "skipped", exact = TRUE))
  if (!is.null(options[["col_types"]])) warn_unmatched_types(options, value_keys(out))
  output_frames(out, options)
}

#' Write NDJSON
#'
#' Writes one compact JSON document per record, each followed by a line
#' feed (the last one too). The records are the elements of a list or the
#' rows of a data frame; a row becomes an object with a key per column.
#' List elements are written as [json_write()] writes values, so they need
#' not be objects.
#'
#' @param x A list whose elements are the records, or a data frame whose rows
#'   are the records.
#' @param auto_unbox `TRUE` to write length-one vectors as scalars rather
#'   than arrays (data-frame cells are always scalars, except in list,
#'   matrix and data-frame columns).
#' @inheritParams json_write
#' @return `json_write_ndjson()`: a character string marked UTF-8 (empty when
#'   there are no records); `json_write_ndjson_raw()`: the same bytes as a
#'   raw vector, which may exceed the 2 GB limit of an R string. An error
#'   met while a record is built starts with `"record N: "`.
#' @seealso [json_write_ndjson_file()] to write a file in bounded memory.
#' @export
#' @examples
#' json_write_ndjson(data.frame(a = 1:2, b = c("x", NA)))
#' json_write_ndjson(list(list(a = 1), list(a = 2)), auto_unbox = TRUE)
#' json_write_ndjson_raw(list(1, "a"))
#' json_write_ndjson(data.frame(t = .POSIXct(0.25, tz = "UTC")), time_digits = 2)
json_write_ndjson <- function(x, auto_unbox = FALSE, time_digits = 0L,
                              dataframe = c("rows", "values"), na = c("null", "string", "omit"),
                              digits = NA, factor = c("string", "integer"), rownames = NA,
                              time_format = c("iso8601", "epoch"), time_zone = "UTC",
                              force = FALSE) {
  opts <- write_options(FALSE, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force, ndjson = TRUE)
  .Call(tovrel_write_ndjson, x, opts)
}

#' @rdname json_write_ndjson
#' @export
json_write_ndjson_raw <- function(x, auto_unbox = FALSE, time_digits = 0L,
                              dataframe = c("rows", "values"), na = c("null", "string", "omit"),
                              digits = NA, factor = c("string", "integer"), rownames = NA,
                              time_format = c("iso8601", "epoch"), time_zone = "UTC",
                              force = FALSE) {
  opts <- write_options(FALSE, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force,
                        raw = TRUE, ndjson = TRUE)
  .Call(tovrel_write_ndjson, x, opts)
}

#' Write an NDJSON file
#'
#' Writes the records of `x` as [json_write_ndjson()] does, a part at a
#' time, so the memory used beyond `x` itself is bounded by one part's text:
#' a file not compressed, without `progress`, is written straight from the
#' native text a few megabytes at a time; a connection, a compressed file or
#' a write that shows its progress, `chunk_rows` records at a time. A path is written as [json_write_file()] writes it: through
#' a temporary file that replaces `file` only when all records are written
#' and checked, so on an error (a full disk included) no partial file is
#' left behind; compressed by a name ending in `.gz`, `.bz2` or `.xz`.
#'
#' @inheritParams json_write_ndjson
#' @param file A path, or a connection (written at its current position;
#'   opened in binary mode and closed here when it is not open yet). See
#'   [json_write_file()].
#' @param chunk_rows The number of records serialised at a time where the
#'   text passes through R (see above).
#' @param progress `TRUE` to show the lines and bytes written so far and
#'   their rates, as [json_read_ndjson_file()] shows them.
#' @return `file`, invisibly. Errors name the record by its number in the
#'   whole of `x`; a file that cannot be written is a `"tovrel_write_error"`
#'   naming it.
#' @export
#' @examples
#' path <- tempfile(fileext = ".ndjson")
#' json_write_ndjson_file(data.frame(a = 1:3, b = c("x", "y", "z")), path)
#' readLines(path)
#' unlink(path)
json_write_ndjson_file <- function(x, file, auto_unbox = FALSE, chunk_rows = 10000L,
                                   progress = interactive(), time_digits = 0L,
                              dataframe = c("rows", "values"), na = c("null", "string", "omit"),
                              digits = NA, factor = c("string", "integer"), rownames = NA,
                              time_format = c("iso8601", "epoch"), time_zone = "UTC",
                              force = FALSE) {
  opts <- write_options(FALSE, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force,
                        raw = TRUE, ndjson = TRUE)
  check_count(chunk_rows)
  check_flag(progress)
  target <- output_target(file)
  slicer <- record_slicer(x)
  forced <- 0
  # A plain file, unwatched, is written from the native text as the records
  # are made, a few megabytes at a time, with no R vector in between.
  if (replaced_plainly(target) && !progress && !is.null(slicer) && slicer$n > 0) {
    write_replacing(target, function(dest) {
      opts$out_path <- dest
      .Call(tovrel_write_ndjson, x, opts)
    })
    return(invisible(file))
  }
  withCallingHandlers(
    write_output(target, function(emit) {
      # No records: the whole is written, so that it is checked as the other
      # writers check it.
      if (is.null(slicer) || slicer$n == 0) {
        emit(.Call(tovrel_write_ndjson, x, opts))
        return()
      }
      write_record_chunks(emit, slicer, opts, chunk_rows, progress)
    }),
    # One warning for the whole file, not one per chunk.
    tovrel_force_warning = function(w) {
      forced <<- forced + w$count
      invokeRestart("muffleWarning")
    }
  )
  if (forced > 0) warn_forced(forced)
  invisible(file)
}

# ---- reading ----------------------------------------------------------------

check_ndjson_x <- function(x, call = sys.call(-1)) {
  if (is.raw(x) || (is.character(x) && length(x) == 1L)) return(x)
  if (is.character(x) && length(x) > 1L) return(joined_lines(x, call = call))
  abort_arg("`x` must be NDJSON text (a single string or its lines) or its bytes (a raw vector)",
            call)
}

# The options of the NDJSON readers: the reader options `options` and
# their own, checked. `n_max` and `skip` are left out at their defaults.
ndjson_options <- function(options, data_frame, query, n_max = Inf, skip = 0,
                           call = sys.call(-1)) {
  check_flag(data_frame, call = call)
  check_query(query, call)
  if (data_frame && (options$simplify == 0L || options$max_cells == 0)) {
    abort_arg('`data_frame = TRUE` needs `simplify` other than "none" and `max_cells` above 0', call)
  }
  options <- c(options, list(data_frame = data_frame, query = query))
  if (!identical(n_max, Inf)) options$n_max <- check_whole(n_max, "n_max", Inf, call)
  if (!identical(skip, 0)) options$pass_lines <- check_whole(skip, "skip", call = call)
  route_options(options)
}

# JSON Pointers: empty, or a "/" before each token, "~" only as "~0" or "~1".
check_query <- function(query, call = sys.call(-1)) {
  if (is.null(query)) return(invisible(query))
  if (!is.character(query) || length(query) == 0L || anyNA(query)) {
    abort_arg("`query` must be NULL or a character vector of JSON Pointers", call)
  }
  bad <- !grepl("^(/([^~]|~[01])*)*$", query, perl = TRUE)
  if (any(bad)) {
    abort_arg(sprintf(
      '`query` must hold JSON Pointers (empty, or "/" before each token, with "~" only in "~0" and "~1"); "%s" is not one',
      msg_text(substr(query[bad][[1L]], 1L, 80L))
    ), call)
  }
  invisible(query)
}

# ---- writing ----------------------------------------------------------------

# How to take records i of x without changing how they are written: a list
# of the record count and a slice function, or NULL when x is to be written
# whole (it is no list, or a data frame that the writer will refuse or that
# has no columns).
record_slicer <- function(x) {
  if (typeof(x) != "list" || inherits(x, "POSIXlt")) return(NULL)
  if (!inherits(x, "data.frame")) {
    return(list(n = length(x), slice = function(i) .subset(x, i)))
  }
  if (length(x) == 0L) return(NULL)
  n <- column_rows(x)
  if (is.na(n)) return(NULL)
  rn <- .row_names_info(x, 0L)
  automatic <- is.integer(rn) && length(rn) == 2L && is.na(rn[[1L]])
  list(n = n, slice = function(i) {
    part <- slice_column(x, i)
    # The rows keep their names, or their numbers in the whole of x.
    attr(part, "row.names") <- if (automatic) as.integer(i) else rn[i]
    part
  })
}

# The rows of a column as the writer counts them (a matrix has as many as its
# first extent, a data-frame column as many as its own columns), or NA when
# the writer would refuse it.
column_rows <- function(col) {
  if (inherits(col, "data.frame")) {
    if (typeof(col) != "list") return(NA)
    if (length(col) == 0L) return(.row_names_info(col, 2L))
    rows <- vapply(unclass(col), column_rows, 0)
    return(if (anyNA(rows) || any(rows != rows[[1L]])) NA else rows[[1L]])
  }
  if (!(is.atomic(col) || typeof(col) == "list") || inherits(col, "POSIXlt")) return(NA)
  d <- dim(col)
  if (length(d) >= 2L) d[[1L]] else length(col)
}

# Rows i of a column as the writer sees the whole column: the stored values
# with every attribute kept. A class's `[` method is not used, since it may
# be missing (integer64 without bit64 loaded would lose its class) or
# change the values.
slice_column <- function(col, i) {
  if (inherits(col, "data.frame")) {
    return(structure(lapply(unclass(col), slice_column, i), names = names(col),
                     row.names = .set_row_names(length(i)), class = "data.frame"))
  }
  d <- dim(col)
  if (length(d) >= 2L) {
    # Rows i of every slice along the other extents, in storage order.
    rest <- prod(d[-1L])
    i <- rep(i, rest) + rep((seq_len(rest) - 1) * d[[1L]], each = length(i))
  }
  out <- .subset(col, i)
  keep <- attributes(col)
  keep[c("names", "dim", "dimnames")] <- NULL
  if (length(keep)) attributes(out) <- c(attributes(out), keep)
  if (length(d) >= 2L) dim(out) <- c(length(i) / prod(d[-1L]), d[-1L])
  out
}

write_record_chunks <- function(emit, slicer, opts, chunk_rows, progress) {
  n <- slicer$n
  starts <- seq(1, max(n, 1), by = chunk_rows)
  report <- progress_reporter(progress, "lines")
  written <- 0
  for (start in starts) {
    end <- min(start + chunk_rows - 1, n)
    if (end < start) break
    part <- slicer$slice(seq(start, end))
    bytes <- with_position_offset(
      .Call(tovrel_write_ndjson, part, opts),
      start - 1
    )
    emit(bytes)
    written <- written + length(bytes)
    report(end, written)
  }
  report(end, written, done = TRUE)
}
