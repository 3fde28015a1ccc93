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
#' | `POSIXct` | `"YYYY-MM-DDTHH:MM:SSZ"` strings, in UTC whatever the time zone; `"YYYY-MM-DDTHH:MM:SS.sssZ"` with `time_digits = 3`; local time and offset with `time_zone` (`"2024-01-01T13:00:00+01:00"`) |
#' | `integer64` (package bit64) | integers, exact to 64 bits |
#' | matrix | array of its rows: `matrix(1:4, 2)` gives `[[1,3],[2,4]]` |
#' | array of more dimensions | nested the same way: `x[i, j, k]` is at `[i][j][k]` |
#' | data frame | array of row objects: `[{"a":1,"b":"x"},...]`, with `"_row"` for character row names; see `dataframe` and `rownames` |
#' | matrix column of a data frame | an array per row: `{"m":[1,3]}` |
#' | data-frame column of a data frame | an object per row: `{"inner":{"x":1}}` |
#' | character of class `"json"` | its JSON documents, inserted as they are |
#' | `NA` of any type | `null` (`na = "string"`: `"NA"`) |
#' | `NaN`, `Inf`, `-Inf` | `null` (`na = "string"`: `"NaN"`, `"Inf"`, `"-Inf"`) |
#' | `jsonlite::unbox(x)` (class `"scalar"`) | a scalar, whatever `auto_unbox` says |
#' | environment, function, external pointer, ... | an error; `null` with `force = TRUE` |
#'
#' Names are used as keys only when every element has one: a vector or list
#' with a missing (`NA`) or empty name is written as an array. Duplicate
#' names give duplicate keys, in order. A whole number stored as a double is
#' written without a fraction (`3`, not `3.0`) when it lies in the 64-bit
#' integer range (from -2^63 to just below 2^63); other doubles are written
#' with the shortest digits that read back as the same double, so no
#' precision is lost (unlike `jsonlite::toJSON()`, which rounds to 4 decimal
#' digits by default, or [format()], which keeps 7 significant digits);
#' `digits` rounds them on request.
#' Strings in any declared encoding are written as UTF-8 (native strings in
#' a UTF-8 locale are UTF-8 already, and are only checked). A matrix or array
#' keeps its shape whatever `auto_unbox` says (`matrix(1)` gives `[[1]]`),
#' as `jsonlite::toJSON()` writes it; its dimnames are not written. Other
#' attributes and classes are ignored. Character row names of a data frame
#' are written as a last member `"_row"` of each record, as
#' `jsonlite::toJSON()` writes them; automatic row names are not (see
#' `rownames`). A column named `"_row"` gives way to the row names when
#' they are written, as in jsonlite: a key twice in a record would not read
#' back.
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
#'   type (`list(1, "a")`) reads back as a character vector (a list with
#'   `simplify = "strict"`);
#' * a named vector reads back as a named list, and a zero-length vector or
#'   zero-row data frame, written as `[]`, as `list()`;
#' * character row names, written as `"_row"`, read back as row names (a
#'   column named `"_row"` is then lost: see above).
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
#' * "tovrel_depth_error": lists nested deeper than 1000 levels (the levels
#'   of a `"json"` document inserted count as well);
#' * "tovrel_arg_error": an invalid argument.
#'
#' @param x The R value to write.
#' @param pretty `TRUE` to indent the text by `indent` spaces per level as
#'   `jsonlite::toJSON(pretty = TRUE)` does: a line for each object member
#'   and for each element of an array that holds objects or arrays, while an
#'   array of scalars stays on one line (`"a": [1, 2, 3]`); `FALSE` for
#'   compact text without any whitespace.
#' @param indent Spaces per level of `pretty` text, from 0 to 16; 0 gives
#'   compact text.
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
#' @param dataframe How a data frame is written: `"rows"`, an array of row
#'   objects (`[{"a":1,"b":"x"}]`); `"columns"`, an object of column arrays
#'   (`{"a":[1],"b":["x"]}`); `"values"`, an array of row arrays
#'   (`[[1,"x"]]`). Data-frame columns follow the same choice. The NDJSON
#'   writers take `"rows"` or `"values"` (a line per row).
#' @param na What a missing value becomes: `"null"`; `"string"`, its name as
#'   a string (`"NA"`, and `"NaN"`, `"Inf"`, `"-Inf"` for doubles, dates and
#'   times); `"omit"`, left out of the records of a data frame written by
#'   rows (a member missing, as `jsonlite::toJSON()` does by default), and
#'   `null` elsewhere.
#' @param digits `NA` (the default) writes each double with the shortest
#'   digits that read back as the same double. A whole number from 0 to 17
#'   rounds doubles as `jsonlite::toJSON()` rounds them: to that many
#'   decimal places (`digits = 2`: `3.14`, trailing zeros dropped) for
#'   numbers above 1e-5 and below 2^31 in size when `digits` is below 10;
#'   others (tiny or large numbers, or every number from 10 places on) to
#'   as many significant digits as the integer part and `digits` decimals
#'   need, at most 15, so that a tiny number keeps its digits
#'   (`json_write(1e-9, digits = 3)` gives `[1e-09]`, not `[0]`) and none
#'   are made up past a double's precision (`digits = 15` gives
#'   `123456.789`). `I(n)` rounds them to `n` significant digits (`I(2)`:
#'   `1.2e+05` for 123456.789). Whole numbers, integers and `integer64`
#'   are always exact.
#' @param factor `"string"` writes a factor's levels, `"integer"` its codes.
#' @param rownames `NA` writes the row names of a data frame as `"_row"`
#'   (the last member of each record, element of each row array, or column)
#'   when they are character, not when they are automatic numbers; `TRUE`
#'   always (automatic ones as numbers), `FALSE` never. The row names of a
#'   data-frame column are its parent's, so they are not written again.
#' @param time_format `"iso8601"` writes dates and times as text; `"epoch"`
#'   as numbers, as `jsonlite::toJSON(POSIXt = "epoch", Date = "epoch")`
#'   does: days since 1970-01-01 for a `Date`, milliseconds since
#'   1970-01-01T00:00:00Z for a `POSIXct` (rounded to whole milliseconds).
#' @param time_zone The zone `POSIXct` times are written in: `"UTC"` (the
#'   default, written with `Z`), or any name of [OlsonNames()], written as
#'   local time with that zone's offset from UTC at that time, right across
#'   daylight-saving changes (`"2024-07-01T14:00:00+02:00"` in
#'   `"Europe/Berlin"`); `""` is the zone of the R session. The session's
#'   zone is left as it was. Offsets are whole minutes, as RFC 3339 has
#'   them: the odd offset of local mean time before a zone's standard time
#'   (Berlin's +00:53:28 before 1893) is rounded to the nearest minute and
#'   the local time written moves with it (`"1850-06-01T12:53:00+00:53"`
#'   for 12:00 UTC), so that time and offset still name the same instant.
#' @param force `TRUE` writes what has no JSON form (an environment, a
#'   function, an external pointer, a complex or raw vector, ...) as `null`,
#'   with one warning of class `"tovrel_force_warning"` per call saying how
#'   many; `FALSE` makes it an error of class `"tovrel_unsupported_type"`.
#' @return `json_write()`: a character string of class `c("tovrel_json",
#'   "json", "character")` (marked UTF-8) without a final newline, printed as the
#'   JSON itself. `json_write_raw()`: a raw vector of the same UTF-8 bytes.
#'   `json_write_file()`: `file`, invisibly; the file ends with a newline.
#' @export
#' @examples
#' json_write(list(a = 1:3, b = "x"))
#' json_write(list(a = 1, b = "x"), auto_unbox = TRUE)
#' json_write(list(a = I(1)), auto_unbox = TRUE)
#' json_write(data.frame(id = 1:2, day = as.Date(c("2024-01-01", NA))))
#' json_write(c(0.1, 1/3, NA, Inf))
#' json_write(list(a = 1:3, b = list(c = TRUE)), pretty = TRUE)
#'
#' # jsonlite's options.
#' df <- data.frame(x = c(1/3, NA), f = factor(c("u", "v")), row.names = c("p", "q"))
#' json_write(df)
#' json_write(df, dataframe = "columns", digits = 2, rownames = FALSE)
#' json_write(df, na = "omit", factor = "integer")
#' json_write(.POSIXct(1719835200, tz = "UTC"), time_zone = "Europe/Berlin")
#' json_write(.POSIXct(1719835200, tz = "UTC"), time_format = "epoch")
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
json_write <- function(x, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L,
                       dataframe = c("rows", "columns", "values"), na = c("null", "string", "omit"),
                       digits = NA, factor = c("string", "integer"), rownames = NA,
                       time_format = c("iso8601", "epoch"), time_zone = "UTC", force = FALSE,
                       indent = 2L) {
  opts <- write_options(pretty, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force, indent)
  as_json_text(.Call(tovrel_write_json, x, opts))
}

# JSON text as the writers return it: printed as the JSON itself.
as_json_text <- function(text) {
  structure(text, class = c("tovrel_json", "json", "character"))
}

#' @rdname json_write
#' @export
json_write_raw <- function(x, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L,
                           dataframe = c("rows", "columns", "values"),
                           na = c("null", "string", "omit"), digits = NA,
                           factor = c("string", "integer"), rownames = NA,
                           time_format = c("iso8601", "epoch"), time_zone = "UTC",
                           force = FALSE, indent = 2L) {
  opts <- write_options(pretty, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force, indent, raw = TRUE)
  .Call(tovrel_write_json, x, opts)
}

#' One JSON text per element or row
#'
#' `json_write_each()` writes each element of a list, or each row of a data
#' frame, as a JSON text of its own: a character vector with one text per
#' element or row, as a JSON column of a database takes them. It is
#' `vapply(x, json_write, "")` made in one native pass (much faster on many
#' small values), with `NULL` elements as `NA`, the names of a list kept,
#' and the row names of a data frame written as a member `"_row"` of each
#' row (see `rownames`). [json_read_each()] reads the texts back:
#' `json_read_each(json_write_each(x))` gives `x` where a round trip of
#' [json_write()] gives each element back, and `json_read_each(..., data_frame
#' = TRUE)` the rows of a data frame.
#'
#' @inheritParams json_write
#' @param x A list (each element a value for [json_write()]) or a data frame
#'   (each row an object, or with `dataframe = "values"` an array).
#' @param dataframe How data frames are written, as in [json_write()]; for
#'   the rows of `x`, `"rows"` (an object per row) or `"values"` (an array
#'   per row).
#' @return A character vector (marked UTF-8) as long as the list or the rows
#'   of the data frame, `NA` for each `NULL` element.
#' @seealso [json_write()] for one text, [json_write_ndjson()] for the same
#'   records as NDJSON lines.
#' @export
#' @examples
#' json_write_each(list(1:2, NULL, list(a = "x")), auto_unbox = TRUE)
#' json_write_each(data.frame(id = 1:2, tag = c("a", NA)))
#' json_write_each(data.frame(id = 1:2, tag = c("a", NA)), dataframe = "values")
#'
#' # JSON columns read back.
#' x <- list(list(id = 1L, tags = c("a", "b")), NULL)
#' identical(json_read_each(json_write_each(x, auto_unbox = TRUE)), x)
json_write_each <- function(x, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L,
                            dataframe = c("rows", "columns", "values"),
                            na = c("null", "string", "omit"), digits = NA,
                            factor = c("string", "integer"), rownames = NA,
                            time_format = c("iso8601", "epoch"), time_zone = "UTC",
                            force = FALSE, indent = 2L) {
  # The rows of a data frame are records: objects or arrays, never columns.
  if (missing(dataframe)) dataframe <- "rows"
  opts <- write_options(pretty, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force, indent,
                        ndjson = is.data.frame(x))
  .Call(tovrel_write_each, x, opts)
}

#' @rdname json_write
#' @param file A file path or a connection. A path ending in `.gz` is
#'   written with gzip. The text is written to a temporary file beside
#'   `file` that replaces it only when complete, so a failure leaves no
#'   partial file. A file not compressed is written straight from the
#'   native text, with no R string in between (the rows of a data frame a
#'   few megabytes at a time); otherwise the text is made in full before
#'   the file is opened. The file ends with a newline.
#' @export
json_write_file <- function(x, file, pretty = FALSE, auto_unbox = FALSE, time_digits = 0L,
                            dataframe = c("rows", "columns", "values"),
                            na = c("null", "string", "omit"), digits = NA,
                            factor = c("string", "integer"), rownames = NA,
                            time_format = c("iso8601", "epoch"), time_zone = "UTC",
                            force = FALSE, indent = 2L) {
  opts <- write_options(pretty, auto_unbox, time_digits, dataframe, na, digits, factor,
                        rownames, time_format, time_zone, force, indent, raw = TRUE)
  target <- output_target(file)
  # A plain file is written from the native text, no R vector in between.
  if (replaced_plainly(target)) {
    write_replacing(target, function(dest) {
      opts$out_path <- dest
      .Call(tovrel_write_json, x, opts)
    })
    return(invisible(file))
  }
  bytes <- .Call(tovrel_write_json, x, opts)
  write_output(target, function(emit) {
    emit(bytes)
    emit(as.raw(10L))
  })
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
# `ndjson`: for the NDJSON writers, whose records are rows (or row arrays)
# and always compact.
write_options <- function(pretty = FALSE, auto_unbox, time_digits,
                          dataframe = "rows", na = "null", digits = NA, factor = "string",
                          rownames = NA, time_format = "iso8601", time_zone = "UTC",
                          force = FALSE, indent = 2L, raw = FALSE, ndjson = FALSE,
                          call = sys.call(-1)) {
  check_flag(pretty, call = call)
  check_flag(auto_unbox, call = call)
  check_flag(force, call = call)
  if (!is.numeric(time_digits) || length(time_digits) != 1L || is.na(time_digits) ||
      !time_digits %in% 0:6) {
    abort_arg("`time_digits` must be a whole number from 0 to 6", call)
  }
  # NDJSON records are rows: a line per row, as an object or an array.
  modes <- c("rows", "columns", "values")
  frames <- if (ndjson) modes[-2L] else modes
  frame <- frames[[choice_code(dataframe, frames, "dataframe", call) + 1L]]
  list(pretty = pretty, auto_unbox = auto_unbox, time_digits = as.integer(time_digits),
       raw = raw, dataframe = match(frame, modes) - 1L,
       na = choice_code(na, c("null", "string", "omit"), "na", call),
       digits = digits_code(digits, call), digits_signif = inherits(digits, "AsIs"),
       factor_codes = choice_code(factor, c("string", "integer"), "factor", call) == 1L,
       rownames = rownames_code(rownames, call),
       time_epoch = choice_code(time_format, c("iso8601", "epoch"), "time_format", call) == 1L,
       time_zone = zone_option(time_zone, call), force = force,
       indent = check_indent(indent, call))
}

# The 0-based position of `x` among `choices`; the whole vector (a
# signature's default) is its first.
choice_code <- function(x, choices, arg, call) {
  if (is.character(x) && length(x) == length(choices) && all(x == choices)) return(0L)
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_arg(sprintf("`%s` must be one of %s", arg,
                      paste0('"', choices, '"', collapse = ", ")), call)
  }
  match(x, choices) - 1L
}

# `digits`: NA for the shortest exact digits (-1), a number of decimal
# places, or I(n) significant digits.
digits_code <- function(digits, call) {
  signif <- inherits(digits, "AsIs")
  d <- unclass(digits)
  if (length(d) == 1L && is.na(d) && !signif && (is.logical(d) || is.numeric(d))) return(-1L)
  lo <- if (signif) 1 else 0
  if (!is.numeric(d) || length(d) != 1L || is.na(d) || d != trunc(d) || d < lo || d > 17) {
    abort_arg(sprintf("`digits` must be NA, a whole number from 0 to 17, or I(n) for n from 1 to 17"),
              call)
  }
  as.integer(d)
}

rownames_code <- function(rownames, call) {
  if (!is.logical(rownames) || length(rownames) != 1L) {
    abort_arg("`rownames` must be NA, TRUE or FALSE", call)
  }
  if (is.na(rownames)) -1L else as.integer(rownames)
}

# NULL for UTC (the fast way), else the zone's name; "" is the zone of the
# R process.
zone_option <- function(zone, call) {
  if (!is.character(zone) || length(zone) != 1L || is.na(zone)) {
    abort_arg("`time_zone` must be a single string", call)
  }
  if (zone %in% c("UTC", "Etc/UTC", "GMT", "Etc/GMT")) return(NULL)
  if (nzchar(zone) && !zone %in% zone_names()) {
    abort_arg(sprintf("`time_zone` names no time zone known to this system: \"%s\"",
                      msg_text(zone)), call)
  }
  zone
}

# The zone names of the system's database, looked up once a session.
zone_names <- local({
  names <- NULL
  function() {
    if (is.null(names)) names <<- OlsonNames()
    names
  }
})

# The one warning of a write that wrote values with no JSON form as null;
# `count` says how many.
warn_forced <- function(count) {
  warning(structure(
    class = c("tovrel_force_warning", "warning", "condition"),
    list(message = sprintf(
      "%s that JSON cannot represent (an environment, a function, an external pointer or the like) %s written as null",
      if (count == 1) "1 value" else sprintf("%.0f values", count),
      if (count == 1) "was" else "were"), call = NULL, count = count)
  ))
}
