# File and connection helpers shared by the readers and writers.
#
# A path is only ever opened as a local file: it is made absolute first, so
# that names R's file() treats specially ("stdin", "clipboard", URLs) can
# never reach it, and nothing is passed to a shell.

check_path <- function(file, arg = "file", call = sys.call(-1)) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_arg(sprintf("`%s` must be a file path (a single string) or a connection", arg), call)
  }
  path.expand(file)
}

is_connection <- function(x) inherits(x, "connection")

# The magic numbers of gzip, bzip2 and xz.
is_compressed <- function(head) {
  starts <- function(magic) length(head) >= length(magic) && all(head[seq_along(magic)] == magic)
  starts(as.raw(c(0x1f, 0x8b))) ||
    starts(charToRaw("BZh")) ||
    starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))
}

# Opens a local file for reading bytes, decompressing gzip, bzip2 and xz.
open_input <- function(file, arg = "file", call = sys.call(-1)) {
  path <- check_path(file, arg, call)
  if (!file.exists(path) || dir.exists(path)) {
    abort_arg(sprintf("`%s`: cannot open '%s': no such file", arg, file), call)
  }
  path <- normalizePath(path, mustWork = TRUE)
  con <- file(path, "rb")
  head <- readBin(con, "raw", 6L)
  close(con)
  if (is_compressed(head)) gzfile(path, "rb") else file(path, "rb")
}

# All bytes of a file or connection; a connection that is not open is opened
# (and closed again) here.
read_all_bytes <- function(file, arg = "file", call = sys.call(-1)) {
  if (is_connection(file)) {
    if (!isOpen(file)) {
      open(file, "rb")
      on.exit(close(file))
    }
    if (summary(file)$text == "text") return(read_text_bytes(file))
    return(read_connection_bytes(file))
  }
  path <- normalizePath(check_path(file, arg, call), mustWork = FALSE)
  con <- open_input(file, arg, call)
  on.exit(close(con))
  if (summary(con)$class == "file") {
    return(readBin(con, "raw", file.size(path)))
  }
  read_connection_bytes(con)
}

# readBin() refuses connections open in text mode (textConnection(), or
# file() opened with "r"), so their lines are read as text, in UTF-8.
read_text_bytes <- function(con) {
  lines <- readLines(con, warn = FALSE)
  charToRaw(enc2utf8(paste(lines, collapse = "\n")))
}

read_connection_bytes <- function(con) {
  chunks <- list()
  size <- 1048576L
  repeat {
    chunk <- readBin(con, "raw", size)
    if (length(chunk) == 0L) break
    chunks[[length(chunks) + 1L]] <- chunk
    if (size < 67108864L) size <- size * 2L
  }
  if (length(chunks) == 1L) chunks[[1L]] else unlist(chunks, use.names = FALSE)
}

# Writes to a file through `writer(con)`, a function that writes bytes to a
# binary connection. The bytes go to a temporary file beside the target
# that replaces it only once everything is written, so a failed write leaves
# no partial file. A path ending in ".gz" is written with gzip. An open
# connection is written to directly; one that is not open is opened in "wb"
# mode and closed again.
write_output <- function(file, writer, arg = "file", call = sys.call(-1)) {
  if (is_connection(file)) {
    if (!isOpen(file)) {
      open(file, "wb")
      on.exit(close(file))
    }
    writer(file)
    return(invisible(NULL))
  }
  path <- check_path(file, arg, call)
  dir <- dirname(path)
  if (!dir.exists(dir)) {
    abort_arg(sprintf("`%s`: the folder '%s' does not exist", arg, dir), call)
  }
  tmp <- tempfile(pattern = ".tovrel-", tmpdir = dir)
  con <- if (grepl("\\.gz$", path, ignore.case = TRUE)) gzfile(tmp, "wb") else file(tmp, "wb")
  done <- FALSE
  on.exit({
    if (!done) {
      try(close(con), silent = TRUE)
      unlink(tmp)
    }
  })
  writer(con)
  close(con)
  if (!file.rename(tmp, path)) {
    ok <- file.copy(tmp, path, overwrite = TRUE)
    unlink(tmp)
    if (!ok) abort_arg(sprintf("`%s`: cannot write '%s'", arg, file), call)
  }
  done <- TRUE
  invisible(NULL)
}
