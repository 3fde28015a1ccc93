# The column types of every record of some inputs, for `col_types`.

#' Column types from every record
#'
#' Scans the records of one or many inputs, each an array of records or
#' NDJSON (told apart by their content: an input whose first value is an
#' array is an array of records, any other is NDJSON, one record per
#' value), and returns the prototype that `col_types` takes: a data frame
#' of no rows whose columns have the types that hold every value met. The
#' values are looked at, never converted to R, and the inputs are read in
#' blocks, so that memory follows the records' keys, not their number.
#' Give the prototype to [json_read_file()], [json_read_ndjson_file()],
#' [json_read_files()], [json_stream_ndjson()] or [json_stream_array()] to
#' read every part of the data with the same columns and types.
#'
#' @section Widening:
#' Each key becomes a column, in the order the keys are first met, even a
#' key met in one record only. Its type is the narrowest that holds every
#' value it has, `null` counting for none:
#'
#' | values of the key | column |
#' |---|---|
#' | `null` only, or booleans | logical |
#' | integers within R's integers | integer |
#' | integers and other numbers | double |
#' | integers beyond R's integers | double; `integer64` under `bigint = "integer64"` (with no fraction among them); character under `bigint = "string"` when one lies beyond 2^53 |
#' | strings, with or without numbers and booleans | character (numbers in their exact digits, booleans `"TRUE"` and `"FALSE"`, as `simplify = "mixed"` writes them) |
#' | objects | a data-frame column, whose own columns follow these rules (a list column under `nested = "list"`) |
#' | arrays, objects with other values, booleans with numbers | a list column |
#'
#' @inheritParams reader_options
#' @param files Paths of local files, URLs (`http://`, `https://`, `ftp://`),
#'   a connection, or a list of connections and paths, read as
#'   [json_read_file()] reads them (compressed files included). `NULL` when
#'   `text` is given.
#' @param text JSON text instead of files: a character vector with one
#'   input per element, a raw vector of one input, or a list of strings and
#'   raw vectors. Text is never taken for a path, nor a path for text.
#' @param n_max The most records to scan in each input.
#' @return A data frame of no rows: the prototype.
#' @export
#' @examples
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' proto <- json_col_types(events)
#' str(proto)
#' str(json_read_ndjson_file(events, data_frame = TRUE, col_types = proto))
#'
#' json_col_types(text = c('[{"id": 1, "gross": 2}]', '{"id": 2, "gross": 2767891499}'))
json_col_types <- function(files = NULL, text = NULL, bigint = "double", nested = "data.frame",
                           allow = character(), n_max = Inf) {
  opts <- coded_options(list(simplify = "strict", max_cells = NULL, bigint = bigint, matrix = TRUE,
                             nested = nested, allow = allow, on_error = "stop", threads = NULL),
                        bigint_warn = FALSE, call = sys.call())
  inputs <- type_inputs(files, text)
  if (!identical(n_max, Inf)) check_whole(n_max, "n_max", Inf)
  col_types_of(inputs$inputs, opts, n_max = n_max, names = inputs$names)
}

# The inputs of json_col_types(): list(inputs, names), the names for errors
# (NULL: unnamed text).
type_inputs <- function(files, text, call = sys.call(-1)) {
  if (is.null(files) == is.null(text)) abort_arg("give either `files` or `text`", call)
  if (!is.null(text)) {
    if (is.raw(text)) text <- list(text)
    ok <- is.character(text) && !anyNA(text) ||
      is.list(text) && all(vapply(text, function(x) is.raw(x) || (is.character(x) && length(x) == 1L && !is.na(x)), NA))
    if (!ok) abort_arg("`text` must be a character vector, a raw vector or a list of strings and raw vectors", call)
    inputs <- lapply(text, function(x) if (is.raw(x)) x else charToRaw(enc2utf8(x)))
    return(list(inputs = inputs, names = NULL))
  }
  if (is_connection(files)) files <- list(files)
  if (is.character(files)) {
    if (anyNA(files) || !all(nzchar(files))) abort_arg("`files` must not hold NA or empty strings", call)
    files <- as.list(files)
  }
  if (!is.list(files) || !all(vapply(files, function(f) is_connection(f) || (is.character(f) && length(f) == 1L), NA))) {
    abort_arg("`files` must be paths, URLs, a connection or a list of them", call)
  }
  for (i in seq_along(files)) {
    f <- files[[i]]
    if (!is.character(f) || is_url(f)) next
    if (!file.exists(f) && looks_like_json_text(f)) {
      abort_arg(sprintf("`files[[%d]]` is JSON text, not the path of a file; give text as `text`", i), call)
    }
    check_path(f, "files", call)
  }
  list(inputs = files, names = vapply(files, file_name, ""))
}

# The prototype of the records of `inputs` (paths, URLs, connections or raw
# vectors), gathered by the array scanner and the native type scan. With
# `tokens` (a stream's pointer) each input is the array they select.
col_types_of <- function(inputs, opts, tokens = NULL, n_max = Inf, names = NULL) {
  types <- .Call(tovrel_types_new)
  automatic <- is.null(tokens)
  for (i in seq_along(inputs)) {
    name <- if (is.null(names)) NULL else names[[i]]
    scan <- array_scan_args(if (automatic) character() else tokens, opts, 10000L, n_max,
                            automatic = automatic)
    withCallingHandlers(
      array_blocks(inputs[[i]], scan, function(chunk, start, reader, first) {
        withCallingHandlers(
          .Call(tovrel_types_add, types, chunk, list(start$sequence, first, opts, reader)),
          tovrel_parse_error = function(e) {
            if (is_invalid_json(e)) stop(chunk_parse_error(e, chunk, start, reader, name, start$after))
          }
        )
        NULL
      }, FALSE),
      tovrel_error = function(e) {
        if (length(inputs) > 1L && !grepl("^(file|text) ", conditionMessage(e))) {
          e$message <- if (is.null(name)) sprintf("text %d: %s", i, conditionMessage(e))
                       else sprintf("file '%s': %s", display_name(name), conditionMessage(e))
          stop(e)
        }
      }
    )
  }
  .Call(tovrel_types_frame, types, opts)
}
