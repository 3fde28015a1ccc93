#' Read JSON
#'
#' `json_read()` reads one JSON document from a string or from raw bytes,
#' `json_read_file()` from a file or connection, and `json_read_each()` reads
#' many documents, one per element of a vector or list.
#'
#' @section From JSON to R:
#' | JSON | R |
#' |---|---|
#' | `null` | `NULL` |
#' | `true`, `false` | `TRUE`, `FALSE` |
#' | integer in \[-2147483647, 2147483647\] | integer |
#' | any other number | double (nearest double; beyond the double range `Inf` or `-Inf`) |
#' | string | character, marked UTF-8 |
#' | object | named list, keys in document order (duplicate keys kept) |
#' | array | see `simplify` |
#'
#' Numbers too large for 64 bits, such as `18446744073709551616`, are read
#' exactly as far as a double allows, never refused. `-2147483648` is R's
#' `NA_integer_`, so it is read as a double. A UTF-8 byte order mark at the
#' start of the input is skipped.
#'
#' @section Integers beyond 2^53:
#' A double holds every integer up to 2^53 (9007199254740992) exactly, but
#' not all beyond: database keys and tweet ids often lie there. `bigint`
#' says what integers that an R integer cannot hold become:
#' * `"double"` (the default): the nearest double. When `bigint` is
#'   neither given nor set for the session (`options(tovrel.bigint = )`) and
#'   a read rounds at least one integer, it warns once, with class
#'   `"tovrel_precision_warning"`, saying how many integers were rounded.
#'   Give `bigint = "double"` to accept the rounding silently.
#' * `"string"`: an integer beyond +-2^53 (or beyond 64 bits) is kept as its
#'   exact decimal text. An array or data-frame column that holds one
#'   becomes a character vector in which every number is its exact text,
#'   booleans `"TRUE"` and `"FALSE"`. Integers that a double holds exactly
#'   stay numbers. Under `simplify = "strict"` strings mixed with numbers
#'   still make a list, as for any number.
#' * `"integer64"`: an integer beyond 32 bits becomes a `bit64::integer64`
#'   (this needs the bit64 package), and so does an array or column of
#'   integers that holds one. An integer beyond the range of integer64
#'   (which keeps -2^63 for its `NA`) is read as `NA`, with a
#'   `"tovrel_precision_warning"`. An array or column that also holds a
#'   number with a fraction or an exponent is a double vector.
#'
#' [json_write()] writes integer64 exactly, so
#' `json_write(json_read(x, bigint = "integer64"))` keeps every such
#' integer. [json_read_each()] and [json_stream_ndjson()] give one warning
#' for all the elements or chunks they read.
#'
#' @section Simplifying arrays:
#' * `"mixed"` (the default): an array of `null`, booleans and numbers
#'   becomes a logical, integer or double vector (the narrowest that holds
#'   them all; `null` is `NA`); an array of strings and `null` a character
#'   vector; an array of strings mixed with booleans and numbers a character
#'   vector too, as jsonlite, readr and databases give such a column: each
#'   number in its shortest exact digits, which read back as the same number
#'   (`0.30000000000000004`, `100000`, `1e21`; integers in full, numbers too
#'   large for a double as written), booleans as `"TRUE"` and `"FALSE"`. An
#'   array of objects becomes a data frame (see below). Anything else, such
#'   as an array holding arrays among other values, stays a list.
#' * `"strict"`: as `"mixed"`, except that strings mixed with other scalars
#'   stay a list, so that no number or boolean is turned into text. Choose
#'   it when such a mix is a fault in the data that you would rather see
#'   than have glossed over, or when every number must stay a number (a
#'   column that is numeric in most files of a collection, say).
#' * `"none"`: every array is a list, at every depth.
#'
#' An empty array is `list()`, as jsonlite reads it, unless it sits in a
#' list (a list column, or an array that stays a list) beside values that
#' all give it one type: among plain vectors it is an empty vector of the
#' first one's type (`character(0)` among character vectors, `logical(0)`
#' among logical ones), among data frames a data frame of no rows and no
#' columns. A `NULL` among them (`null`, a missing cell) leaves it
#' `list()`, as it does in jsonlite.
#'
#' With `matrix = TRUE` (the default) an array of arrays of one length whose
#' values would all make one vector type becomes a matrix, one row per inner
#' array (as jsonlite's `simplifyMatrix`): `[[1, 2], [3, 4]]` is
#' `matrix(c(1L, 3L, 2L, 4L), 2)`. Deeper nesting of equal arrays becomes an
#' array of more dimensions (at most 32), `x[i, j, k]` being element
#' `[i][j][k]`. Ragged arrays, empty inner arrays and inner arrays holding
#' objects stay lists, whose elements are simplified on their own. GeoJSON
#' and TopoJSON coordinates then take a matrix per ring or arc instead of a
#' vector per point. With `matrix = FALSE` every array of arrays is a list
#' of vectors.
#'
#' An array of objects (records) becomes a data frame with one row per
#' record and one column per distinct key, in the order keys are first met.
#' A record without a key gives `NA` in that column. Each column is typed
#' like an array; a column that holds arrays or objects, or (under
#' `simplify = "strict"`) strings mixed with other scalars, is a list column.
#' A key that appears twice in one record is an error, since a column holds
#' one value per row. When every record holds a string under the key
#' `"_row"`, no two alike (as [json_write()] and `jsonlite::toJSON()` write
#' character row names), those are the data frame's row names and the key
#' gives no column, as jsonlite reads them; otherwise `"_row"` is a column
#' like any other.
#'
#' A column whose cells are objects (or `null`, or missing) is by default
#' (`nested = "data.frame"`) a data-frame column, one row per record, as
#' jsonlite makes it. With `nested = "list"` it is a list column of named
#' lists; with `nested = "flatten"` its fields become columns of the parent named
#' `parent.child`, placed after the other columns as `jsonlite::flatten()`
#' places them. Both work at any depth. A record without the object, or
#' with `null`, has `NA` in every column made from it. A column that mixes
#' objects with other values stays a list column.
#'
#' @section The cell budget:
#' A data frame of n records and k columns takes n * k cells, and all data
#' frames of one document share `max_cells` cells, those that `nested`
#' makes of objects inside records included. A hostile document can make a
#' data frame with very many sparse columns out of little text (n records,
#' each with a key of its own, make n^2 cells); the budget stops that early,
#' with a `"tovrel_limit_error"` that names `max_cells`, before the memory
#' is spent. Dense data never need more cells than their text has bytes, so
#' with `max_cells = NULL` (the default) the budget is the larger of 5e7 and
#' the input's size in bytes (for [json_read_each()], each element's size,
#' or with `data_frame = TRUE` the size of all the elements); a number given
#' is used as it is. With `max_cells = 0` no data frame is made:
#' arrays of records stay lists of named lists. Budgets above 2^52 count as
#' 2^52.
#'
#' @section Queries:
#' `query` reads only the values that JSON Pointers select; the rest of the
#' document is parsed but never converted to R. A pointer is `""` (the whole
#' document) or a sequence of `/`-prefixed tokens, each an object key or an
#' array index counted from 0, with `~` written `~0` and `/` written `~1`:
#' `"/statuses/0/user/name"`. A single pointer gives its value; several
#' give a list with one element per pointer, in order, each named by its
#' name in `query` or else by the pointer.
#' A pointer that matches nothing (a missing key, an index past the end, a
#' token into a string or number) gives `NULL`. A malformed pointer (not
#' empty and not starting with `/`, or a `~` not followed by `0` or `1`) is a
#' `"tovrel_arg_error"` before anything is read. Selected values are
#' converted with the other options, as whole documents are.
#'
#' @section Relaxed JSON:
#' Strict JSON (RFC 8259) is read unless `allow` names relaxations, as
#' configuration files and hand-edited data often need:
#'
#' | `allow` | accepts |
#' |---|---|
#' | `"comments"` | `// to the end of the line` and `/* blocks */` |
#' | `"trailing_commas"` | one comma after the last element or member: `[1, 2,]` |
#' | `"nan_inf"` | `NaN`, `Infinity` and `-Infinity` (any case, also `inf`), read as R's `NaN`, `Inf` and `-Inf` |
#' | `"single_quotes"` | strings in single quotes: `'text'` |
#' | `"unquoted_keys"` | keys without quotes: `{a: 1}` |
#' | `"bom"` | a byte order mark at the start of every NDJSON line (one at the start of any input is always skipped) |
#' | `"json5"` | JSON5: all of the above, and numbers such as `0x1F`, `.5`, `5.` and `+1`, JSON5's escapes (`\x41`, `\'`, an escaped line end) and white space, which in JSON5 includes the byte order mark U+FEFF anywhere white space may stand (so every NDJSON line may start with one, as `"bom"` allows) |
#' | `"invalid_unicode"` | invalid UTF-8 in strings and keys: each bad sequence becomes U+FFFD, so R strings stay valid UTF-8; a string argument invalid in its declared encoding is then read as its bytes |
#'
#' What is not named stays an error. A hexadecimal integer too large for 64
#' bits is read as the nearest double. [json_validate()] and [json_format()]
#' take `allow` too; [json_format()] writes relaxed input as strict JSON.
#'
#' @section Column types:
#' `col_types` fixes the types of data-frame columns instead of inferring
#' them from the values, so that every read of alike records (the chunks
#' of [json_stream_ndjson()], the files of [json_read_files()]) gives the
#' same columns and classes. A prototype, a zero-row data frame such as
#' `json_read_ndjson_file(f, data_frame = TRUE, n_max = 1000)[0, ]`, gives
#' the result exactly its columns in its order (a data-frame column in it
#' describes an object inside the records); keys it does not name are left
#' out and never converted. A named vector of type names fixes the columns
#' it names and leaves the others to inference; it adds the columns that no
#' record holds. The types and what each JSON value becomes:
#'
#' | type | fits | `null`, missing key |
#' |---|---|---|
#' | `"logical"` | `true`, `false` | `NA` |
#' | `"integer"` | integers within R's integers (also as `2.0`) | `NA` |
#' | `"double"` | any number | `NA` |
#' | `"character"` | strings; numbers as their exact text (integers digit for digit, `12345678901234567890` stays so; other numbers in their shortest exact form); booleans as `"TRUE"` and `"FALSE"`, as `simplify = "mixed"` writes them | `NA` |
#' | `"integer64"` | integers within integer64 (needs bit64) | `NA` |
#' | `"Date"` | strings `YYYY-MM-DD`; numbers as days since 1970-01-01 | `NA` |
#' | `"POSIXct"` | strings `YYYY-MM-DD[THH:MM[:SS[.fff]]]` (`T` or a space) with `Z`, an offset (`+01:00`, `+0100`, `+01`) or no zone; numbers since 1970-01-01T00:00:00Z (see below) | `NA` |
#' | `"factor"` | strings among the prototype's levels (by name alone, the levels are the strings read, sorted) | `NA` |
#' | `"list"` | anything, read as [json_read()] reads it | `NULL` |
#' | `"json"` | anything, as its minified JSON text (class `"json"`) | `NA` |
#'
#' A POSIXct column is in UTC unless a prototype's column (in a data frame,
#' or an element of a list: `list(t = as.POSIXct(character(), tz =
#' "Europe/Paris"))`) has another `tzone`. A time without a zone, such as
#' `"2024-01-01 10:00:00"` (as `jsonlite::toJSON(POSIXt = "string")` writes
#' it), is a wall-clock time in that zone: a time in the gap of a change to
#' summer time is taken with the offset before the change (so
#' `"2024-03-31 02:30:00"` in Paris is 03:30 summer time, as Python and Java
#' read it), a time that comes twice as the first of them. A number below 1e11
#' in magnitude counts seconds, a larger one milliseconds (as
#' `toJSON(POSIXt = "epoch")` and `json_write(time_format = "epoch")` write
#' them): seconds up to the year 5138, milliseconds from 1973-03-03 on, and
#' before 1966-10-31. A prototype's attribute `epoch`, `"s"` or `"ms"`, fixes
#' the unit instead, e.g. `structure(.POSIXct(double(), tz = "UTC"), epoch =
#' "ms")`. Dates and times more than 1e8 days away from 1970 do not fit.
#'
#' Conversions that lose nothing happen silently. Any other value (a string
#' in an integer column, `1.5` in an integer column, an object in a double
#' column, a date that does not parse, a boolean in an integer column)
#' becomes `NA`, and the call gives one warning of class
#' `"tovrel_type_warning"` with their count and the first place: the line
#' (NDJSON), element ([json_read_each()]) or record, and the column, also
#' in the condition's fields `count`, `line`/`element`/`record` and
#' `column`. An unknown type name is a `"tovrel_arg_error"` listing the
#' known ones.
#'
#' @section Errors:
#' Every error is a condition of class `"tovrel_error"` and one of:
#' * `"tovrel_parse_error"`: the input is not JSON, is not valid text in its
#'   declared encoding, holds a string R cannot store (an embedded
#'   `\u0000`), or has a record with a key twice. When the input is not
#'   JSON, the first line of the message gives the byte (counted from 0)
#'   where reading stopped, and a second line gives the line and the column
#'   (counted from 1, the column in characters) with an excerpt of that line
#'   and a caret under the position. The condition holds them as its fields
#'   `byte`, `line` and `column`, and `file` when a file was read. A string
#'   that is the path of a file or a URL, and a file or text that looks like
#'   NDJSON, get a hint naming the function that reads them; so do text that
#'   looks like the path of a file that does not exist (naming the working
#'   directory), and relaxed JSON read without `allow` (a comment, a
#'   trailing comma, single quotes, a key without quotes, `NaN`, a number of
#'   JSON5: the hint names the relaxation that reads it);
#' * `"tovrel_depth_error"`: arrays and objects nest deeper than 1000 levels;
#' * `"tovrel_limit_error"`: data frames would exceed `max_cells`, or
#'   compressed input inflates beyond the option `tovrel.max_inflate` (see
#'   [reader_options]);
#' * `"tovrel_memory_error"`: the machine ran out of memory while parsing
#'   (this says nothing about the input, which may well be valid JSON);
#' * `"tovrel_read_error"`: a file or connection cannot be read, or its
#'   gzip, bzip2 or xz data are truncated or corrupt (the message names the
#'   file);
#' * `"tovrel_arg_error"`: an argument is unusable (raised before reading),
#'   such as a file that does not exist or is a folder. JSON text given to
#'   a file reader as its path gets a hint naming the reader of text.
#'
#' @param x For `json_read()`: a single string of JSON text (in any declared
#'   encoding; it is converted to UTF-8, or, when it is native text in a
#'   UTF-8 locale as `readLines()` gives it, only checked), or a raw vector
#'   of UTF-8 bytes. A character vector of several strings is taken as the
#'   lines of one text (as `readLines()` gives them) and joined by line
#'   feeds, as `jsonlite::fromJSON()` does.
#'   For `json_read_each()`: a character vector (`NA` elements read as
#'   `NULL`), or a list whose elements are strings or raw vectors.
#' @inheritParams reader_options
#' @return `json_read()` and `json_read_file()`: the R value of the
#'   document. `json_read_each()`: a list with one value per element of `x`
#'   (`NULL` for an `NA` element), with the names of `x`; with
#'   `data_frame = TRUE` a data frame with one row per element (a row of
#'   `NA` for an `NA` element). Its errors start with `"element N: "`.
#' @seealso [reader_options] for the options every reader takes and how to
#'   set their defaults for a session; [json_validate()] to check text
#'   without converting it.
#' @export
#' @examples
#' json_read('{"name": "Ada", "born": 1815, "langs": ["en", "fr"]}')
#' json_read('[{"id": 1, "ok": true}, {"id": 2, "note": "late"}]')
#' json_read('[1, "a", true]')
#' json_read('[1, "a", true]', simplify = "strict")
#' json_read('[[1, 2], [3]]', simplify = "none")
#'
#' # integers beyond 2^53
#' json_read('{"id": 505874924095815681}', bigint = "string")
#' if (requireNamespace("bit64", quietly = TRUE)) {
#'   json_read('[1, 505874924095815681]', bigint = "integer64")
#' }
#' # numbers among strings keep every digit
#' json_read('["a", 0.30000000000000004, 100000]')
#'
#' # row names written as "_row" come back
#' json_read(json_write(data.frame(x = 1:2, row.names = c("a", "b"))))
#'
#' # matrices and arrays
#' json_read('[[1, 2], [3, 4], [5, 6]]')
#' json_read('[[1, 2], [3, 4], [5, 6]]', matrix = FALSE)
#' json_read('{"coordinates": [[[0, 0], [1, 0], [1, 1]]]}')
#'
#' # objects inside records
#' users <- '[{"id": 1, "geo": {"lat": 48.1, "lon": 11.6}}, {"id": 2}]'
#' str(json_read(users))
#' str(json_read(users, nested = "list"))
#' json_read(users, nested = "flatten")
#'
#' # errors are classed conditions
#' tryCatch(
#'   json_read('{"a": [1, 2,]}'),
#'   tovrel_parse_error = function(e) conditionMessage(e)
#' )
#' err <- tryCatch(json_read('{\n  "a": [1, 2,]\n}'), tovrel_parse_error = identity)
#' cat(conditionMessage(err))
#' c(err$byte, err$line, err$column)
#' tryCatch(
#'   json_read('[{"a": 1, "b": 2}, {"a": 3}]', max_cells = 3),
#'   tovrel_limit_error = function(e) conditionMessage(e)
#' )
#'
#' # JSON Pointers select values without converting the rest
#' doc <- '{"user": {"name": "Ada", "langs": ["en", "fr"]}, "n": 2}'
#' json_read(doc, query = "/user/langs/1")
#' json_read(doc, query = c(name = "/user/name", n = "/n", none = "/x"))
#' json_read(doc, query = c("/n", "/user/langs"))
#'
#' json_read_each(c(a = "1", b = "[true, null]", c = NA))
#' # a column of JSON text, one row per element
#' json_read_each(c('{"id": 1, "tag": "a"}', NA, '{"id": 3}'), data_frame = TRUE)
#' json_read_each(c("[1, 2]", "[1, 2", "{}"), on_error = "skip")
#'
#' # relaxed JSON
#' json_read("{name: 'config', debug: true, /* off */ level: NaN,}", allow = "json5")
#' json_read("[1, 2, ] // last", allow = c("trailing_commas", "comments"))
#'
#' # column types fixed up front
#' recs <- '[{"id": 1, "day": "2024-01-02", "x": true}, {"id": 2, "day": null}]'
#' str(json_read(recs, col_types = c(id = "double", day = "Date")))
#' str(json_read(recs, col_types = data.frame(day = as.Date(character()), id = integer())))
#'
#' path <- system.file("extdata", "stations.json", package = "tovrel")
#' head(json_read_file(path))
json_read <- function(x, simplify = "mixed", max_cells = NULL, bigint = "double",
                      matrix = TRUE, nested = "data.frame", query = NULL, allow = character(),
                      col_types = NULL, threads = NULL) {
  # Text and nothing else, the common call: one native read with the
  # options of the session, checked once (see default_text_options()).
  # Anything else comes back as an environment, which no JSON value reads
  # as, and takes the way below.
  if (nargs() == 1L) {
    opts <- session_cache$text
    if (is.null(opts)) opts <- default_text_options()
    out <- .Call(tovrel_read, x, opts)
    if (!is.environment(out)) {
      return(if (is.null(opts[["frames"]])) out else output_frames(out, opts))
    }
    session_cache$text <- NULL
  }
  opts <- route_options(with_col_types(reader_options(one = TRUE), col_types))
  if (!is.null(query)) opts$query <- check_query(query)
  x <- json_input(x)
  opts$on_error <- read_text_failed
  out <- .Call(tovrel_read, x, opts)
  if (!is.null(opts[["col_types"]])) warn_unmatched_types(opts, value_keys(out))
  output_frames(out, opts)
}

#' @rdname json_read
#' @param data_frame For `json_read_each()`: `TRUE` to read the elements as
#'   the records of one data frame, one row per element, as
#'   [json_read_ndjson()] reads lines with `data_frame = TRUE` (each element
#'   must hold a JSON object; needs `simplify` other than `"none"` and
#'   `max_cells` above 0). The cell budget is then that of all the rows.
#' @export
json_read_each <- function(x, simplify = "mixed", max_cells = NULL, bigint = "double",
                           matrix = TRUE, nested = "data.frame", query = NULL,
                           allow = character(), on_error = "stop", col_types = NULL,
                           threads = NULL,
                           data_frame = FALSE) {
  opts <- with_col_types(ndjson_options(reader_options(), data_frame, query), col_types)
  # A column that is all NA may well be logical.
  if (is.logical(x) && !is.object(x) && all(is.na(x))) x <- as.character(x)
  check_each_x(x)
  # A failure names the element it came from; the condition keeps its class.
  out <- withCallingHandlers(
    .Call(tovrel_read_each, x, opts),
    tovrel_error = function(e) stop(cell_hint(element_context(e, x)))
  )
  # Skipping, a list holds the conditions of the elements left out in its
  # attribute "failed"; rows list them in "skipped".
  failed <- attr(out, "failed", exact = TRUE)
  if (!is.null(failed)) {
    attr(out, "failed") <- NULL
    at <- which(!vapply(failed, is.null, NA))
    if (length(at)) attr(out, "skipped") <- skipped_table("element", as.numeric(at), failed[at])
  }
  out <- report_skipped(out, attr(out, "skipped", exact = TRUE))
  if (!is.null(opts[["col_types"]])) warn_unmatched_types(opts, value_keys(out))
  output_frames(out, opts)
}

check_each_x <- function(x, call = sys.call(-1)) {
  if (is.character(x)) return(invisible(x))
  if (is.list(x)) {
    ok <- vapply(x, function(e) is.raw(e) || (is.character(e) && length(e) == 1L), NA)
    if (all(ok)) return(invisible(x))
    i <- which(!ok)[[1L]]
    abort_arg(sprintf("`x[[%d]]` must be a single string or a raw vector, not %s",
                      i, describe_type(x[[i]])), call)
  }
  abort_arg(sprintf(
    "`x` must be a character vector or a list of strings and raw vectors, not %s",
    describe_type(x)
  ), call)
}

# A parse error of json_read_each(x), "element N: ...", shown with its
# position in element N.
element_context <- function(e, x) {
  i <- e$element
  if (is.null(i) || !inherits(e, "tovrel_parse_error")) return(e)
  prefix <- sprintf("element %.0f: ", i)
  e$message <- substring(conditionMessage(e), nchar(prefix) + 1L)
  e <- read_one_context(e, json_input(x[[i]]))
  e$message <- paste0(prefix, conditionMessage(e))
  e
}

#' @rdname json_read
#' @param file A path to a file, a URL (a string starting `http://`,
#'   `https://` or `ftp://`), or a connection. Files compressed with
#'   gzip, bzip2 or xz (told by their first bytes, not their names) are
#'   decompressed on the fly and checked to their end. A path is opened
#'   once, so a FIFO can be read. A connection is read from where it
#'   stands and left open if it was open; one in text mode is read as text,
#'   which R converts from its declared `encoding`. A connection not yet
#'   open is opened in its own mode: `file()` and `url()` in text mode
#'   (honouring a declared `encoding`), others in binary; but a `gzfile()`,
#'   `bzfile()` or `xzfile()` not yet open is read by its path, so that its
#'   data are checked to their end as a path's are (one already open is
#'   read as R decompresses it, which does not notice data cut short).
#'
#'   A URL is fetched with libcurl (as R's [url()] fetches it, with the
#'   user agent `getOption("HTTPUserAgent")`) and read as a file is,
#'   decompressed by its first bytes. A failure to fetch it (a refused
#'   connection, a timeout after `getOption("timeout")` seconds without a
#'   byte, an HTTP error status) is a `"tovrel_read_error"` naming the URL,
#'   whose field `status` holds the HTTP status where there is one. An
#'   interrupt is heeded within about a second, also while a server that
#'   has stopped sending is awaited.
#' @export
json_read_file <- function(file, simplify = "mixed", max_cells = NULL, bigint = "double",
                           matrix = TRUE, nested = "data.frame", query = NULL,
                           allow = character(), col_types = NULL, threads = NULL) {
  # A path and nothing else, the common call: one native read with the
  # options of the session, checked once. Anything but a single path, and
  # compressed files, FIFOs and devices, are left to the way below.
  if (nargs() == 1L) {
    opts <- session_cache$path
    if (is.null(opts)) opts <- default_path_options()
    out <- .Call(tovrel_read_files, file, opts)
    if (is.null(attr(out, "fallback", exact = TRUE))) {
      return(if (is.null(opts[["frames"]])) out[[1L]] else output_frames(out[[1L]], opts))
    }
  }
  opts <- with_col_types(file_read_options(reader_options(one = TRUE), query), col_types)
  if (!is_connection(file)) {
    out <- read_paths(check_path(file), file, opts, arg = "file")[[1L]]
    if (!is.null(opts[["col_types"]])) warn_unmatched_types(opts, value_keys(out))
    return(output_frames(out, opts))
  }
  name <- file_name(file)
  bytes <- read_all_bytes(file)
  out <- withCallingHandlers(
    with_parse_context(read_one(bytes, opts), bytes, file = name,
                       ndjson_hint = "json_read_ndjson_file()"),
    tovrel_limit_error = function(e) stop(cell_hint(e))
  )
  if (!is.null(opts[["col_types"]])) warn_unmatched_types(opts, value_keys(out))
  output_frames(out, opts)
}

#' Check that text is JSON
#'
#' Scans the text without building a document, so it is much quicker than
#' [json_read()] and needs no memory for valid input. Invalid input gives
#' `FALSE`, not an error; an error is raised only for an unusable argument
#' (a `"tovrel_arg_error"`: `x` not a single string or raw vector, `reason`
#' not `TRUE` or `FALSE`) and when memory runs out (see below). It checks
#' the JSON grammar only: a
#' document nested deeper than 1000 levels, or holding a string with
#' `\u0000`, is valid JSON that [json_read()] still refuses.
#'
#' @param x A single string, or a raw vector of UTF-8 bytes; a character
#'   vector of several strings is taken as the lines of one text.
#' @param allow Relaxations of JSON to accept, as in [json_read()]: with
#'   them the check is whether [json_read()] with the same `allow` reads the
#'   text.
#' @param reason `TRUE` to say why invalid input is invalid: the `FALSE`
#'   result then carries an attribute `"error"`, the condition that
#'   [json_read()] raises for `x` (with the position, the line, the column
#'   and the excerpt of its message).
#' @return `TRUE` if `x` holds exactly one JSON document, else `FALSE`
#'   (also for `NA` and for text that is invalid in its declared encoding).
#'   Input that the scan does not find valid (or that nests deeper than
#'   65536 levels) is parsed to be sure; when there is not enough memory for
#'   that, it raises a `"tovrel_memory_error"` instead of answering.
#' @export
#' @examples
#' json_validate('{"a": [1, 2]}')
#' json_validate('{"a": [1, 2,]}')
#' json_validate("1 2")
#' json_validate(charToRaw("[true]"))
#' json_validate('{"a": [1, 2,]}', allow = "trailing_commas")
#'
#' # why it is invalid
#' res <- json_validate('{"a": [1, 2,]}', reason = TRUE)
#' res
#' attr(res, "error")$column
#' cat(conditionMessage(attr(res, "error")))
json_validate <- function(x, reason = FALSE, allow = character()) {
  check_flag(reason)
  x <- json_input(x, allow_na = TRUE)
  opts <- if (!missing(allow)) relaxed_options(list(), allow, "stop")
  ok <- if (!is.null(opts$allow)) .Call(tovrel_validate, x, opts)
    else if (is.raw(x)) .Call(tovrel_validate_raw, x)
    else .Call(tovrel_validate_str, x)
  if (ok || !reason) return(ok)
  err <- read_error(x, c(list(simplify = 0L, max_cells = 0), opts))
  structure(ok, error = err)
}

# The condition that reading x with `opts` raises (NULL if it reads).
read_error <- function(x, opts, call = sys.call(-1)) {
  tryCatch({
    x <- json_input(x, call = call)
    read_one(x, opts)
    NULL
  }, tovrel_parse_error = function(e) read_one_context(e, x), tovrel_error = identity)
}

# The input of one document: a string or a raw vector. A string declared as
# bytes is passed on as its bytes, since R will not translate it to UTF-8.
json_input <- function(x, arg = "x", allow_na = FALSE, call = sys.call(-1)) {
  if (is.raw(x)) return(x)
  if (is.character(x) && length(x) > 1L) return(joined_lines(x, arg, call))
  if (!is.character(x) || length(x) != 1L) {
    abort_arg(sprintf(
      "`%s` must be a single string or a raw vector, not %s", arg, describe_type(x)
    ), call)
  }
  if (is.na(x)) {
    if (allow_na) return(x)
    abort_arg(sprintf("`%s` must be JSON text, not NA", arg), call)
  }
  if (Encoding(x) == "bytes") charToRaw(x) else x
}

# The lines of a text, as readLines() gives them, joined into one text by
# line feeds (raw bytes if any line is marked "bytes"), so that positions
# in errors count lines as the vector does.
joined_lines <- function(x, arg = "x", call = sys.call(-1)) {
  if (anyNA(x)) {
    abort_arg(sprintf("`%s` is a vector of lines of text, but line %d is NA",
                      arg, which(is.na(x))[[1L]]), call)
  }
  if (!any(Encoding(x) == "bytes")) return(paste(x, collapse = "\n"))
  bytes <- lapply(x, function(line) c(charToRaw(line), as.raw(10L)))
  out <- unlist(bytes, use.names = FALSE)
  out[-length(out)]
}

read_one <- function(x, opts) .Call(tovrel_read, x, opts)

# Raises the error e of json_read(x) called with x alone, as the calling
# handlers of the general way do.
read_text_failed <- function(e, x) {
  if (inherits(e, "tovrel_parse_error")) stop(read_one_context(e, x))
  stop(cell_hint(e))
}

# A parse error of read_one(x) shown with its position (see errors.R).
read_one_context <- function(e, x) {
  parse_context(e, x, file_hint = "json_read_file()", ndjson_hint = "json_read_ndjson()",
                url_hint = "json_read_file()")
}

describe_type <- function(x) {
  if (is.character(x) || is.list(x) || is.atomic(x)) {
    sprintf("%s of length %d", typeof(x), length(x))
  } else {
    sprintf("an object of type '%s'", typeof(x))
  }
}
