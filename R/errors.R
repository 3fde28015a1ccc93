# Parse errors that show where. The native readers report the byte at which
# reading stopped; this layer adds where that is for a person: the line and
# the column, and an excerpt of the input with a caret under the position,
#
#   invalid JSON at byte 11: unexpected character, ...
#     line 2, column 5: {"a": 1,, "b": 2}
#                               ^
#
# and the fields `byte`, `line`, `column` (and `file`) on the condition. All
# of it is worked out only once an error has happened, so a read that
# succeeds pays for one calling handler and nothing else.

# Evaluates `expr`, a native read of `input` (a string or a raw vector). A
# "tovrel_parse_error" whose message names a byte is raised again, with its
# class, showing where it is. `file` names the file the input came from
# (see file_name()).
# `file_hint`, `url_hint` and `ndjson_hint` name the function to suggest
# when `input` is the path of a file rather than JSON, a URL, or when it
# looks like NDJSON.
with_parse_context <- function(expr, input, file = NULL, file_hint = NULL,
                               ndjson_hint = NULL, url_hint = NULL) {
  withCallingHandlers(expr, tovrel_error = function(e) {
    if (inherits(e, "tovrel_parse_error")) {
      stop(parse_context(e, input, file, file_hint, ndjson_hint, url_hint))
    }
    if (!is.null(e$line) && is.null(e$file) && !is.null(file)) stop(context_line(e, file))
  })
}

# The condition e with its position added, or e itself when it names no
# position. The native readers give the position as fields of the
# condition: `byte`, where reading stopped, counted in the whole input, or
# with `line` (NDJSON) in that line; `line` alone for an error met in a line
# that parsed (a record's key twice, a line that is no object).
parse_context <- function(e, input, file = NULL, file_hint = NULL, ndjson_hint = NULL,
                          url_hint = NULL) {
  msg <- conditionMessage(e)
  if (!is.null(e$column)) {  # shown already, by a reader of the same input
    if (!is.null(file) && is.null(e$file)) e$file <- file
    return(e)
  }
  if (is.null(e$byte)) return(context_line(e, file))
  where <- error_place(input, if (is.null(e$line)) NA else e$line, e$byte)
  if (is.null(where)) return(e)
  e$line <- where$line
  e$column <- where$column
  if (!is.null(file)) e$file <- file
  lines <- c(msg, excerpt_lines(where))
  if (!is.null(file_hint) && is_file_path(input)) {
    lines <- c(lines, sprintf("  hint: the text is the path of a file; read the file with %s", file_hint))
  } else if (!is.null(url_hint) && is_url(input)) {
    lines <- c(lines, sprintf("  hint: the text is a URL; read it with %s", url_hint))
  } else if (!is.null(ndjson_hint) && looks_like_ndjson(msg, input, where)) {
    lines <- c(lines, sprintf("  hint: the input looks like NDJSON, one document per line; read it with %s",
                              ndjson_hint))
  } else if (!is.null(file_hint) && looks_like_path(input)) {
    lines <- c(lines, sprintf(
      "  hint: the text looks like the path of a file, but there is no file '%s' (the working directory is '%s')",
      msg_text(input, 200L), msg_text(getwd(), 200L)))
  } else if (!is.null(relax <- relaxation_at(msg, where))) {
    lines <- c(lines, sprintf('  hint: %s is not JSON; allow = "%s"%s reads it', relax[["what"]],
                              relax[["allow"]],
                              if (relax[["allow"]] == "json5") "" else ' (or "json5")'))
  }
  e$message <- paste(lines, collapse = "\n")
  e
}

# An error met on a line (its field `line`) names the file too, as parse
# errors do.
context_line <- function(e, file = NULL) {
  if (!is.null(e$line) && !is.null(file) && is.null(e$file)) e$file <- file
  e
}

# The input as the native readers take it: a raw vector, or a string (as
# its bytes when it is declared as bytes); NULL when there is none.
reader_input <- function(input) {
  if (is.raw(input)) return(input)
  if (!is.character(input) || length(input) < 1L || is.na(input[[1L]])) return(NULL)
  x <- input[[1L]]
  if (Encoding(x) == "bytes") charToRaw(x) else x
}

# What names a file or connection in a condition's `file` field. Taken
# before reading, which may close (and so destroy) a connection.
file_name <- function(file) {
  if (is_connection(file)) summary(file)$description else file
}

# ---- positions -----------------------------------------------------------------

# Where the byte at 0-based position `byte` of the input is (of NDJSON line
# `line`, or of the whole input when `line` is NA): a list of `line`, `at`
# (1-based, in the input), `first` and `last` (the bytes of its line, line
# feed and a carriage return before it excluded; the first line starts
# after a byte order mark), `column` (the characters of the line up to and
# including the one that holds the byte, or one past the last for a
# position past the line), and the bytes around it, `window` from
# `window_first` on. NULL when it cannot be told (no such line, or text
# invalid in its declared encoding, which the readers refuse before any
# byte). Worked out natively: the input may be beyond 2^31 bytes, and only
# the window is copied.
error_place <- function(input, line, byte) {
  x <- reader_input(input)
  if (is.null(x)) return(NULL)
  tryCatch(.Call(tovrel_error_place, x, line, byte), tovrel_error = function(e) NULL)
}

is_continuation <- function(b) b >= as.raw(0x80) & b <= as.raw(0xbf)

# ---- the excerpt -----------------------------------------------------------------

excerpt_reach <- 32  # bytes shown on either side of the position

# The line with the position and the excerpt, and the caret line under it.
excerpt_lines <- function(where) {
  # The bytes at 1-based positions i of the input, from the window.
  bytes <- function(i) where$window[i - where$window_first + 1]
  at <- where$at
  first <- where$first
  last <- where$last
  from <- max(first, at - excerpt_reach)
  to <- min(last, at + excerpt_reach)
  # Cut on character boundaries: start on a first byte, end before one.
  while (from < at && from > first && is_continuation(bytes(from))) from <- from + 1
  while (to < last && to >= from && is_continuation(bytes(to + 1))) to <- to - 1
  # The caret goes under the first byte of the character that holds `at`.
  mark <- min(at, to + 1)
  while (mark > from && mark <= to && is_continuation(bytes(mark))) mark <- mark - 1
  before <- show_bytes(bytes(seq_len(max(0, mark - from)) + from - 1))
  after <- show_bytes(if (mark <= to) bytes(mark:to) else raw())
  if (from > first) before <- paste0("...", before)
  if (to < last) after <- paste0(after, "...")
  label <- sprintf("  line %.0f, column %.0f: ", where$line, where$column)
  c(
    paste0(label, before, after),
    paste0(strrep(" ", nchar(label) + nchar(before, type = "width")), "^")
  )
}

# The bytes as readable text: UTF-8 characters as they are, except control
# characters and the byte order mark, escaped as JSON escapes them, and bytes
# that are not UTF-8, shown as \xNN.
show_bytes <- function(b) {
  if (!length(b)) return("")
  out <- character()
  i <- 1L
  n <- length(b)
  while (i <= n) {
    len <- utf8_length(b, i)
    if (len == 0L) {
      out <- c(out, sprintf("\\x%02X", as.integer(b[[i]])))
      i <- i + 1L
      next
    }
    code <- if (len == 1L) as.integer(b[[i]]) else utf8ToInt(rawToChar(b[i:(i + len - 1L)]))
    out <- c(out, show_code(code))
    i <- i + len
  }
  paste(out, collapse = "")
}

# Length (1-4) of the well-formed UTF-8 sequence at b[i], or 0.
utf8_length <- function(b, i) {
  lead <- as.integer(b[[i]])
  len <- if (lead < 0x80) 1L else if (lead >= 0xc2 && lead <= 0xdf) 2L else
    if (lead >= 0xe0 && lead <= 0xef) 3L else if (lead >= 0xf0 && lead <= 0xf4) 4L else 0L
  if (len <= 1L) return(len)
  if (i + len - 1L > length(b)) return(0L)
  # Only continuation bytes may follow (never a nul, which rawToChar refuses).
  cont <- as.integer(b[(i + 1L):(i + len - 1L)])
  if (any(cont < 0x80 | cont > 0xbf)) return(0L)
  if (validUTF8(rawToChar(b[i:(i + len - 1L)]))) len else 0L
}

json_escapes <- c("8" = "\\b", "9" = "\\t", "10" = "\\n", "12" = "\\f", "13" = "\\r")

show_code <- function(code) {
  if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0xfeff) {
    short <- json_escapes[as.character(code)]
    return(if (is.na(short)) sprintf("\\u%04x", code) else unname(short))
  }
  intToUtf8(code)
}

# ---- hints ---------------------------------------------------------------------

# A single line naming an existing file, given where JSON was expected.
is_file_path <- function(input) {
  is.character(input) && length(input) == 1L && !is.na(input) &&
    Encoding(input) != "bytes" &&
    nchar(input, "bytes") < 4096L && !grepl("[\n{}\"]", input) &&
    isTRUE(file.exists(input)) && !dir.exists(input)
}

# A single line without JSON's brackets, quotes or spaces that names a file
# by a folder or an extension, where no such file exists: a path mistyped,
# or relative to another working directory.
looks_like_path <- function(input) {
  is.character(input) && length(input) == 1L && !is.na(input) &&
    Encoding(input) != "bytes" && nchar(input, "bytes") < 4096L &&
    !grepl("[][{}\"[:space:],:]", sub("^[A-Za-z]:", "", input)) &&
    grepl("[/\\\\]|[.][A-Za-z][A-Za-z0-9]{0,7}$", input) &&
    !isTRUE(file.exists(input))
}

# The relaxation of `allow` that reads on where the parse error (message
# `msg`, at `where`) stopped, and what it met there: list(allow, what), or
# NULL.
relaxation_at <- function(msg, where) {
  at <- where$at
  byte <- function(i) {
    k <- i - where$window_first + 1
    b <- if (k >= 1 && k <= length(where$window)) where$window[[k]] else as.raw(0)
    if (b > as.raw(0) && b < as.raw(0x80)) rawToChar(b) else ""  # ASCII only
  }
  here <- byte(at)
  before <- byte(at - 1)
  word <- paste(vapply(at + 0:8, byte, ""), collapse = "")
  if (here == "/" && byte(at + 1) %in% c("/", "*")) return(list(allow = "comments", what = "a comment"))
  if (grepl("trailing comma", msg, fixed = TRUE)) {
    return(list(allow = "trailing_commas", what = "a comma after the last element"))
  }
  if (here == "'") return(list(allow = "single_quotes", what = "a string in single quotes"))
  if (grepl("^(nan|inf(inity)?)([^A-Za-z0-9_]|$)", word, ignore.case = TRUE)) {
    return(list(allow = "nan_inf", what = "NaN or Infinity"))
  }
  if (grepl("expected a string key", msg, fixed = TRUE) && grepl("^[A-Za-z_$]", here)) {
    return(list(allow = "unquoted_keys", what = "a key without quotes"))
  }
  if (here %in% c("+", ".") || (tolower(here) == "x" && before == "0") ||
      grepl("no digit after decimal point", msg, fixed = TRUE)) {
    return(list(allow = "json5", what = "a number in JSON5's form"))
  }
  NULL
}

# A single line that is a URL.
is_url <- function(input) {
  is.character(input) && length(input) == 1L && !is.na(input) &&
    grepl("^(https?|ftp)://[^[:space:]]+$", input, ignore.case = TRUE)
}

# The error e of reading `path`, a string that names no file but holds JSON
# text (an object, an array or a single value), with a hint at `reader`,
# which reads text. Other errors are returned as they are.
text_hint <- function(e, path, reader) {
  if (!inherits(e, c("tovrel_arg_error", "tovrel_read_error")) || !looks_like_json_text(path) ||
      grepl("\n  hint: ", conditionMessage(e))) {
    return(e)
  }
  e$message <- paste0(conditionMessage(e), sprintf(
    "\n  hint: this is JSON text, not the path of a file; read text with %s", reader
  ))
  e
}

looks_like_json_text <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) &&
    (grepl("^[[:space:]]*[[{]", x) || isTRUE(json_validate(x))) &&
    (nchar(x, "bytes") > 4000L || Encoding(x) == "bytes" || !file.exists(x))
}

# Whether the document ended where a line ended and the next line holds a
# document of its own: then the input is probably NDJSON.
looks_like_ndjson <- function(msg, input, where) {
  if (!grepl("unexpected content after document", msg, fixed = TRUE) || where$line < 2) {
    return(FALSE)
  }
  bytes <- reader_input(input)
  if (is.character(bytes)) bytes <- charToRaw(enc2utf8(bytes))
  line <- bytes[seq_len(max(0, where$last - where$first + 1)) + where$first - 1]
  isTRUE(.Call(tovrel_validate_raw, line))
}

# A parse error raised again for a chunk of a larger input: its line is
# `offset` lines further on, in the fields and the excerpt alike.
shift_parse_context <- function(e, offset) {
  if (!is.numeric(e$line)) return(e)
  old <- sprintf("  line %.0f, column", e$line)
  e$line <- e$line + offset
  new <- sprintf("  line %.0f, column", e$line)
  lines <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1L]]
  at <- match(TRUE, startsWith(lines, old))
  if (is.na(at)) return(e)
  lines[[at]] <- paste0(new, substring(lines[[at]], nchar(old) + 1L))
  # The caret under the excerpt moves with the excerpt.
  if (at < length(lines) && grepl("^ *\\^$", lines[[at + 1L]])) {
    width <- nchar(lines[[at + 1L]]) + nchar(new) - nchar(old)
    lines[[at + 1L]] <- paste0(strrep(" ", width - 1L), "^")
  }
  e$message <- paste(lines, collapse = "\n")
  e
}

# The error e of an NDJSON reader at the first line of an input that starts
# with a JSON array (text, bytes or the path of a file, compressed or not),
# with a hint at `reader`: such input is likely one JSON document (its "["
# alone on the first line, or all of it on one line), not one per line.
array_hint <- function(e, input, reader) {
  if (!inherits(e, "tovrel_parse_error") || !identical(e$line, 1) ||
      grepl("\n  hint: ", conditionMessage(e), fixed = TRUE) || !starts_with_array(input)) {
    return(e)
  }
  e$message <- paste0(conditionMessage(e), sprintf(
    "\n  hint: the input is a JSON array, one document rather than one per line; read it with %s",
    reader
  ))
  e
}

starts_with_array <- function(input) {
  head <- if (is.raw(input)) input[seq_len(min(length(input), 4096L))]
    else if (!is.character(input) || length(input) != 1L || is.na(input)) NULL
    else if (is_file_path(input)) file_head(input)
    else charToRaw(substr(input, 1L, 4096L))
  if (!length(head)) return(FALSE)
  if (length(head) >= 3L && identical(head[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) head <- head[-(1:3)]
  first <- head[!head %in% as.raw(c(0x20, 0x09, 0x0a, 0x0d))][1L]
  identical(first, as.raw(0x5b))
}

# The first bytes of a file, decompressed.
file_head <- function(path, n = 4096L) {
  tryCatch({
    con <- gzfile(path, "rb")
    on.exit(close(con))
    readBin(con, "raw", n)
  }, error = function(e) raw())
}
