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
#' With `data_frame = FALSE` every non-blank line is read as a document of its
#' own, simplified as [json_read()] does, and the result is a list with one
#' element per non-blank line. All lines share one cell budget: the data
#' frames that all lines hold together may use at most `max_cells` cells.
#'
#' With `data_frame = TRUE` the lines are records: every non-blank line must
#' hold a JSON object, and the objects become the rows of one data frame by
#' the rules for an array of objects in [json_read()] (a column per key, in
#' the order keys are first met, `NA` where a record lacks a key), under the
#' same cell budget. A line that is not an object is an error of class
#' `"tovrel_parse_error"` naming the first such line. Input without records
#' gives a data frame with no rows and no columns.
#'
#' @param x NDJSON as a character string, or its UTF-8 bytes as a raw vector.
#' @param simplify How far arrays are simplified: `"strict"` (typed vectors
#'   and data frames), `"none"` (every array a list) or `"mixed"` (as strict,
#'   and arrays mixing strings with numbers or booleans become character
#'   vectors). See [json_read()].
#' @param max_cells The cell budget (rows times columns) of all data frames
#'   built from the input; 0 turns data frames off.
#' @param data_frame `TRUE` to read the lines as the records of one data
#'   frame (needs `simplify` other than `"none"` and `max_cells` above 0).
#' @return A list with one element per non-blank line, or with
#'   `data_frame = TRUE` a data frame with one row per non-blank line.
#'   Errors are conditions of class `"tovrel_error"` and a specific class:
#'   `"tovrel_parse_error"` (invalid JSON, naming the line and the byte
#'   within it), `"tovrel_depth_error"` or `"tovrel_limit_error"`; errors
#'   found while a line is converted start with `"line N: "`.
#' @seealso [json_read_ndjson_file()] for files, [json_stream_ndjson()] for
#'   files larger than memory, [json_write_ndjson()] for the reverse.
#' @export
#' @examples
#' json_read_ndjson('{"a":1}\n{"a":2,"b":"x"}\n')
#' json_read_ndjson('{"a":1}\n{"a":2,"b":"x"}\n', data_frame = TRUE)
#'
#' # Errors name the line
#' try(json_read_ndjson('1\n\n[1,'))
json_read_ndjson <- function(x, simplify = c("strict", "none", "mixed"),
                             max_cells = 5e7, data_frame = FALSE) {
  level <- check_simplify(simplify)
  budget <- check_max_cells(max_cells)
  check_flag(data_frame)
  check_ndjson_x(x)
  if (data_frame) {
    check_records_args(level, budget)
    return(ndjson_records(x, level, budget))
  }
  ndjson_values(x, level, budget)
}

#' Read an NDJSON file
#'
#' Reads all of a file or connection and parses it as [json_read_ndjson()]
#' does. Files compressed with gzip, bzip2 or xz are decompressed on the fly.
#' For files larger than memory use [json_stream_ndjson()].
#'
#' @param file A path to a local file, or a connection (opened and closed
#'   here when it is not open yet).
#' @inheritParams json_read_ndjson
#' @return As [json_read_ndjson()].
#' @export
#' @examples
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' str(json_read_ndjson_file(events, data_frame = TRUE))
json_read_ndjson_file <- function(file, simplify = c("strict", "none", "mixed"),
                                  max_cells = 5e7, data_frame = FALSE) {
  level <- check_simplify(simplify)
  budget <- check_max_cells(max_cells)
  check_flag(data_frame)
  if (data_frame) check_records_args(level, budget)
  bytes <- read_all_bytes(file)
  if (data_frame) ndjson_records(bytes, level, budget) else ndjson_values(bytes, level, budget)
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
#' json_write_ndjson(data.frame(t = as.POSIXct(0.25, tz = "UTC")), time_digits = 2)
json_write_ndjson <- function(x, auto_unbox = FALSE, time_digits = 0L) {
  opts <- write_options(auto_unbox = auto_unbox, time_digits = time_digits)
  .Call(tovrel_write_ndjson, x, opts)
}

#' @rdname json_write_ndjson
#' @export
json_write_ndjson_raw <- function(x, auto_unbox = FALSE, time_digits = 0L) {
  opts <- write_options(auto_unbox = auto_unbox, time_digits = time_digits, raw = TRUE)
  .Call(tovrel_write_ndjson, x, opts)
}

#' Write an NDJSON file
#'
#' Writes the records of `x` as [json_write_ndjson()] does, `chunk_rows`
#' records at a time, so the memory used beyond `x` itself is bounded by one
#' chunk's text. The file is written to a temporary file that replaces
#' `file` only when all records are written: on an error no partial file is
#' left behind. A path ending in `.gz` is gzip-compressed. Long writes show
#' their progress when R is interactive.
#'
#' @inheritParams json_write_ndjson
#' @param file A path, or a connection (written at its current position;
#'   opened and closed here when it is not open yet).
#' @param chunk_rows The number of records serialised at a time.
#' @return `file`, invisibly. Errors name the record by its number in the
#'   whole of `x`.
#' @export
#' @examples
#' path <- tempfile(fileext = ".ndjson")
#' json_write_ndjson_file(data.frame(a = 1:3, b = c("x", "y", "z")), path)
#' readLines(path)
#' unlink(path)
json_write_ndjson_file <- function(x, file, auto_unbox = FALSE, chunk_rows = 10000L,
                                   time_digits = 0L) {
  opts <- write_options(auto_unbox = auto_unbox, time_digits = time_digits, raw = TRUE)
  check_count(chunk_rows)
  if (!is_connection(file)) check_path(file)
  slicer <- record_slicer(x)
  write_output(file, function(con) {
    if (is.null(slicer)) {
      writeBin(.Call(tovrel_write_ndjson, x, opts), con)
      return()
    }
    write_record_chunks(con, slicer, opts, chunk_rows)
  })
  invisible(file)
}

# ---- reading ----------------------------------------------------------------

check_ndjson_x <- function(x, call = sys.call(-1)) {
  if (is.raw(x) || (is.character(x) && length(x) == 1L)) return(invisible(x))
  abort_arg("`x` must be NDJSON text (a single string) or its bytes (a raw vector)", call)
}

check_records_args <- function(level, budget, call = sys.call(-1)) {
  if (level == 0L || budget == 0) {
    abort_arg('`data_frame = TRUE` needs `simplify` other than "none" and `max_cells` above 0', call)
  }
}

# A list with one value per non-blank line. A string declared as bytes is
# read as its bytes, as json_read() does, since R will not translate it.
ndjson_values <- function(x, level, budget) {
  if (!is.raw(x) && !is.na(x) && Encoding(x) == "bytes") x <- charToRaw(x)
  if (is.raw(x)) .Call(tovrel_parse_ndjson_raw, x, level, budget)
  else .Call(tovrel_parse_ndjson_str, x, level, budget)
}

abort_parse <- function(msg) {
  stop(structure(
    class = c("tovrel_parse_error", "tovrel_error", "error", "condition"),
    list(message = msg, call = NULL)
  ))
}

# The records of NDJSON as one data frame, made without a loop over lines:
# the non-blank lines become one JSON array (the line feed after each line
# but the last becomes a comma), which the document reader turns into a data
# frame by the rules and budget of any array of records. Whenever that fails
# or could hide a fault, the lines are read one by one, so that an error
# names the line at fault.
ndjson_records <- function(x, level, budget) {
  bytes <- ndjson_utf8_bytes(x)
  if (is.null(bytes)) return(ndjson_records_by_line(x, level, budget))
  ndjson_records_of(list(bytes), byte_positions(bytes, byte_lf), level, budget, x)
}

# The same for input given as pieces of bytes, which joined are the input,
# and the positions of its line feeds (the chunks of json_stream_ndjson()
# come so, saving a copy and a search). `input` is what the line reader
# reads when it must (the pieces joined when NULL).
ndjson_records_of <- function(pieces, feeds, level, budget, input = NULL) {
  by_line <- function(...) {
    if (is.null(input)) input <- do.call(c, pieces)
    ndjson_records_by_line(input, level, budget, ...)
  }
  # "[" input "]", made in one copy and then changed in place.
  array <- do.call(c, c(list(as.raw(0x5b)), pieces, list(as.raw(0x5d))))
  last <- length(array) - 1L
  bom <- has_bom(array, 2L)
  layout <- ndjson_layout(array, feeds + 1L, if (bom) 5L else 2L, last)
  if (!all(layout$object)) return(by_line(layout = layout))
  if (length(layout$line) == 0L) return(data.frame())

  split <- ndjson_may_split(array)
  if (bom) array[2:4] <- as.raw(0x20)
  joins <- layout$end[-length(layout$end)]
  array[joins] <- as.raw(0x2c)
  df <- tryCatch(
    .Call(tovrel_parse_raw, array, level, budget),
    tovrel_parse_error = identity,
    tovrel_depth_error = identity
  )
  if (inherits(df, "condition")) return(by_line(layout = layout, failure = df))
  if (!is.data.frame(df) || nrow(df) != length(layout$line) ||
      (split && !.Call(tovrel_validate_raw, ndjson_as_members(array, joins, last)))) {
    return(by_line(layout = layout))
  }
  df
}

# The UTF-8 bytes of x, or NULL when only the line reader can judge them
# (a missing string, or text invalid in its encoding). Text is converted as
# the line reader converts it, and never where it would refuse: enc2utf8()
# would turn bytes that are invalid in the native encoding into "<e9>".
ndjson_utf8_bytes <- function(x) {
  if (is.raw(x)) return(x)
  if (is.na(x)) return(NULL)
  enc <- Encoding(x)
  bytes <- charToRaw(x)
  if (enc == "bytes") return(bytes)
  if (enc == "UTF-8" || all(bytes < as.raw(0x80)) || (enc == "unknown" && l10n_info()[["UTF-8"]])) {
    return(if (validUTF8(x)) bytes else NULL)
  }
  if (enc == "latin1") {
    # The bytes that Windows-1252 leaves undefined are refused.
    if (any(bytes %in% as.raw(c(0x81, 0x8d, 0x8f, 0x90, 0x9d)))) return(NULL)
    return(charToRaw(enc2utf8(x)))
  }
  iconv(x, from = "", to = "UTF-8", toRaw = TRUE)[[1L]]
}

# Reads line by line to find the line at fault: the line reader raises an
# error naming a line that is not JSON; otherwise the first line that is not
# an object is named; otherwise the first failure stands.
ndjson_records_by_line <- function(x, level, budget, layout = NULL, failure = NULL) {
  ndjson_values(x, level, budget)
  if (is.null(layout)) {
    bytes <- ndjson_utf8_bytes(x)
    start <- if (has_bom(bytes, 1L)) 4L else 1L
    layout <- ndjson_layout(bytes, byte_positions(bytes, byte_lf), start, length(bytes))
  }
  bad <- which(!layout$object)
  if (length(bad)) {
    abort_parse(sprintf(
      "line %.0f: not a JSON object; with `data_frame = TRUE` every non-blank line must hold one",
      layout$line[[bad[[1L]]]]
    ))
  }
  if (!is.null(failure)) stop(failure)
  abort_parse("NDJSON lines could not be combined into a data frame")
}

byte_lf <- as.raw(0x0a)
byte_cr <- as.raw(0x0d)
is_blank_byte <- function(b) {
  b == as.raw(0x20) | b == as.raw(0x09) | b == as.raw(0x0d)
}
byte_bom <- as.raw(c(0xef, 0xbb, 0xbf))

has_bom <- function(bytes, at = 1L) {
  length(bytes) >= at + 2L && all(bytes[at:(at + 2L)] == byte_bom)
}

# Positions of a byte; grepRaw() searches faster than which(bytes == byte).
byte_positions <- function(bytes, byte) {
  grepRaw(byte, bytes, fixed = TRUE, all = TRUE)
}

# The non-blank lines of the NDJSON in bytes[start..last], whose line feeds
# are at `feeds`: their line numbers, the line feed that ends each (NA for a
# last line without one) and whether the line's first and last non-blank
# bytes are braces, as an object's are. All vectorised; only lines that begin
# or end with a blank are looked at byte by byte, and only those bytes.
ndjson_layout <- function(bytes, feeds, start, last) {
  first <- c(start, feeds + 1L)
  final <- c(feeds - 1L, last)
  ends <- c(feeds, NA)
  # A line feed as the last byte ends the last line and starts no other.
  if (first[[length(first)]] > last) {
    keep <- -length(first)
    first <- first[keep]; final <- final[keep]; ends <- ends[keep]
  }
  number <- seq_along(first)
  filled <- final >= first
  first <- first[filled]; final <- final[filled]; ends <- ends[filled]
  number <- number[filled]
  # Drop the carriage return before a line feed.
  cr <- bytes[final] == byte_cr
  final[cr] <- final[cr] - 1L

  head <- bytes[first]
  tail <- bytes[pmax(final, first)]
  tail[final < first] <- byte_cr
  blank_edge <- is_blank_byte(head) | is_blank_byte(tail)
  if (any(blank_edge)) {
    edge <- which(blank_edge)
    trimmed <- trim_lines(bytes, first[edge], pmax(final[edge] - first[edge] + 1L, 0L))
    head[edge] <- trimmed$head
    tail[edge] <- trimmed$tail
    nonblank <- !blank_edge
    nonblank[edge] <- !trimmed$blank
    number <- number[nonblank]; ends <- ends[nonblank]
    head <- head[nonblank]; tail <- tail[nonblank]
  }
  list(
    line = number,
    end = ends,
    object = head == as.raw(0x7b) & tail == as.raw(0x7d)
  )
}

# First and last non-blank byte of each given line, and whether it is blank.
trim_lines <- function(bytes, first, len) {
  k <- length(first)
  inner <- bytes[sequence(len, first)]
  group <- rep.int(seq_len(k), len)
  solid <- !is_blank_byte(inner)
  inner <- inner[solid]
  group <- group[solid]
  head_at <- match(seq_len(k), group)
  tail_at <- length(group) + 1L - match(seq_len(k), rev(group))
  blank <- is.na(head_at)
  list(
    head = replace(inner[head_at], blank, as.raw(0)),
    tail = replace(inner[tail_at], blank, as.raw(0)),
    blank = blank
  )
}

# The array holds as many objects as there are lines; it could still pair
# them differently if a line held more than one value (`{..},{..}`) and, to
# make up for it, two lines held one value between them. Such a line has a
# "}", a comma and a "{" with at most blanks between them: TRUE when any line
# may have that pattern (looked for before line feeds become commas). If no
# line has it, each line is one record. Otherwise the lines are checked as
# the members of one object (`{"":line,"":line}`, ndjson_as_members()), in
# which a second value on a line is not valid, with the line feeds kept so
# that no string can run on into the next line.
ndjson_may_split <- function(bytes) {
  after_close <- skip_blanks(bytes, byte_positions(bytes, as.raw(0x7d)) + 1L)
  comma <- is.na(after_close) | byte_at(bytes, after_close) == as.raw(0x2c)
  after_comma <- skip_blanks(bytes, after_close[comma] + 1L)
  any(is.na(after_comma) | byte_at(bytes, after_comma) == as.raw(0x7b))
}

# The bytes at pos; a NUL for NA and for positions past the end.
byte_at <- function(bytes, pos) {
  out <- raw(length(pos))
  inside <- which(pos <= length(bytes))
  out[inside] <- bytes[pos[inside]]
  out
}

# The first position at or after each of pos that holds no blank, or NA
# after a run of more than max_run blanks (which callers take as suspect).
skip_blanks <- function(bytes, pos, max_run = 8L) {
  for (step in seq_len(max_run + 1L)) {
    blank <- which(is_blank_byte(byte_at(bytes, pos)))
    if (!length(blank)) return(pos)
    pos[blank] <- pos[blank] + 1L
  }
  pos[blank] <- NA
  pos
}

# `{"":` line `,` line feed `"":` line ... `}` from the array's bytes 2 to
# last, each join replaced.
ndjson_as_members <- function(array, joins, last) {
  join <- charToRaw(',\n"":')
  from <- c(2L, joins + 1L)
  len <- c(joins, last + 1L) - from
  k <- length(from)
  seg_from <- c(rbind(from, length(array) + 1L))[-2L * k]
  seg_len <- c(rbind(len, length(join)))[-2L * k]
  c(charToRaw('{"":'), c(array, join)[sequence(seg_len, seg_from)], as.raw(0x7d))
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
  list(n = n, slice = function(i) slice_column(x, i))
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

write_record_chunks <- function(con, slicer, opts, chunk_rows) {
  n <- slicer$n
  starts <- seq(1, max(n, 1), by = chunk_rows)
  progress <- progress_reporter("records", total = n, show = length(starts) > 1L)
  for (start in starts) {
    end <- min(start + chunk_rows - 1, n)
    if (end < start) break
    part <- slicer$slice(seq(start, end))
    bytes <- with_position_offset(
      .Call(tovrel_write_ndjson, part, opts),
      start - 1
    )
    writeBin(bytes, con)
    progress(end)
  }
  progress(done = TRUE)
}
