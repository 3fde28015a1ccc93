#' Write R values as JSON
#'
#' `json_write()` serialises an R value to JSON text, `json_write_raw()` to
#' the bytes of that text, and `json_write_file()` to a file (compressed
#' when the path ends in `.gz`, `.bz2` or `.xz`) or a connection.
#'
#' @section How R values are written:
#'
#' | R value | JSON |
#' |---|---|
#' | `NULL` | `null` |
#' | logical, integer, double, character vector | array: `c(1, 2)` gives `[1,2]` |
#' | vector of length one | array (`[1]`), or a scalar (`1`) with `auto_unbox = TRUE` |
#' | `I(x)` | always an array, whatever `auto_unbox` says |
#' | vector or list with names | object: `c(a = 1)` gives `{"a":1}` |
#' | list without names | array of its elements' values |
#' | factor | its level strings: `factor("a")` gives `["a"]` |
#' | `Date` | `"YYYY-MM-DD"` strings |
#' | `POSIXct` | `"YYYY-MM-DDTHH:MM:SSZ"` strings, in UTC whatever the time zone; `"YYYY-MM-DDTHH:MM:SS.sssZ"` with `time_digits = 3` |
#' | `integer64` (package bit64) | integers, exact to 64 bits |
#' | matrix | array of its rows: `matrix(1:4, 2)` gives `[[1,3],[2,4]]` |
#' | array of more dimensions | nested the same way: `x[i, j, k]` is at `[i][j][k]` |
#' | data frame | array of row objects: `[{"a":1,"b":"x"},...]` |
#' | matrix column of a data frame | an array per row: `{"m":[1,3]}` |
#' | data-frame column of a data frame | an object per row: `{"inner":{"x":1}}` |
#' | character of class `"json"` | its JSON documents, inserted as they are |
#' | `NA` of any type | `null` |
#' | `NaN`, `Inf`, `-Inf` | `null` |
#'
#' Names are used as keys only when every element has one: a vector or list
#' with a missing (`NA`) or empty name is written as an array. Duplicate
#' names give duplicate keys, in order. A whole number stored as a double is
#' written without a fraction (`3`, not `3.0`) when it lies in the 64-bit
#' integer range (from -2^63 to just below 2^63); other doubles are written
#' with the shortest digits that read back as the same double, so no
#' precision is lost (unlike `jsonlite::toJSON()`, which rounds to 4 decimal
#' digits by default, or [format()], which keeps 7 significant digits).
#' Strings in any declared encoding are written as UTF-8. A matrix or array
#' keeps its shape whatever `auto_unbox` says (`matrix(1)` gives `[[1]]`),
#' as `jsonlite::toJSON()` writes it; its dimnames are not written. Other
#' attributes and classes are ignored. Row names of data frames are not
#' written.
#'
#' @section Reading the text back:
#' [json_read()] gives back the values written, except where JSON has no way
#' to say what R meant:
#' * `NaN`, `Inf` and `-Inf` are written as `null` and read back as `NA`;
#' * factors, dates and times read back as character vectors;
#' * a double vector of whole numbers within R's integer range reads back as
#'   an integer vector;
#' * a character vector of nothing but `NA` is written as `null`s, which
#'   read back as a logical vector;
#' * a matrix column of a data frame is written as an array per row, which
#'   reads back as a list column of vectors (matrices are made of arrays of
#'   arrays, not of the cells of a column);
#' * an unnamed list of length-one vectors written with `auto_unbox = TRUE`
#'   is an array of scalars (`list(1, 2)` gives `[1,2]`), which reads back
#'   as an atomic vector, as `c(1, 2)` does; one whose scalars differ in
#'   type (`list(1, "a")`) reads back as a list;
#' * a named vector reads back as a named list, and a zero-length vector or
#'   zero-row data frame, written as `[]`, as `logical(0)`.
#'
#' @section JSON text as a value:
#' `json_write()` returns its text with the class
#' `c("tovrel_json", "json", "character")`: it prints as the JSON itself,
#' still compares equal to the plain text with `==`, and [as.character()]
#' drops the class. `"json"` is the class jsonlite gives its JSON text too,
#' so each package inserts the other's text as it is; the printing method
#' is on `"tovrel_json"`, so that neither package replaces the other's when
#' both are loaded. A character vector of class `"json"` given to the
#' writers is inserted as JSON, not as strings, after
#' each element is checked to be one valid JSON document (else a
#' "tovrel_write_error"): a vector of length one is its document itself,
#' whatever `auto_unbox` says (wrap it in [I()] for an array of one), a
#' longer one an array of its documents (or an object when every element
#' is named). So documents compose from pieces without being read into R.
#' The text goes in as it is, numbers and escapes unchanged; when the
#' output is indented, or the text has line breaks of its own, its values
#' are laid out by the writer like the rest.
#'
#' @section Errors:
#' Failures raise conditions whose class vector ends in "tovrel_error",
#' "error", "condition":
#' * "tovrel_unsupported_type": a value that has no JSON form, such as an
#'   environment, a function, a complex or raw vector, a `POSIXlt` (convert
#'   it with [as.POSIXct()]), a data frame with unnamed or ragged columns, or
#'   a `Date` stored as text;
#' * "tovrel_write_error": a string marked `"bytes"` or invalid in its
#'   declared encoding, a date outside the years 0000 to 9999, a text too
#'   long for an R string (use `json_write_raw()`), memory exhausted, or a
#'   file or connection that cannot be written (naming it);
#' * "tovrel_depth_error": lists nested deeper than 1000 levels;
#' * "tovrel_arg_error": an invalid argument.
#'
#' @param x The R value to write.
#' @param pretty `TRUE` to indent the text by two spaces per level, `FALSE`
#'   for compact text without any whitespace.
#' @param auto_unbox `TRUE` to write vectors of length one without names as
#'   scalars (`1` rather than `[1]`); wrap a vector in [I()] to keep it an
#'   array. Lists are always arrays or objects.
#' @param time_digits Digits of the fraction of a second written for
#'   `POSIXct` times, from 0 to 6. With 0 (the default, as other JSON
#'   writers do) the fraction is dropped: `"2024-01-01T12:34:56Z"`. With 1
#'   to 6 it is rounded to that many digits, trailing zeros kept, so every
#'   time has the same width: `"2024-01-01T12:34:56.789Z"` and
#'   `"2024-01-01T12:34:56.000Z"` with 3. A fraction that rounds up to a
#'   whole second carries into the seconds, and on into the minute or day.
#' @return `json_write()`: a character string of class `c("tovrel_json",
#'   "json", "character")` (marked UTF-8) without a final newline, printed as the
#'   JSON itself. `json_write_raw()`: a raw vector of the same UTF-8 bytes.
#'   `json_write_file()`: `file`, invisibly.
#' @export
#' @examples
#' json_write(list(a = 1:3, b = "x"))
#' json_write(list(a = 1, b = "x"), auto_unbox = TRUE)
#' json_write(list(a = I(1)), auto_unbox = TRUE)
#' json_write(data.frame(id = 1:2, day = as.Date(c("2024-01-01", NA))))
#' json_write(c(0.1, 1/3, NA, Inf))
#' json_write(list(a = 1, b = list(c = TRUE)), pretty = TRUE)
#'
#' # Matrices are arrays of their rows; so are matrix columns, per row.
#' json_write(matrix(1:6, 2))
#' df <- data.frame(id = 1:2)
#' df$m <- matrix(1:4, 2)
#' df$inner <- data.frame(x = c("a", "b"))
#' json_write(df)
#'
#' # Sub-second times.
#' now <- as.POSIXct("2024-01-01 12:34:56.789", tz = "UTC")
#' json_write(now, auto_unbox = TRUE)
#' json_write(now, auto_unbox = TRUE, time_digits = 3)
#'
#' # The result is JSON text: it prints as such and composes verbatim.
#' part <- json_write(list(x = 1:2))
#' part == '{"x":[1,2]}'
#' json_write(list(id = 7, data = part), auto_unbox = TRUE)
#' json_write(structure(c("1", "[true]"), class = "json"))
#'
#' path <- tempfile(fileext = ".json.gz")
#' json_write_file(mtcars, path)
#' unlink(path)
json_write <- function(x, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L) {
  opts <- write_options(pretty, auto_unbox, time_digits)
  structure(.Call(tovrel_write_json, x, opts), class = c("tovrel_json", "json", "character"))
}

#' @rdname json_write
#' @export
json_write_raw <- function(x, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L) {
  opts <- write_options(pretty, auto_unbox, time_digits, raw = TRUE)
  .Call(tovrel_write_json, x, opts)
}

#' @rdname json_write
#' @param file A file path or a connection. A path ending in `.gz` is
#'   written with gzip. The text is made in full before the file is opened,
#'   and is written to a temporary file that replaces `file` only when
#'   complete, so a failure leaves no partial file. No final newline is
#'   added.
#' @export
json_write_file <- function(x, file, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L) {
  opts <- write_options(pretty, auto_unbox, time_digits, raw = TRUE)
  target <- output_target(file)
  bytes <- .Call(tovrel_write_json, x, opts)
  write_output(target, function(emit) emit(bytes))
  invisible(file)
}

#' @rdname json_write
#' @param ... Ignored.
#' @export
print.tovrel_json <- function(x, ...) {
  cat(x, sep = "\n")
  invisible(x)
}

# The writers' options as the native option routines take them, checked.
write_options <- function(pretty = FALSE, auto_unbox, time_digits, raw = FALSE,
                          call = sys.call(-1)) {
  check_flag(pretty, call = call)
  check_flag(auto_unbox, call = call)
  if (!is.numeric(time_digits) || length(time_digits) != 1L || is.na(time_digits) ||
      !time_digits %in% 0:6) {
    abort_arg("`time_digits` must be a whole number from 0 to 6", call)
  }
  list(pretty = pretty, auto_unbox = auto_unbox, time_digits = as.integer(time_digits),
       raw = raw)
}
