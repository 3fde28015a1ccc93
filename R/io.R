# Files and connections for the readers and writers.
#
# Every input is opened once: a path as a local file in binary mode (a FIFO
# too), its kind told from the first bytes read. gzip, bzip2 and xz are
# decompressed in the package, which refuses a stream that is truncated or
# corrupt; R's own connections would stop silently at a truncation. Outputs
# go to a temporary file beside the target that replaces it only once all is
# written, closed and checked. Every failure is a classed condition naming
# the file, never the temporary one.
#
# A path never reaches R's file() as given: relative paths are prefixed with
# "./", so that names file() treats specially ("stdin", "clipboard", URLs)
# stay files, and nothing is passed to a shell.

check_path <- function(file, arg = "file", call = sys.call(-1)) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_arg(sprintf("`%s` must be a file path (a single string) or a connection", arg), call)
  }
  check_path_encoding(file, arg, call)
  expand_tilde(file)
}

# Paths marked as bytes cannot be made into file names (R refuses to
# translate them): said in the readers' own terms.
check_path_encoding <- function(paths, arg, call = sys.call(-1)) {
  if (any(Encoding(paths) == "bytes")) {
    abort_arg(sprintf(paste0(
      "`%s` holds a path marked as bytes (`Encoding()` \"bytes\"), which cannot be ",
      "made into a file name; mark it \"UTF-8\", \"latin1\" or \"unknown\""), arg), call)
  }
}

# Paths with "~" expanded. Others are left alone: path.expand() would warn of
# a long one, quoting all of it, before the reader refuses it in a message
# of its own.
expand_tilde <- function(paths) {
  tilde <- startsWith(paths, "~") & nchar(paths, "bytes") <= 4000L
  if (any(tilde)) paths[tilde] <- suppressWarnings(path.expand(paths[tilde]))
  paths
}

is_connection <- function(x) inherits(x, "connection")

# Longer paths than any system takes; R would cut them short, with a warning.
too_long <- function(path) nchar(path, "bytes") > 4000L

local_path <- function(path) {
  if (startsWith(path, "/") || grepl("^([A-Za-z]:)?[/\\\\]", path)) path else paste0("./", path)
}

# A file name for a message: valid UTF-8, long ones cut in the middle,
# control characters escaped.
display_name <- function(path, max = 100L) {
  name <- enc2utf8(path)
  if (!validUTF8(name)) name <- iconv(name, "UTF-8", "UTF-8", sub = "byte")
  if (nchar(name, "chars") > max) {
    half <- (max - 3L) %/% 2L
    name <- paste0(substr(name, 1L, half), "...",
                   substr(name, nchar(name) - half + 1L, nchar(name)))
  }
  msg_text(name)
}

abort_io <- function(class, msg, call, file = NULL) {
  stop(structure(
    class = c(class, "tovrel_error", "error", "condition"),
    list(message = msg, call = call, file = file)
  ))
}
abort_read <- function(msg, call = NULL) abort_io("tovrel_read_error", msg, call)

# A file that cannot be opened: the condition names it in its `file` field.
abort_file <- function(class, msg, path, call) {
  stop(structure(
    class = c(class, "tovrel_error", "error", "condition"),
    list(message = msg, call = call, file = path)
  ))
}
abort_write <- function(msg, call = NULL) abort_io("tovrel_write_error", msg, call)

# Whether e is R's own error of a time limit (setTimeLimit()), in the
# session's language: it stops a call as an interrupt does, and is never
# the input's failure.
is_time_limit <- function(e) {
  conditionMessage(e) %in% gettext(c("reached elapsed time limit", "reached CPU time limit",
                                     "reached session elapsed time limit", "reached session CPU time limit"),
                                   domain = "R")
}

# Evaluates expr; a warning or an error of R's connection code becomes a
# condition of `class` whose message is `msg` and R's reason. A warning
# counts as failure, since R reports short writes and failed closes so; it
# is muffled and the condition raised once expr has returned, so that R's
# connection code is never cut short.
io_guard <- function(expr, class, msg, call, file = NULL) {
  why <- NULL
  fail <- function(why) {
    why <- sub("^URL '[^']*': ", "", sub("^[^:]*connection:?\\s*", "", why))
    if (!nzchar(why)) why <- if (class == "tovrel_write_error") "a write failed (is the disk full?)" else "a read failed"
    abort_io(class, sprintf("%s: %s", msg, msg_text(why)), call, file)
  }
  value <- withCallingHandlers(expr,
    warning = function(w) {
      if (is.null(why)) why <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    },
    # A warning before the error says why (R's url(): a timeout).
    error = function(e) {
      if (!inherits(e, "tovrel_error") && !is_time_limit(e)) fail(if (is.null(why)) conditionMessage(e) else why)
    }
  )
  if (!is.null(why)) fail(why)
  value
}

# Opens a connection quietly: its value, or NULL when it cannot be opened.
# The warning file() gives before failing must not escape, and must not cut
# file() short either (which would leave its connection slot behind).
open_quietly <- function(expr) {
  withCallingHandlers(
    tryCatch(expr, error = function(e) NULL),
    warning = function(w) invokeRestart("muffleWarning")
  )
}

# The magic numbers of gzip, bzip2 and xz, as the codec formats.
compression_of <- function(head) {
  if (length(head) >= 2L && head[[1L]] == as.raw(0x1f) && head[[2L]] == as.raw(0x8b)) return(1L)
  if (length(head) >= 3L && identical(head[1:3], as.raw(c(0x42, 0x5a, 0x68)))) return(2L)
  if (length(head) >= 6L && identical(head[1:6], as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return(3L)
  0L
}

# ---- reading ----------------------------------------------------------------

# Opens a path or connection for reading, once. The result is an
# environment passed to read_input_block() and close_input():
#   con    the connection; `own` when it was opened here (and is closed here)
#   text   read as lines: connections open in text mode, whose text R has
#          converted from their declared encoding
#   codec  the decompressor of compressed input, else NULL
#   block  bytes read while the kind was found, not yet handed out
#   name   the input's name for messages
open_input <- function(file, arg = "file", call = sys.call(-1), first = 65536L) {
  input <- new.env(parent = emptyenv())
  input$codec <- NULL
  input$eof <- FALSE       # the connection has given its last bytes
  input$told_end <- FALSE  # ... and the codec has been told
  input$text <- FALSE
  input$own_file <- FALSE
  input$arg <- arg
  file <- unopened_compressed_path(file)
  if (is_connection(file)) {
    input$con <- file
    input$file <- summary(file)$description
    input$name <- display_name(input$file)
    input$own <- !isOpen(file)
    if (input$own) {
      mode <- if (grepl("b", summary(file)$mode, fixed = TRUE)) "rb" else "rt"
      io_guard(open(file, mode), "tovrel_read_error",
               sprintf("`%s`: cannot open the connection '%s'", arg, input$name), call)
    }
    input$text <- summary(file)$text == "text"
  } else {
    path <- check_path(file, arg, call)
    input$file <- path
    delayedAssign("name", display_name(path), assign.env = input)
    if (too_long(path)) {
      abort_file("tovrel_arg_error", sprintf("`%s`: cannot open '%s': the path is too long", arg, input$name),
                 path, call)
    }
    if (is_url(path)) {
      open_url(input, path, call)
    } else if (.Call(tovrel_file_info, path)[[1L]] %in% c(3, 4)) {
      open_pipe(input, path, call)
    } else {
      input$con <- open_quietly(file(local_path(path), "rb", raw = TRUE))
      if (is.null(input$con)) input_failure(path, input$name, arg, call)
      input$own_file <- TRUE
    }
    input$own <- TRUE
  }
  if (input$text) return(input)
  # A failure before the caller holds the input closes what was opened here.
  ready <- FALSE
  on.exit(if (!ready) close_input(input))
  block <- read_raw(input, first)
  # A stream may hand over its first bytes a few at a time; the magic
  # numbers take six.
  while (length(block) < 6L && !input$eof) block <- c(block, read_raw(input, first))
  format <- compression_of(block)
  if (format) {
    input$max_inflate <- max_inflate()
    input$codec <- .Call(tovrel_codec_new, format, FALSE)
    input$pending <- block
    input$packed <- length(block)  # compressed bytes read, as a double
    input$inflated <- 0
    block <- raw()
  }
  input$block <- block
  ready <- TRUE
  input
}

# A URL is read natively, through libcurl (as R's url() reads it), and then
# as any stream: decompressed by its first bytes and read a block at a
# time. An interrupt is heeded within about a tenth of a second, while it
# connects and while a server sends nothing (where R's url() waits deaf to
# interrupts); a server that stops sending is given up after
# getOption("timeout") seconds. A failure to open it (refused, timed out,
# an HTTP error status) is a read error naming the URL and, in the field
# `status`, the HTTP status.
open_url <- function(input, url, call) {
  handle <- .Call(tovrel_url_open, url, getOption("timeout", 60), getOption("HTTPUserAgent", ""))
  if (is.character(handle)) {
    why <- handle
    status <- regmatches(why, regexec("HTTP status was '([0-9]{3})", why))[[1L]]
    e <- structure(
      class = c("tovrel_read_error", "tovrel_error", "error", "condition"),
      list(message = sprintf("`%s`: cannot open '%s': %s", input$arg, input$name, msg_text(why)),
           call = call, file = url)
    )
    if (length(status)) e$status <- as.integer(status[[2L]])
    stop(e)
  }
  native_stream(input, handle, "url")
}

# An input read by native routines, of `kind` "url" or "pipe":
# stream_read() gives the next bytes, raw(0) at the end or the reason of a
# failure; stream_close() ends it.
native_stream <- function(input, handle, kind) {
  input$stream <- handle
  input$stream_kind <- kind
  input$con <- NULL
}

stream_read <- function(input, n) {
  if (identical(input$stream_kind, "url")) .Call(tovrel_url_read, input$stream, n)
  else .Call(tovrel_pipe_read, input$stream, n)
}

stream_close <- function(input) {
  if (identical(input$stream_kind, "url")) .Call(tovrel_url_close, input$stream)
  else .Call(tovrel_pipe_close, input$stream)
}

# A FIFO or a character device is read natively: opening and reading it
# wait for a writer and for bytes as long as it takes, but heed interrupts,
# where R's file() would block in the system, deaf to them.
open_pipe <- function(input, path, call) {
  handle <- .Call(tovrel_pipe_open, local_path(path))
  if (is.character(handle)) {
    abort_file("tovrel_read_error", sprintf("`%s`: cannot open '%s': %s", input$arg, input$name, handle),
               path, call)
  }
  native_stream(input, handle, "pipe")
}

# A gzfile(), bzfile() or xzfile() connection not yet open is read by its
# path instead, and destroyed as a connection opened here would be: R's own
# decompression stops silently where the data are cut short, the package's
# checks them to their end. Any other input is returned as it is.
unopened_compressed_path <- function(file) {
  if (!is_connection(file) || isOpen(file)) return(file)
  about <- summary(file)
  if (!about$class %in% c("gzfile", "bzfile", "xzfile")) return(file)
  close(file)
  expand_tilde(about$description)
}

# Why a path could not be opened, as the condition to raise.
input_failure <- function(path, name, arg, call) {
  info <- .Call(tovrel_file_info, path)
  kind <- info[[1L]]
  # A folder on the way that may not be searched hides whether the file is.
  why <- attr(info, "error", exact = TRUE)
  if (!is.null(why)) abort_file("tovrel_read_error", sprintf("`%s`: cannot open '%s': %s", arg, name, why), path, call)
  if (kind == 0) abort_file("tovrel_arg_error", sprintf("`%s`: cannot open '%s': no such file", arg, name), path, call)
  if (kind == 2) abort_file("tovrel_arg_error", sprintf("`%s`: '%s' is a folder, not a file", arg, name), path, call)
  # Worded as the system words it, as when files are read natively.
  why <- if (file.access(path, 4L) != 0L) "Permission denied" else "it cannot be opened"
  abort_file("tovrel_read_error", sprintf("`%s`: cannot open '%s': %s", arg, name, why), path, call)
}

# Bytes off the connection. A file opened here reads until it has n bytes
# or meets the end, so fewer bytes mean the end; other connections may
# return fewer at any time, and only none means the end.
read_raw <- function(input, n) {
  if (!is.null(input$stream)) {
    bytes <- stream_read(input, n)
    if (is.character(bytes)) {
      abort_io("tovrel_read_error", sprintf("`%s`: cannot read '%s': %s", input$arg, input$name, bytes),
               NULL, input$file)
    }
    if (!length(bytes)) input$eof <- TRUE
    return(bytes)
  }
  bytes <- io_guard(readBin(input$con, "raw", n), "tovrel_read_error",
                    sprintf("`%s`: cannot read '%s'", input$arg, input$name), NULL, input$file)
  if (length(bytes) < (if (input$own_file) n else 1L)) input$eof <- TRUE
  bytes
}

# The next bytes of the input, at most n (fewer is not the end); raw(0) at
# the end. Compressed input is checked to its very end: a stream that stops
# early or does not decode is a "tovrel_read_error". A connection in text
# mode gives whole lines, at most `lines` of them, about n bytes.
read_input_block <- function(input, n, lines = text_block_lines) {
  if (length(input$block)) {
    block <- input$block
    input$block <- NULL
    return(block)
  }
  if (input$text) return(read_text_block(input, lines, n))
  if (is.null(input$codec)) return(if (input$eof) raw() else read_raw(input, n))
  repeat {
    out <- .Call(tovrel_inflate, input$codec, input$pending, n)
    input$pending <- NULL
    if (is.character(out)) {
      abort_io("tovrel_read_error", sprintf("`%s`: cannot read '%s': %s", input$arg, input$name, out),
               NULL, input$file)
    }
    if (length(out)) return(check_inflated(input, out))
    if (input$told_end) return(out)
    # The end of the input is told to the codec once, as raw(0).
    input$pending <- if (input$eof) raw() else read_raw(input, 1048576L)
    input$packed <- input$packed + length(input$pending)
    if (!length(input$pending)) input$told_end <- TRUE
  }
}

# The session's bound on decompression: NULL (the default) for none, or the
# most bytes compressed input may inflate to, as a multiple of the bytes
# read so far.
max_inflate <- function() {
  ratio <- session_setting("max_inflate")
  if (is.null(ratio)) NULL else as.numeric(ratio)
}

# Inflated bytes `out`, counted against the input's bound: a stream that
# inflates beyond it (a decompression bomb) is a limit error naming the
# file, before the memory runs out.
check_inflated <- function(input, out) {
  input$inflated <- input$inflated + length(out)
  ratio <- input$max_inflate
  if (!is.null(ratio) && input$inflated > ratio * input$packed) {
    stop(structure(
      class = c("tovrel_limit_error", "tovrel_error", "error", "condition"),
      list(message = sprintf(paste0(
        "`%s`: cannot read '%s': it inflates to more than %s times its compressed size ",
        "(the option `tovrel.max_inflate`); raise the option to allow more"),
        input$arg, input$name, format(ratio)),
        call = NULL, file = input$file, limit = "tovrel.max_inflate")
    ))
  }
  out
}

# Lines of a text-mode connection as UTF-8 bytes, each ending in a line
# feed: at most `lines` of them, as many as make about `bytes` by the
# length of the lines read so far (64 at first). R re-encodes from the
# declared encoding and warns (cutting the line short) on text invalid in
# it, or on an embedded nul: both are refused.
read_text_block <- function(input, lines = text_block_lines, bytes = 1048576) {
  if (input$eof) return(raw())
  width <- if (is.null(input$line_bytes)) bytes / 64 else input$line_bytes
  n <- max(1, min(lines, text_block_lines, floor(bytes / width)))
  text <- withCallingHandlers(
    readLines(input$con, n = n, warn = FALSE),
    warning = function(w) {
      abort_io("tovrel_parse_error", sprintf(
        "`%s`: cannot read '%s' as text: %s", input$arg, input$name, conditionMessage(w)
      ), NULL)
    }
  )
  if (!length(text)) {
    input$eof <- TRUE
    return(raw())
  }
  text <- enc2utf8(text)
  size <- sum(as.numeric(nchar(text, "bytes"))) + length(text)
  input$line_bytes <- size / length(text)
  # One string holds at most 2^31 - 1 bytes; a raw vector may hold more.
  if (size < 2^30) return(charToRaw(paste0(text, "\n", collapse = "")))
  unlist(lapply(text, function(line) c(charToRaw(line), as.raw(0x0a))))
}

# The most lines a text block holds.
text_block_lines <- 16384

close_input <- function(input) {
  if (isTRUE(input$own)) {
    if (is.null(input$stream)) close(input$con) else stream_close(input)
  }
  input$own <- FALSE
  invisible()
}

# All bytes of a file or connection. Large inputs are read in pieces, so an
# interrupt is honoured between them; a plain file whose size is known is
# read into one vector, without a second copy.
read_all_bytes <- function(file, arg = "file", call = sys.call(-1)) {
  # A connection that is not open, in text mode: R's readLines() opens it
  # itself, giving UTF-8 from a declared encoding and the bytes otherwise.
  if (is_connection(file) && !isOpen(file) && !grepl("b", summary(file)$mode, fixed = TRUE)) {
    return(read_unopened_text(file, arg))
  }
  first <- 16384L
  input <- open_input(file, arg, call, first)
  on.exit(close_input(input))
  if (input$text) return(read_text_all(input))
  head <- read_input_block(input, first)
  if (is.null(input$codec) && input$eof) return(head)
  if (is.null(input$codec) && !is_connection(file)) {
    size <- .Call(tovrel_file_info, check_path(file))[[5L]]
    if (!is.na(size) && size > length(head)) return(read_sized(input, head, size))
  }
  pieces <- list(head)
  piece <- 16777216L
  repeat {
    block <- read_input_block(input, piece)
    if (!length(block)) break
    pieces[[length(pieces) + 1L]] <- block
  }
  if (length(pieces) == 1L) pieces[[1L]] else do.call(c, pieces)
}

read_sized <- function(input, head, size, piece = 16777216L) {
  out <- raw(size)
  .Call(tovrel_fill_raw, out, 0, head)
  at <- as.numeric(length(head))  # counts beyond 2^31 need doubles
  while (at < size) {
    block <- read_input_block(input, min(piece, size - at))
    if (!length(block)) return(out[seq_len(at)])  # the file shrank
    .Call(tovrel_fill_raw, out, at, block)
    at <- at + length(block)
  }
  rest <- list()
  repeat {  # the file grew
    block <- read_input_block(input, piece)
    if (!length(block)) break
    rest[[length(rest) + 1L]] <- block
  }
  if (length(rest)) do.call(c, c(list(out), rest)) else out
}

read_text_all <- function(input) {
  pieces <- list()
  repeat {
    block <- read_text_block(input, text_block_lines, 16777216)
    if (!length(block)) break
    pieces[[length(pieces) + 1L]] <- block
  }
  bytes <- if (length(pieces) == 1L) pieces[[1L]] else do.call(c, c(list(raw()), pieces))
  # The line feed added after the last line is not the input's.
  if (length(bytes)) bytes[-length(bytes)] else bytes
}

read_unopened_text <- function(con, arg) {
  name <- display_name(summary(con)$description)
  on.exit(close(con))
  text <- withCallingHandlers(
    tryCatch(readLines(con, warn = FALSE), error = function(e) {
      if (inherits(e, "tovrel_error") || is_time_limit(e)) stop(e)
      abort_read(sprintf("`%s`: cannot read '%s': %s", arg, name, conditionMessage(e)))
    }),
    warning = function(w) {
      abort_io("tovrel_parse_error", sprintf(
        "`%s`: cannot read '%s' as text: %s", arg, name, conditionMessage(w)
      ), NULL)
    }
  )
  # Text R converted is marked UTF-8; unmarked text holds the input's bytes.
  charToRaw(paste(text, collapse = "\n"))
}

# ---- writing ----------------------------------------------------------------

# Where an output goes, checked before any work is done: a connection, or
# a path resolved through its symbolic links to the file that is written.
# A directory is refused as an argument; an existing file the process may
# not write, or a folder that does not exist, as a write error.
output_target <- function(file, arg = "file", call = sys.call(-1)) {
  if (is_connection(file)) return(list(con = file))
  path <- check_path(file, arg, call)
  name <- display_name(path)
  if (too_long(path)) abort_write(sprintf("`%s`: cannot write '%s': the path is too long", arg, name), call)
  # /dev and /proc hold links the kernel resolves to what no path names
  # (/dev/stdout to a pipe): such a file is opened as named.
  special <- startsWith(path, "/dev/") || startsWith(path, "/proc/")
  target <- if (special) path else resolve_links(path)
  if (is.null(target)) {
    abort_write(sprintf("`%s`: cannot write '%s': too many levels of symbolic links", arg, name), call)
  }
  info <- .Call(tovrel_file_info, target)
  kind <- info[[1L]]
  if (special && kind == 1) kind <- 5
  if (kind == 2) abort_arg(sprintf("`%s`: '%s' is a folder, not a file", arg, name), call)
  if (kind == 1 && file.access(target, 2L) != 0L) {
    abort_write(sprintf("`%s`: cannot write '%s': permission denied", arg, name), call)
  }
  if (kind == 0 && !dir.exists(dirname(target))) {
    abort_write(sprintf("`%s`: cannot write '%s': its folder does not exist", arg, name), call)
  }
  list(path = target, name = name, kind = kind, info = info, arg = arg,
       format = match(tolower(sub("^.*\\.", "", basename(path))), c("gz", "bz2", "xz"), 0L))
}

# The file a path names, following symbolic links (relative ones from the
# folder of the link); a dangling link resolves to the file it would make.
# NULL for a loop, or a chain longer than the system follows (ELOOP).
resolve_links <- function(path) {
  for (hop in 1:41) {
    link <- Sys.readlink(path)
    if (is.na(link) || !nzchar(link)) return(path)
    path <- if (startsWith(link, "/")) link else file.path(dirname(path), link)
  }
  NULL
}

# Writes through `writer(emit)`, which calls emit() with raw vectors of the
# output's bytes, in order. A path of a regular file (or none) is written
# to a temporary file beside it, compressed by the name's ending (.gz, .bz2,
# .xz); once all is written, closed and its size checked, it takes the
# existing file's permission bits (and owner and group, where allowed) and
# replaces it. A FIFO or device is written straight. A connection open in
# text mode is given text; one not open is opened in binary mode and closed
# again. Any failure raises "tovrel_write_error" and leaves no partial file.
write_output <- function(target, writer, call = sys.call(-1)) {
  if (!is.null(target$con)) return(write_connection(target$con, writer))
  straight <- target$kind >= 3
  dest <- if (straight) target$path else tempfile(".tovrel-", tmpdir = dirname(target$path))
  fail <- sprintf("`%s`: cannot write '%s'", target$arg, target$name)
  # R's file() waits in the system for a FIFO's reader, deaf to interrupts:
  # the wait is done natively, and the FIFO held open until file() has it.
  if (target$kind == 3) {
    probe <- .Call(tovrel_fifo_wait_reader, dest)
    if (is.character(probe)) abort_write(sprintf("%s: %s", fail, probe), call)
    on.exit(.Call(tovrel_pipe_close, probe))
  }
  con <- open_quietly(file(dest, "wb", raw = TRUE))
  if (target$kind == 3) .Call(tovrel_pipe_close, probe)
  if (is.null(con)) abort_write(sprintf("%s: %s", fail, output_failure(target$path)), call)
  open <- TRUE
  kept <- straight
  # An interrupt must not cut the clean-up short: it would leave the
  # connection open or the temporary file behind.
  on.exit(suspendInterrupts({
    if (open) suppressWarnings(try(close(con), silent = TRUE))
    if (!kept) unlink(dest)
  }))
  codec <- if (target$format) .Call(tovrel_codec_new, target$format, TRUE)
  written <- 0
  put <- function(bytes) {
    if (!length(bytes)) return()
    io_guard(writeBin(bytes, con), "tovrel_write_error", fail, call)
    written <<- written + length(bytes)
  }
  squeeze <- function(bytes, finish) {
    out <- .Call(tovrel_deflate, codec, bytes, finish)
    if (is.character(out)) abort_write(sprintf("%s: %s", fail, out), call)
    out
  }
  writer(if (is.null(codec)) put else function(bytes) if (length(bytes)) put(squeeze(bytes, FALSE)))
  if (!is.null(codec)) put(squeeze(raw(), TRUE))
  io_guard(close(con), "tovrel_write_error", fail, call)
  open <- FALSE
  if (straight) return(invisible())
  replace_target(target, dest, written, fail, call)
  kept <- TRUE
  invisible()
}

# Whether `target` is a regular file (or none yet) written without
# compression: one that write_replacing() can write.
replaced_plainly <- function(target) {
  is.null(target$con) && target$kind <= 1 && !target$format
}

# As write_output(), for such a target, where `write(dest)` writes all of
# the file at `dest` natively and gives the bytes written, or why it could
# not write them (a string).
write_replacing <- function(target, write, call = sys.call(-1)) {
  dest <- tempfile(".tovrel-", tmpdir = dirname(target$path))
  fail <- sprintf("`%s`: cannot write '%s'", target$arg, target$name)
  kept <- FALSE
  on.exit(suspendInterrupts(if (!kept) unlink(dest)))
  written <- write(dest)
  if (is.character(written)) {
    why <- if (file.exists(dest)) written else output_failure(target$path)
    abort_write(sprintf("%s: %s", fail, msg_text(why)), call)
  }
  replace_target(target, dest, written, fail, call)
  kept <- TRUE
  invisible()
}

# Puts the complete file at `dest` (of `written` bytes, checked) in the
# place of the target, with the permission bits, owner and group of the
# file it replaces.
replace_target <- function(target, dest, written, fail, call) {
  size <- .Call(tovrel_file_info, dest)[[5L]]
  if (!identical(size, written)) {
    abort_write(sprintf("%s: %.0f of %.0f bytes written", fail, size, written), call)
  }
  if (target$kind == 1) keep_attributes(dest, target$info)
  if (!isTRUE(open_quietly(file.rename(dest, target$path)))) {
    abort_write(sprintf("%s: it cannot be replaced", fail), call)
  }
}

output_failure <- function(path) {
  dir <- dirname(path)
  if (!dir.exists(dir)) return("its folder does not exist")
  if (file.access(dir, 2L) != 0L) return("permission denied")
  "a file cannot be made in its folder"
}

# The permission bits, owner and group of the replaced file. The owner
# first: a change of owner clears the set-user-ID and set-group-ID bits.
keep_attributes <- function(path, info) {
  if (!is.na(info[[3L]])) .Call(tovrel_file_owner, path, info[[3L]], info[[4L]])
  Sys.chmod(path, as.octmode(info[[2L]]), use_umask = FALSE)
  invisible()
}

write_connection <- function(con, writer) {
  name <- display_name(summary(con)$description)
  fail <- sprintf("`file`: cannot write to the connection '%s'", name)
  own <- !isOpen(con)
  if (own) {
    io_guard(open(con, "wb"), "tovrel_write_error", fail, NULL)
    on.exit(suppressWarnings(try(close(con), silent = TRUE)))
  }
  text <- summary(con)$text == "text"
  writer(function(bytes) {
    if (!length(bytes)) return()
    if (text) {
      chars <- rawToChar(bytes)
      Encoding(chars) <- "UTF-8"
      io_guard(writeLines(chars, con, sep = ""), "tovrel_write_error", fail, NULL)
    } else {
      io_guard(writeBin(bytes, con), "tovrel_write_error", fail, NULL)
    }
  })
  if (own) {
    on.exit()
    io_guard(close(con), "tovrel_write_error", fail, NULL)
  } else if (!text) {
    io_guard(flush(con), "tovrel_write_error", fail, NULL)
  }
  invisible()
}
