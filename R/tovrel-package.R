#' tovrel: fast, exact and safe JSON and NDJSON
#'
#' Read JSON with [json_read()], [json_read_file()] and [json_read_each()];
#' write it with [json_write()], [json_write_raw()] and [json_write_file()].
#' Every error that tovrel raises is a condition of class `"tovrel_error"`
#' and a more specific class (`"tovrel_parse_error"`, `"tovrel_depth_error"`,
#' `"tovrel_limit_error"`, `"tovrel_memory_error"`, `"tovrel_read_error"`,
#' `"tovrel_write_error"`,
#' `"tovrel_unsupported_type"` or `"tovrel_arg_error"`), so a program can
#' catch it with [tryCatch()].
#'
#' @keywords internal
#' @useDynLib tovrel, .registration = TRUE
"_PACKAGE"

