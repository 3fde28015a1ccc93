#' tovrel: fast, exact and safe JSON and NDJSON
#'
#' Read JSON with [json_read()], [json_read_file()] and [json_read_each()];
#' write it with [json_write()], [json_write_raw()] and [json_write_file()].
#' Every error that tovrel raises is a condition of class `"tovrel_error"`
#' and a more specific class, so a program can catch it with
#' [tryCatch()].
#'
#' @keywords internal
#' @useDynLib tovrel, .registration = TRUE
"_PACKAGE"
