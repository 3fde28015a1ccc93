# NDJSON larger than memory: read a bounded number of lines at a time.

#' Stream NDJSON from a file in chunks of lines
#'
#' Reads a file or connection `chunk_lines` lines at a time, parses each
#' chunk as [json_read_ndjson()] does and hands its value to `handler`, so a
#' file of any size can be processed in memory bounded by one chunk. The
#' bytes are split at line feeds exactly as [json_read_ndjson()] splits them
#' (no re-encoding; the input is UTF-8). Files compressed with gzip, bzip2 or
#' xz are decompressed on the fly and checked to their end: a truncated or
#' corrupt one is a `"tovrel_read_error"` once the chunks before the fault
#' have been handed on. Long runs show their progress when R is
#' interactive.
#'
#' Each chunk is a parse of its own: the cell budget `max_cells` applies to
#' each chunk (by default the larger of 5e7 and the chunk's size in bytes),
#' and with `data_frame = TRUE` the columns of a chunk's data
#' frame are those of the keys in that chunk (so their set and types may
#' differ between chunks). Chunks with only blank lines are not handed on.
#'
#' An error names the line by its number in the whole input, not in the
#' chunk, and keeps its class; the handlers of chunks before it have run.
#'
#' @inheritParams json_read_ndjson
#' @param file A path to a local file (opened once, so a FIFO works), or a
#'   connection: one that is open is read from where it stands (lines are
#'   numbered from there), as text when it is open in text mode; one that
#'   is not is opened and closed here. See [json_read_file()].
#' @param handler A function of one argument, called with the value of each
#'   chunk: a data frame with one row per non-blank line (`data_frame =
#'   TRUE`) or a list with one element per non-blank line. Its result is
#'   ignored.
#' @param chunk_lines The number of lines (blank ones included) per chunk.
#' @param data_frame `TRUE` (the default) to read each chunk's lines as the
#'   records of a data frame, `FALSE` for a list of values.
#' @return The number of lines read (blank ones included), invisibly.
#' @export
#' @examples
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' counts <- integer()
#' json_stream_ndjson(events, function(df) {
#'   counts <<- c(counts, nrow(df))
#' }, chunk_lines = 4)
#' counts
json_stream_ndjson <- function(file, handler, chunk_lines = 10000L,
                               simplify = c("strict", "none", "mixed"),
                               max_cells = NULL, data_frame = TRUE) {
  check_handler(handler)
  check_count(chunk_lines)
  level <- check_simplify(simplify)
  cells <- check_max_cells(max_cells)
  check_flag(data_frame)
  if (data_frame) check_records_args(level, cells)

  input <- open_input(file, first = 1048576L)
  on.exit(close_input(input))

  next_chunk <- line_chunker(input, chunk_lines)
  progress <- progress_reporter("lines")
  lines <- 0
  repeat {
    chunk <- next_chunk()
    if (is.null(chunk)) break
    pieces <- chunk$pieces
    feeds <- chunk$feeds
    shift <- lines
    # A byte order mark counts only at the very start of the input; moved to
    # a second line, it is refused as it would be in the whole input.
    if (lines > 0 && has_bom(leading_bytes(pieces, 3L))) {
      pieces <- c(list(byte_lf), pieces)
      feeds <- c(1L, feeds + 1L)
      shift <- lines - 1
    }
    budget <- cell_budget(cells, sum(lengths(pieces)))
    value <- with_cell_hint(with_position_offset(
      if (data_frame) ndjson_records_of(pieces, feeds, level, budget)
      else ndjson_values(do.call(c, pieces), level, budget),
      shift
    ))
    if (NROW(value) > 0L) handler(value)
    lines <- lines + chunk$lines
    progress(lines)
  }
  progress(done = TRUE)
  invisible(lines)
}

# A function that returns the next chunk of at most `chunk_lines` lines read
# from `input` (see open_input()), or NULL at the end. A chunk is a list of `pieces` (raw vectors
# that joined are its bytes), `feeds` (the positions of its line feeds) and
# `lines` (their count). Bytes are read in blocks; only the bytes of
# unfinished chunks are kept.
line_chunker <- function(input, chunk_lines, block_size = 1048576L) {
  pieces <- list()   # the chunk being filled
  feeds <- integer()
  size <- 0L
  ready <- list()    # chunks filled but not yet handed out
  done <- FALSE

  add_piece <- function(piece, piece_feeds) {
    pieces[[length(pieces) + 1L]] <<- piece
    feeds <<- c(feeds, piece_feeds + size)
    size <<- size + length(piece)
  }
  emit <- function(lines) {
    ready[[length(ready) + 1L]] <<- list(pieces = pieces, feeds = feeds, lines = lines)
    pieces <<- list()
    feeds <<- integer()
    size <<- 0L
  }
  cut_block <- function(block) {
    block_feeds <- byte_positions(block, byte_lf)
    if (length(feeds) + length(block_feeds) < chunk_lines) {
      add_piece(block, block_feeds)
      return()
    }
    # Pieces are read off a connection: faster than subsetting the block.
    rest <- rawConnection(block)
    on.exit(close(rest))
    used <- 0L  # feeds of this block already in chunks
    from <- 1L
    while (length(feeds) + length(block_feeds) - used >= chunk_lines) {
      take <- chunk_lines - length(feeds)
      to <- block_feeds[[used + take]]
      add_piece(readBin(rest, "raw", to - from + 1L),
                block_feeds[used + seq_len(take)] - (from - 1L))
      emit(chunk_lines)
      used <- used + take
      from <- to + 1L
    }
    if (from <= length(block)) {
      add_piece(readBin(rest, "raw", length(block) - from + 1L),
                block_feeds[used + seq_len(length(block_feeds) - used)] - (from - 1L))
    }
  }
  finish <- function() {
    done <<- TRUE
    if (size == 0L) return()
    tail <- pieces[[length(pieces)]]
    emit(length(feeds) + (tail[[length(tail)]] != byte_lf))
  }

  function() {
    while (!length(ready) && !done) {
      block <- read_input_block(input, block_size)
      if (length(block)) cut_block(block) else finish()
    }
    if (!length(ready)) return(NULL)
    chunk <- ready[[1L]]
    ready[[1L]] <<- NULL
    chunk
  }
}

# The first n bytes of pieces joined (fewer if there are fewer).
leading_bytes <- function(pieces, n) {
  out <- raw()
  for (piece in pieces) {
    out <- c(out, piece[seq_len(min(n - length(out), length(piece)))])
    if (length(out) >= n) break
  }
  out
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

position_pattern <- "^((?:invalid JSON on |could not write NDJSON |NDJSON )?(?:line|record) )([0-9]+)"

shift_position <- function(e, offset) {
  msg <- conditionMessage(e)
  m <- regmatches(msg, regexec(position_pattern, msg, perl = TRUE))[[1L]]
  if (length(m) == 0L) return(e)
  number <- sprintf("%.0f", as.numeric(m[[3L]]) + offset)
  e$message <- paste0(m[[2L]], number, substring(msg, nchar(m[[1L]]) + 1L))
  e
}

# Progress of long runs on stderr, shown only in interactive sessions:
# call it with the count so far, and with done = TRUE at the end.
progress_reporter <- function(what, total = NA, show = TRUE) {
  show <- show && interactive()
  shown <- FALSE
  started <- Sys.time()
  function(count = 0, done = FALSE) {
    if (!show) return(invisible())
    if (done) {
      if (shown) cat("\n", file = stderr())
      return(invisible())
    }
    # Only runs that last are worth a line.
    if (!shown && difftime(Sys.time(), started, units = "secs") < 1) return(invisible())
    shown <<- TRUE
    of <- if (is.na(total)) "" else sprintf(" of %.0f", total)
    cat(sprintf("\r%.0f%s %s", count, of, what), file = stderr())
    invisible()
  }
}
