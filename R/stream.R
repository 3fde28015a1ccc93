# NDJSON larger than memory: read a bounded number of lines at a time.

#' Stream NDJSON from a file in chunks of lines
#'
#' Reads a file or connection `chunk_lines` lines at a time, parses each
#' chunk as [json_read_ndjson()] does and hands its value to `handler`, so a
#' file of any size can be processed in memory bounded by one chunk. The
#' input is read in binary blocks, split at line feeds exactly as
#' [json_read_ndjson()] splits it (no re-encoding; the input is UTF-8) and
#' parsed in native code; a line longer than a block is gathered across
#' blocks, so memory follows the chunk and the longest line, never the file.
#' Files compressed with gzip, bzip2 or xz are decompressed on the fly and
#' checked to their end: a truncated or corrupt one is a
#' `"tovrel_read_error"` once the chunks before the fault have been handed
#' on.
#'
#' Each chunk is a parse of its own: the cell budget `max_cells` applies to
#' each chunk (by default the larger of 5e7 and the chunk's size in bytes),
#' and with `data_frame = TRUE` the columns of a chunk's data frame are
#' those of the keys in that chunk (so their set and types may
#' differ between chunks). Chunks with only blank lines are not handed on.
#' With `col_types` every chunk has the same columns and classes, even one
#' in which a column is absent or all `null`: `col_types = "scan"` reads
#' the file twice, first to take the types from every record
#' ([json_col_types()]), so it needs a file or a URL, not a connection; or
#' give the prototype that [json_col_types()] returns. Values that do not
#' fit their column give one `"tovrel_type_warning"` for the whole stream.
#'
#' An error names the line (and a record, for a key twice in one record) by
#' its number in the whole input, not in the chunk, whatever `chunk_lines`
#' is, and keeps its class; the handlers of chunks before it have run.
#' With `on_error = "skip"` each chunk handed on lists the lines left out of
#' it in its attribute `"skipped"`, the number returned lists those of the
#' whole stream, each the first 1,000 with the count of all in the
#' attribute `"count"`, and one warning is given at the end of the stream.
#'
#' The first chunk begins after the `skip` lines passed over. With `n_max`
#' the stream ends with the chunk that holds the `n_max`-th record, cut
#' short at it; nothing after it is read.
#'
#' @inheritParams json_read_ndjson
#' @inheritParams reader_options
#' @param file A path to a local file (opened once, so a FIFO works), a URL
#'   (`http://`, `https://` or `ftp://`, read a block at a time), or a
#'   connection: one that is open is read from where it stands (lines are
#'   numbered from there; one open in text mode gives its lines, converted
#'   from its declared encoding); one that is not is opened and closed here.
#'   See [json_read_file()].
#' @param handler A function of one argument, called with the value of each
#'   chunk: a data frame with one row per non-blank line (`data_frame =
#'   TRUE`) or a list with one element per non-blank line. Its result is
#'   ignored.
#' @param col_types `NULL`, a prototype or named type names as in
#'   [json_read()], or `"scan"` to take the prototype from every record of
#'   the file first.
#' @param chunk_lines The number of lines (blank ones included) per chunk.
#' @param data_frame `TRUE` (the default) to read each chunk's lines as the
#'   records of a data frame, `FALSE` for a list of values.
#' @param query `NULL`, or JSON Pointers to read from each line, as in
#'   [json_read_ndjson()]: with `data_frame = TRUE` each chunk is a data frame
#'   with a column per pointer.
#' @param progress `TRUE` to show the lines and bytes read so far and their
#'   rates, as [json_read_ndjson_file()] shows them.
#' @return The number of lines read (blank ones and those passed over by
#'   `skip` included; with `n_max`, up to the line of the last record),
#'   invisibly; with `on_error = "skip"`, the lines left out (the first
#'   1,000, and their count) in its attribute `"skipped"`.
#' @export
#' @examples
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' counts <- integer()
#' json_stream_ndjson(events, function(df) {
#'   counts <<- c(counts, nrow(df))
#' }, chunk_lines = 4)
#' counts
json_stream_ndjson <- function(file, handler, simplify = "mixed", max_cells = NULL,
                               bigint = "double", matrix = TRUE, nested = "data.frame",
                               query = NULL, allow = character(), on_error = "stop",
                               col_types = NULL, threads = NULL, data_frame = TRUE,
                               n_max = Inf, skip = 0,
                               chunk_lines = 10000L, progress = interactive()) {
  check_handler(handler)
  check_count(chunk_lines)
  options <- ndjson_options(reader_options(), data_frame, query, n_max, skip)
  if (identical(col_types, "scan")) col_types <- scanned_types(file, options, NULL, "json_stream_ndjson")
  options <- with_col_types(options, col_types)
  # Threads only when asked for: a stream's chunks are made one by one, and
  # waking threads for each cost more than they saved (1e6 records in
  # chunks of 1e4 lines: 152 ms on one thread, 196 ms on two).
  if (is.null(threads) && is.null(getOption("tovrel.threads"))) options$threads <- 1L
  check_flag(progress)
  keys <- character()
  lines <- withCallingHandlers(
    ndjson_blocks(file, options, chunk_lines, function(value) {
      if (!is.null(options[["col_types"]])) keys <<- union(keys, value_keys(value))
      if (NROW(value) > 0L) handler(output_frames(value, options))
    }, progress),
    tovrel_limit_error = function(e) stop(cell_hint(e)),
    tovrel_error = function(e) {
      stop(array_hint(text_hint(e, file, "json_read_ndjson()"), file, "json_read_file()"))
    }
  )
  warn_unmatched_types(options, keys)
  invisible(report_skipped(lines, attr(lines, "skipped", exact = TRUE)))
}

# Reads NDJSON from a file or connection in binary blocks that a native
# reader splits into lines and parses, calling `emit` with the value of every
# chunk of `chunk_lines` lines (the last chunk's even when empty). Returns
# the number of lines, with the lines left out of all chunks (option
# `skip`) in its attribute "skipped". Memory beyond the chunk's documents is
# one block and the longest line. The integers that all blocks rounded are
# warned of once.
ndjson_blocks <- function(file, options, chunk_lines, emit, progress,
                          block_size = 1048576L) {
  name <- file_name(file)
  input <- block_input(file, block_size)
  on.exit(input$close())
  reader <- .Call(tovrel_ndjson_open, options, chunk_lines)
  on.exit(.Call(tovrel_ndjson_close, reader), add = TRUE)
  report <- progress_reporter(progress, "lines")
  tally <- precision_tally()
  types <- type_tally()
  bytes <- 0
  lines <- 0
  records <- 0
  skipped <- NULL
  done <- FALSE
  # A read of n_max records starts with a small block, which grows while
  # more is needed: a peek decompresses little.
  want <- if (is.null(options[["n_max"]])) block_size else min(block_size, 65536L)
  repeat {
    # A connection in text mode gives whole lines: no more than the chunk
    # still needs (a block ends with a line, so the chunk ends with one).
    block <- input$read(want, lines = lines_wanted(lines, records, chunk_lines, options))
    want <- min(want * 4L, block_size)
    size <- input$size(block)
    end <- size == 0
    bytes <- bytes + size
    from <- 0
    repeat {
      # R's own failure to allocate is caught once the native frames are gone.
      out <- tryCatch(
        withCallingHandlers(
          .Call(tovrel_ndjson_feed, reader, if (!end) block, from),
          tovrel_parse_error = function(e) stop(failed_line_context(e, reader, name)),
          tovrel_error = function(e) {
            if (!is.null(e$line) && is.null(e$file) && !is.null(name)) stop(context_line(e, name))
          },
          tovrel_precision_warning = tally$handler,
          tovrel_type_warning = types$handler
        ),
        error = function(e) memory_failed(e, name, "file")
      )
      lines <- out$lines
      records <- out$records
      if (!is.null(out$value)) {
        skipped <- skipped_join(skipped, attr(out$value, "skipped", exact = TRUE))
        emit(out$value)
      }
      # `n_max` records are in: no more is read.
      done <- out$done
      if (done || out[["next"]] < 0) break
      from <- out[["next"]]
    }
    report(lines, bytes)
    if (end || done) break
  }
  report(lines, bytes, done = TRUE)
  tally$report()
  types$report()
  if (!is.null(skipped)) attr(lines, "skipped") <- skipped
  lines
}

# The most lines a text block should hold: those still to pass over
# (`pass_lines`), else those the chunk still needs, and no more than could
# give the records still wanted (`n_max`), so that an open connection is
# left just after the last line read.
lines_wanted <- function(lines, records, chunk_lines, options) {
  skip <- options[["pass_lines"]] %||% 0
  if (lines < skip) return(skip - lines)
  wanted <- chunk_lines - (lines - skip) %% chunk_lines
  n_max <- options[["n_max"]]
  if (is.null(n_max)) wanted else max(1, min(wanted, n_max - records))
}

# A parse error of NDJSON line N read in blocks, shown as parse_context()
# shows it, from the bytes of that line which the reader kept.
failed_line_context <- function(e, reader, file) {
  line <- .Call(tovrel_ndjson_failed_line, reader)
  n <- e$line
  if (is.null(n) || is.null(e$byte) || is.null(line)) {
    if (!is.null(file)) e$file <- file
    return(e)
  }
  # The line is placed as line 2 of a two-line input (where a byte order
  # mark is a character, as on any line but the first), then renumbered.
  e$line <- 2
  e <- parse_context(e, c(byte_lf, line), file)
  shift_parse_context(e, n - 2)
}

byte_lf <- as.raw(0x0a)

# Bytes of a file or connection, read a block at a time: a list of
# read(n) (a block; raw(0) at the end), size(block) and close(). See
# open_input(): a path is opened once and decompressed, checked to its end;
# a connection that is not open is opened here and closed again, one that
# is open is read from where it stands; a connection in text mode gives its
# lines as UTF-8 text.
block_input <- function(file, block_size, call = sys.call(-1)) {
  blocks <- plain_file_blocks(file, block_size, call)
  if (!is.null(blocks)) return(blocks)
  input <- open_input(file, call = call, first = 1048576L)
  list(read = function(n, lines = text_block_lines) read_input_block(input, n, lines), size = length,
       close = function() close_input(input))
}

# A plain local file is read natively into one buffer that every block
# reuses (a fresh raw vector per block costs more in page faults than the
# read): its blocks are then the file's handle, which the NDJSON reader
# takes as it takes raw vectors. NULL for any other input.
plain_file_blocks <- function(file, block_size, call) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) return(NULL)
  path <- check_path(file, "file", call)
  if (too_long(path)) return(NULL)
  handle <- .Call(tovrel_block_file_open, local_path(path), block_size)
  if (is.null(handle)) return(NULL)
  last <- 0
  list(
    read = function(n, lines) {
      got <- .Call(tovrel_block_file_read, handle)
      if (is.character(got)) {
        abort_read(sprintf("`file`: cannot read '%s': %s", display_name(path), got), call)
      }
      last <<- got
      if (got == 0) raw() else handle
    },
    size = function(block) if (is.raw(block)) length(block) else last,
    close = function() .Call(tovrel_block_file_close, handle)
  )
}

# The handler is called with one argument; a function that cannot take one
# is refused before any reading.
check_handler <- function(handler, call = sys.call(-1)) {
  params <- if (is.function(handler)) formals(args(handler))
  named <- params[names(params) != "..."]
  required <- vapply(named, function(p) identical(p, quote(expr = )), NA)
  if (length(params) == 0L || sum(required) > 1L) {
    abort_arg("`handler` must be a function of one argument", call)
  }
  invisible(handler)
}

# Evaluates expr; a tovrel error naming a line or record of a chunk is raised
# again, with its class, naming it by its number in the whole input.
with_position_offset <- function(expr, offset) {
  if (offset == 0) return(expr)
  tryCatch(expr, tovrel_error = function(e) stop(shift_position(e, offset)))
}

# The record (of the writer) or line that e names, by its field, is
# renumbered in the field and the message alike.
shift_position <- function(e, offset) {
  field <- if (!is.null(e$record)) "record" else if (!is.null(e$line)) "line"
  if (is.null(field)) return(e)
  old <- sprintf("%s %.0f", field, e[[field]])
  msg <- conditionMessage(e)
  at <- regexpr(old, msg, fixed = TRUE)
  if (at < 0) return(e)
  e$message <- paste0(substr(msg, 1L, at - 1L), sprintf("%s %.0f", field, e[[field]] + offset),
                      substring(msg, at + nchar(old)))
  if (field == "line") return(shift_parse_context(e, offset))
  e$record <- e$record + offset
  e
}

# Progress on stderr, one line redrawn in place: the count of `what` done,
# the bytes done and their rates. Call it with the counts so far, and with
# done = TRUE at the end. Nothing is shown when `show` is FALSE, nor for runs
# shorter than the option tovrel.progress_delay (seconds, default 0.5).
progress_reporter <- function(show, what = "lines") {
  if (!isTRUE(show)) return(function(count, bytes, done = FALSE) invisible())
  delay <- session_setting("progress_delay")
  started <- Sys.time()
  drawn <- NULL   # when the line was last drawn
  width <- 0L
  draw <- function(count, bytes, now) {
    secs <- max(as.numeric(difftime(now, started, units = "secs")), 1e-3)
    text <- sprintf("%s %s, %s (%s %s/s, %s/s)", fmt_count(count), what,
                    fmt_size(bytes), fmt_count(count / secs), what, fmt_size(bytes / secs))
    cat("\r", formatC(text, width = -width), sep = "", file = stderr())
    width <<- max(width, nchar(text))
    drawn <<- now
  }
  function(count, bytes, done = FALSE) {
    now <- Sys.time()
    if (done) {
      if (!is.null(drawn)) {
        draw(count, bytes, now)
        cat("\n", file = stderr())
      }
      return(invisible())
    }
    since <- if (is.null(drawn)) difftime(now, started, units = "secs") - delay
             else difftime(now, drawn, units = "secs") - 0.2
    if (as.numeric(since) >= 0) draw(count, bytes, now)
    invisible()
  }
}

fmt_count <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")

fmt_size <- function(bytes) {
  units <- c("B", "kB", "MB", "GB", "TB")
  k <- if (bytes < 1000) 1L else min(length(units), floor(log10(bytes) / 3) + 1L)
  sprintf(if (k == 1L) "%.0f %s" else "%.1f %s", bytes / 1000^(k - 1L), units[[k]])
}
