#' Reformat JSON text
#'
#' `json_format()` re-indents or minifies JSON without converting it to R
#' values, and `json_format_file()` does the same from file to file. The
#' document is parsed and written again, so only its layout changes:
#'
#' * numbers keep the exact text they were written with (`1.0`, `1e400`,
#'   `-0`, integers of any length);
#' * object keys keep their order, and duplicate keys are kept;
#' * strings hold the same characters, written with escapes only where JSON
#'   requires them: `"\u00e9"` and `"\/"` become the characters they stand
#'   for, while quotes, backslashes and control characters stay escaped;
#' * a byte order mark at the start is dropped; no final newline is added
#'   to the text (`json_format_file()` ends the file with one).
#'
#' Invalid input is an error of class `"tovrel_parse_error"`, reported as
#' [json_read()] reports it (with the line, the column and an excerpt);
#' memory exhausted while reading or writing the text is an error of class
#' `"tovrel_memory_error"`.
#'
#' @param x A single string of JSON text, or a raw vector of UTF-8 bytes; a
#'   character vector of several strings is taken as the lines of one text.
#' @param pretty `TRUE` to put each object member, and each element of an
#'   array that holds objects or arrays, on a line of its own, indented by
#'   `indent` spaces per level, while an array of scalars stays on one line
#'   (`[1, 2, 3]`), as `jsonlite::prettify()` and `jsonlite::toJSON(pretty =
#'   TRUE)` lay them out; `FALSE` for compact text without any whitespace.
#'   Indented text may nest at most 1000 levels deep (deeper, every line
#'   would carry more indentation than the text has bytes; compact text has
#'   no limit): deeper text is an error of class `"tovrel_depth_error"`.
#' @param indent The number of spaces per level, from 0 to 16, when `pretty`
#'   is `TRUE`; 0 gives compact text.
#' @param allow Relaxations of JSON to accept in the input, as in
#'   [json_read()]. The output is strict JSON all the same: comments are
#'   dropped, strings and keys written in double quotes, numbers in a form
#'   JSON lacks (`0x1F`, `.5`, `+1`) written as JSON numbers, `NaN` and
#'   infinities as `null` (JSON has no such numbers), and invalid UTF-8 as
#'   U+FFFD.
#' @return `json_format()`: the formatted text, of the type of `x`: for a
#'   string, a character string (marked UTF-8) of class `c("tovrel_json",
#'   "json", "character")`, which prints as the JSON itself as
#'   [json_write()]'s text does; for a raw vector, a raw vector.
#'   `json_format_file()`: `output`, invisibly.
#' @seealso [json_validate()] to check text, [json_write()] to write R
#'   values.
#' @export
#' @examples
#' cat(json_format('{"a":[1,2.50,{"b":null}],"a":"again"}'))
#' cat(json_format('{"a":[1,2.50,{"b":null}]}', indent = 4))
#' json_format('{ "big": 123456789012345678901234567890, "x": 1.0 }', pretty = FALSE)
#' json_format(charToRaw('[ "caf\\u00e9" ]'), pretty = FALSE)
#' json_format("{name: 'x', list: [1, 2,], // note\n big: 0x10}", allow = "json5")
json_format <- function(x, pretty = TRUE, indent = 2L, allow = character()) {
  check_flag(pretty)
  indent <- check_indent(indent)
  options <- list(pretty = pretty, indent = indent)
  if (!missing(allow)) options <- relaxed_options(options, allow, "stop")
  if (is.raw(x)) return(format_native(x, options))
  if (is.character(x) && length(x) > 1L) {
    x <- joined_lines(x)
    if (is.raw(x)) return(format_native(x, options))
  } else {
    json_input(x)  # refuses anything but one string
  }
  as_json_text(format_native(x, options))
}

#' @rdname json_format
#' @param input A path to a JSON file, or a connection. Files compressed
#'   with gzip, bzip2 or xz are decompressed on the fly.
#' @param output A path or a connection to write to. As with
#'   [json_write_file()], a path ending in `.gz`, `.bz2` or `.xz` is
#'   compressed, and the text goes to a temporary file that replaces
#'   `output` only when complete and checked, so a failure leaves no partial
#'   file. `output` may name the `input` file.
#' @export
#' @examples
#'
#' path <- tempfile(fileext = ".json")
#' writeLines('{"id":1,"tags":["a","b"]}', path)
#' json_format_file(path, path)
#' cat(readChar(path, file.size(path)))
#' unlink(path)
json_format_file <- function(input, output, pretty = TRUE, indent = 2L, allow = character()) {
  check_flag(pretty)
  indent <- check_indent(indent)
  options <- relaxed_options(list(pretty = pretty, indent = indent), allow, "stop")
  target <- output_target(output, "output")
  name <- file_name(input)
  bytes <- read_all_bytes(input, "input")
  out <- format_native(bytes, options, file = name)
  write_output(target, function(emit) emit(c(out, as.raw(10L))))
  invisible(output)
}

format_native <- function(x, options, file = NULL) {
  with_parse_context(.Call(tovrel_format, x, options), x, file = file,
                     file_hint = if (is.character(x)) "json_format_file()")
}

check_indent <- function(indent, call = sys.call(-1)) {
  if (!is.numeric(indent) || length(indent) != 1L || is.na(indent) ||
      indent != trunc(indent) || indent < 0 || indent > 16) {
    abort_arg("`indent` must be a whole number from 0 to 16", call)
  }
  as.integer(indent)
}
