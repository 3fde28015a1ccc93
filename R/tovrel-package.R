#' tovrel: fast, exact and safe JSON and NDJSON
#'
#' Reads JSON into typed vectors, matrices and data frames, and writes R
#' values as JSON, with the yyjson C library.
#'
#' @section Reading:
#' * [json_read()]: one document from a string or raw bytes.
#' * [json_read_file()]: one document from a file (compressed or not) or a
#'   connection.
#' * [json_read_each()]: one document per element of a character vector or
#'   list.
#' * [json_read_files()]: many files at once, in one or more processes: the
#'   records of all of them in one data frame, or their values in a list.
#' * [json_read_ndjson()]: NDJSON text, a value per line or one data frame.
#' * [json_read_ndjson_file()]: the same from a file or connection.
#' * [json_stream_ndjson()]: NDJSON of any size, a chunk of lines at a time.
#' * [json_stream_array()]: one JSON array of any size (or the array a JSON
#'   Pointer selects), a chunk of elements at a time.
#' * [json_col_types()]: the column types of every record of some inputs,
#'   for `col_types`.
#' * [json_validate()]: whether text is JSON, without converting it.
#'
#' The readers share their options ([reader_options]), whose defaults can
#' be set for the session with `options(tovrel.<name> = value)`.
#'
#' @section Writing:
#' * [json_write()]: JSON text, printed as the JSON itself.
#' * [json_write_raw()]: the same as bytes.
#' * [json_write_each()]: one JSON text per element of a list or row of a
#'   data frame.
#' * [json_write_file()]: to a file (compressed by its name) or a
#'   connection.
#' * [json_write_ndjson()], [json_write_ndjson_raw()]: records as NDJSON.
#' * [json_write_ndjson_file()]: the same to a file, in chunks of records.
#'
#' @section Reformatting and more:
#' * [json_format()]: JSON text re-indented or minified, without converting
#'   it.
#' * [json_format_file()]: the same from file to file.
#' * [json_build_info()]: the yyjson release, how it is linked, and the
#'   fixed limits.
#'
#' Moving over from jsonlite: `vignette("jsonlite", package = "tovrel")`.
#'
#' @section Errors:
#' Every error that tovrel raises is a condition of class `"tovrel_error"`
#' and a more specific class (`"tovrel_parse_error"`, `"tovrel_depth_error"`,
#' `"tovrel_limit_error"`, `"tovrel_memory_error"`, `"tovrel_read_error"`,
#' `"tovrel_write_error"`, `"tovrel_unsupported_type"` or
#' `"tovrel_arg_error"`), so a program can catch it with [tryCatch()].
#'
#' @keywords internal
#' @useDynLib tovrel, .registration = TRUE
"_PACKAGE"
