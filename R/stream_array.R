# One JSON array larger than memory: its elements read a chunk at a time.

#' Stream the elements of a JSON array in chunks
#'
#' Reads a file or connection holding one JSON array, or a document with an
#' array inside it that `pointer` selects (`"/data"` in
#' `{"meta": {...}, "data": [...]}`), and hands its elements to `handler`
#' `chunk_records` at a time, so that an array of any size is processed in
#' memory bounded by one chunk, never the file. The input is read in binary
#' blocks, in which a native scanner finds where the elements begin and end
#' (following strings, escapes and nesting across blocks, up to the depth
#' limit of 1000); each chunk is then read as [json_read()] reads an array
#' of its elements, by the same scanner of records, column types and
#' threads. The members of the document outside the array are scanned,
#' never converted: their structure is followed on the way to the array and
#' after it, and each value beside the path is checked to be JSON (values
#' over 1 MB, and any under `allow`, for their structure only); a document
#' that is not an array where the pointer leads is refused as soon as that
#' is seen. Files compressed with gzip, bzip2
#' or xz are decompressed on the fly and checked to their end, as
#' [json_stream_ndjson()] reads them.
#'
#' Each chunk is a read of its own: the cell budget `max_cells` applies to
#' each, and the columns of a chunk of records are those of its keys, typed
#' by its values. With `col_types` every chunk has the same columns and
#' classes; `col_types = "scan"` reads the input twice, first to take the
#' types from every element ([json_col_types()]), so it needs a file or a
#' URL, not a connection. Values that do not fit their column give one
#' `"tovrel_type_warning"` for the whole stream. The chunks bound together
#' (`do.call(rbind, chunks)` for records, `unlist()` or `c()` for scalars)
#' are the value that [json_read_file()] gives for the whole array, when
#' their columns agree.
#'
#' Invalid JSON stops the stream with a `"tovrel_parse_error"` once the
#' chunks before it have been handed on; its byte, line, column and excerpt
#' are those of the whole input. With `on_error = "skip"` an element that
#' is JSON but cannot be read (a record with a key twice, a string with
#' `\u0000`, too many cells) is left out: the elements of its chunk are then
#' read one by one, as [json_read_ndjson()] reads lines, and the chunk lists
#' those left out in its attribute `"skipped"` (by their number in the
#' array). Inside invalid JSON the scanner cannot find where the next
#' element starts, so invalid JSON stops the stream even then.
#'
#' @inheritParams json_stream_ndjson
#' @inheritParams reader_options
#' @param pointer A JSON Pointer to the array, as in `query` of
#'   [json_read()]: `""` (the default) for a document that is an array.
#'   A pointer that selects nothing, or a value that is not an array, is a
#'   `"tovrel_arg_error"` once the document has been scanned that far.
#' @param handler A function of one argument, called with the value of each
#'   chunk: what [json_read()] gives for an array of the chunk's elements
#'   (a data frame for records, a vector or a list for other values) with
#'   `data_frame = TRUE`, or a list with one element per array element. Its
#'   result is ignored.
#' @param col_types `NULL`, a prototype or named type names as in
#'   [json_read()], or `"scan"` to take the prototype from every element
#'   first (see above).
#' @param data_frame `TRUE` (the default) to read each chunk as an array
#'   (records become a data frame), `FALSE` for a list of its elements,
#'   each read as [json_read()] reads it.
#' @param query `NULL`, or JSON Pointers to read from each element, as
#'   [json_read_ndjson()] reads them from each line: with `data_frame =
#'   TRUE` each chunk is a data frame with a column per pointer.
#' @param n_max The most elements to read: the stream ends with the chunk
#'   that holds the `n_max`-th, and nothing after it is read.
#' @param skip The number of elements to pass over (unread) before the first
#'   chunk.
#' @param chunk_records The number of elements per chunk.
#' @param progress `TRUE` to show the elements and bytes read so far and
#'   their rates on the console (stderr), as [json_stream_ndjson()] shows
#'   them.
#' @return The number of elements met (those passed over by `skip`
#'   included), invisibly; with `on_error = "skip"`, the elements left out
#'   in its attribute `"skipped"`.
#' @export
#' @examples
#' stations <- system.file("extdata", "stations.json", package = "tovrel")
#' sizes <- integer()
#' json_stream_array(stations, function(df) {
#'   sizes <<- c(sizes, nrow(df))
#' }, chunk_records = 2)
#' sizes
#'
#' # an array inside a document
#' path <- tempfile(fileext = ".json")
#' writeLines('{"meta": {"source": "demo"}, "data": [{"id": 1}, {"id": 2}, {"id": 3}]}', path)
#' json_stream_array(path, print, pointer = "/data", chunk_records = 2)
#' unlink(path)
json_stream_array <- function(file, handler, pointer = "", simplify = "mixed", max_cells = NULL,
                              bigint = "double", matrix = TRUE, nested = "data.frame",
                              query = NULL, allow = character(), on_error = "stop", col_types = NULL,
                              threads = NULL, data_frame = TRUE, n_max = Inf, skip = 0,
                              chunk_records = 10000L, progress = interactive()) {
  check_handler(handler)
  check_count(chunk_records)
  check_flag(data_frame)
  check_flag(progress)
  tokens <- pointer_tokens(pointer)
  opts <- reader_options()
  if (data_frame && (opts$simplify == 0L || opts$max_cells == 0)) {
    abort_arg('`data_frame = TRUE` needs `simplify` other than "none" and `max_cells` above 0')
  }
  scan <- array_scan_args(tokens, opts, chunk_records, n_max, skip)
  if (identical(col_types, "scan")) col_types <- scanned_types(file, opts, tokens, "json_stream_array")
  opts <- route_options(with_col_types(opts, col_types))
  opts$query <- check_query(query)
  # Threads only when asked for, as for NDJSON streams: the chunks are made
  # one by one.
  if (is.null(threads) && is.null(getOption("tovrel.threads"))) opts$threads <- 1L
  emit <- function(value) if (NROW(value) > 0L) handler(output_frames(value, opts))
  total <- withCallingHandlers(
    array_blocks(file, scan, function(chunk, start, reader, first) {
      emit(read_array_chunk(chunk, start, reader, first, opts, data_frame, file_name(file)))
    }, progress),
    tovrel_limit_error = function(e) stop(cell_hint(e))
  )
  invisible(report_skipped(total, attr(total, "skipped", exact = TRUE)))
}

# The tokens of a JSON Pointer, unescaped.
pointer_tokens <- function(pointer, call = sys.call(-1)) {
  if (!is.character(pointer) || length(pointer) != 1L || is.na(pointer) ||
      !grepl("^(/([^~]|~[01])*)*$", pointer, perl = TRUE)) {
    abort_arg(paste0('`pointer` must be a JSON Pointer: "" or "/" before each token, ',
                     'with "~" only in "~0" and "~1"'), call)
  }
  if (!nzchar(pointer)) return(character())
  tokens <- strsplit(substring(enc2utf8(pointer), 2L), "/", fixed = TRUE)[[1L]]
  # A pointer ending in "/" names the empty key last.
  if (endsWith(pointer, "/")) tokens <- c(tokens, "")
  gsub("~0", "~", gsub("~1", "/", tokens, fixed = TRUE), fixed = TRUE)
}

# The scanner's arguments (src/array_stream.cpp): the pointer, the mode,
# the counts and the relaxations that change where tokens are.
array_scan_args <- function(tokens, opts, chunk, n_max = Inf, skip = 0, automatic = FALSE,
                            call = sys.call(-1)) {
  # The scanner's limit: 0 for none, -1 for n_max = 0 (nothing is read).
  limit <- if (identical(n_max, Inf)) 0 else check_whole(n_max, "n_max", Inf, call)
  if (!identical(n_max, Inf) && limit == 0) limit <- -1
  skip <- if (identical(skip, 0)) 0 else check_whole(skip, "skip", call = call)
  allow <- opts$allow
  json5 <- "json5" %in% allow
  list(tokens, FALSE, as.numeric(chunk), skip, if (limit > 0) limit + skip else limit,
       json5 || "comments" %in% allow, json5 || "single_quotes" %in% allow,
       json5 || "trailing_commas" %in% allow, automatic, !length(allow))
}

# Reads the input in binary blocks that the array scanner takes, calling
# `emit(chunk, start, reader, first)` with the bytes of every chunk, the
# place of its first byte (with `after`, the input's bytes after the chunk,
# for an excerpt) and the number of its first element. Returns the
# number of elements met, with those left out in attribute "skipped".
array_blocks <- function(file, scan, emit, progress, block_size = 1048576L) {
  if (identical(scan[[5L]], -1)) return(0)
  input <- if (is.raw(file)) bytes_input(file) else block_input(file, block_size)
  on.exit(input$close())
  reader <- .Call(tovrel_array_open, scan)
  on.exit(.Call(tovrel_array_close, reader), add = TRUE)
  report <- progress_reporter(progress, "records")
  tally <- precision_tally()
  types <- type_tally()
  bytes <- 0
  first <- 1
  skipped <- NULL
  out <- NULL
  repeat {
    block <- input$read(block_size)
    size <- input$size(block)
    end <- size == 0
    bytes <- bytes + size
    from <- 0
    repeat {
      out <- .Call(tovrel_array_feed, reader, if (!end) block, from)
      if (out$status == "fault") {
        array_fault(out, if (is.raw(file)) NULL else file_name(file), whole = !length(scan[[1L]]))
      }
      if (out$status == "chunk") {
        start <- c(out$start, list(after = out$after, sequence = out$sequence))
        value <- withCallingHandlers(
          emit(out$chunk, start, reader, first),
          tovrel_precision_warning = tally$handler,
          tovrel_type_warning = types$handler
        )
        skipped <- skipped_join(skipped, attr(value, "skipped", exact = TRUE))
        first <- out$total + 1
      }
      if (out$status == "end" || out$done || out[["next"]] < 0) break
      from <- out[["next"]]
    }
    report(out$total, bytes)
    if (end || out$status == "end" || out$done) break
  }
  report(out$total, bytes, done = TRUE)
  tally$report()
  types$report()
  total <- out$total
  if (!is.null(skipped)) attr(total, "skipped") <- skipped
  total
}

# The value of one chunk: its elements read as an array (data_frame) or one
# by one. Skipping, elements that cannot be read are left out and listed.
read_array_chunk <- function(chunk, start, reader, first, opts, data_frame, name) {
  read <- function() {
    # A query reads pointers from each element, as from NDJSON's lines.
    # Skipping, a chunk that fails is read again element by element.
    if (data_frame && is.null(opts$query)) .Call(tovrel_read, chunk, replace(opts, "skip", list(FALSE)))
    else read_chunk_lines(reader, opts, data_frame)
  }
  value <- withCallingHandlers(
    if (isTRUE(opts$skip) && is.null(opts$query)) {
      tryCatch(read(), tovrel_error = function(e) {
        if (is_invalid_json(e) || inherits(e, "tovrel_memory_error")) stop(e)
        read_good_elements(reader, opts, data_frame)
      })
    } else read(),
    tovrel_parse_error = function(e) {
      if (!is_invalid_json(e)) return()
      # Read as lines, the chunk as an array tells the parser's words.
      if (!data_frame) e <- tryCatch({
        .Call(tovrel_read, chunk, list(simplify = 0L, max_cells = 0))
        e
      }, tovrel_parse_error = identity)
      stop(chunk_parse_error(e, chunk, start, reader, name, start$after))
    },
    tovrel_error = function(e) {
      if (!is_invalid_json(e) && (!is.null(e$line) || !is.null(e$record))) stop(shift_position(e, first - 1))
    }
  )
  skipped <- attr(value, "skipped", exact = TRUE)
  if (!is.null(skipped) && any(!is.na(skipped$byte))) {
    # An element left out for invalid JSON: that stops the stream.
    e <- tryCatch({
      .Call(tovrel_read, chunk, list(simplify = 0L, max_cells = 0))
      NULL
    }, tovrel_parse_error = identity)
    if (!is.null(e)) stop(chunk_parse_error(e, chunk, start, reader, name, start$after))
  }
  if (!is.null(skipped)) {
    names(skipped)[[1L]] <- "element"
    skipped$element <- skipped$element + first - 1
    attr(value, "skipped") <- skipped
  }
  value
}

# The elements of the chunk that can be read, each tried on its own: read as
# an array (data_frame) or one by one; those left out are listed in the
# attribute "skipped", by their number in the chunk.
read_good_elements <- function(reader, opts, data_frame) {
  lines <- .Call(tovrel_array_lines, reader)
  ends <- c(which(lines == byte_lf), length(lines) + 1L)
  starts <- c(1L, ends[-length(ends)] + 1L)
  elements <- lapply(seq_along(starts), function(i) lines[seq.int(starts[[i]], length.out = ends[[i]] - starts[[i]])])
  one <- replace(opts, "skip", list(FALSE))
  open <- charToRaw("[")
  close <- charToRaw("]")
  tried <- lapply(elements, function(el) {
    tryCatch(.Call(tovrel_read, if (data_frame) c(open, el, close) else el, one), tovrel_error = identity)
  })
  bad <- vapply(tried, inherits, NA, "condition")
  value <- if (data_frame) {
    good <- elements[!bad]
    comma <- charToRaw(",")
    joined <- c(open, unlist(Map(function(el, i) c(if (i > 1L) comma, el), good, seq_along(good))), close)
    .Call(tovrel_read, joined, one)
  } else {
    tried[!bad]
  }
  if (any(bad)) attr(value, "skipped") <- skipped_table("element", as.numeric(which(bad)), tried[bad])
  value
}

# The elements of the chunk as NDJSON lines, read as json_read_ndjson()
# reads them (records as rows when `data_frame`, else a list).
read_chunk_lines <- function(reader, opts, data_frame) {
  lines <- .Call(tovrel_array_lines, reader)
  ndopts <- c(opts, list(data_frame = data_frame))
  value <- tryCatch(.Call(tovrel_read_ndjson, lines, ndopts), tovrel_error = function(e) {
    if (!data_frame || is_invalid_json(e)) stop(e)
    NULL
  })
  # Elements that are not records: a list of those that can be read.
  if (is.null(value)) value <- .Call(tovrel_read_ndjson, lines, c(opts, list(data_frame = FALSE)))
  value
}

# Invalid JSON, as opposed to JSON that cannot be read: a parse error that
# names the byte where reading stopped.
is_invalid_json <- function(e) inherits(e, "tovrel_parse_error") && !is.null(e$byte)

# A parse error of a chunk raised again with its place in the whole input:
# the chunk's bytes are "[" and those of the input from `start` (and "]"
# unless `closed` is FALSE), or (read as lines) the same bytes without the
# brackets; `more` are the input's bytes after them.
chunk_parse_error <- function(e, chunk, start, reader, name, more = raw(), closed = TRUE) {
  msg <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1L]][[1L]]
  rest <- sub("^invalid JSON (on line [0-9]+ )?at byte [0-9]+( of that line)?: ", "", msg)
  # An array's chunk starts with its bracket; NDJSON's with its bytes.
  lead <- if (isTRUE(start$sequence)) 0L else 1L
  if (is.null(e$line)) {
    at <- e$byte - lead
  } else {
    # Read as lines: line N of the chunk starts after its (N-1)th line feed.
    lines <- .Call(tovrel_array_lines, reader)
    ends <- which(lines == byte_lf)
    at <- (if (e$line > 1) ends[[e$line - 1]] else 0) + e$byte
  }
  at <- max(0, min(at, length(chunk) - lead))
  # The chunk's bytes, without the brackets around them when the input's
  # bytes after it are known.
  kept <- length(chunk) - lead - (closed && length(more) && lead && length(chunk) >= 2L)
  after <- c(chunk[seq.int(1L + lead, length.out = max(0, min(kept, at + 41)))], more)
  placed_error(e, rest, start, after, at, name)
}

# The condition e with the message `msg` at the byte `at` bytes after the
# place `start`, whose input from there on begins with `after`: the byte,
# line and column of the whole input, and the excerpt.
placed_error <- function(e, msg, start, after, at, name) {
  before <- start$before
  where <- error_place(c(before, after), NA, length(before) + at)
  byte <- start$byte + at
  e$message <- sprintf("invalid JSON at byte %.0f: %s", byte, msg)
  e$byte <- byte
  if (!is.null(where)) {
    if (where$line == 1) where$column <- where$column + start$column - sum(!is_continuation(before))
    where$line <- start$line + where$line - 1
    e$line <- where$line
    e$column <- where$column
    e$message <- paste(c(conditionMessage(e), excerpt_lines(where)), collapse = "\n")
  }
  if (!is.null(name)) e$file <- name
  e
}

# One block of bytes, as block_input() reads them.
bytes_input <- function(bytes) {
  done <- FALSE
  list(read = function(n, lines) {
    if (done) return(raw())
    done <<- TRUE
    bytes
  }, size = length, close = function() invisible())
}

# Raises the scanner's fault `out$fault`.
array_fault <- function(out, name, whole = FALSE, call = NULL) {
  fault <- out$fault
  switch(fault$code,
    syntax = {
      # The elements up to the fault, parsed for the parser's own words.
      e <- tryCatch({
        .Call(tovrel_read, out$chunk, list(simplify = 0L, max_cells = 0))
        NULL
      }, tovrel_parse_error = identity)
      if (is.null(e)) {
        e <- errorCondition(sprintf("invalid JSON at byte %.0f: %s", length(out$chunk), fault$message),
                            class = c("tovrel_parse_error", "tovrel_error"), byte = length(out$chunk))
      }
      chunk <- out$chunk
      if (fault$shift > 0L) {
        e$byte <- e$byte - fault$shift
        chunk <- chunk[-(1L + seq_len(fault$shift))]
      }
      start <- c(out$start, list(sequence = out$sequence))
      stop(chunk_parse_error(e, chunk, start, NULL, name, fault$after[-1L], closed = FALSE))
    },
    value = {
      # A value beside the path, with the bytes after it: parsed for the
      # parser's own words.
      bytes <- c(out$chunk, fault$after)
      e <- tryCatch({
        .Call(tovrel_read, bytes, list(simplify = 0L, max_cells = 0))
        NULL
      }, tovrel_parse_error = identity)
      if (!is.null(e)) {
        msg <- sub("^invalid JSON at byte [0-9]+: ", "", strsplit(conditionMessage(e), "\n")[[1L]][[1L]])
        stop(placed_error(e, msg, out$start, bytes, e$byte, name))
      }
    },
    outside = {
      e <- errorCondition("invalid JSON", class = c("tovrel_parse_error", "tovrel_error"))
      stop(placed_error(e, fault$message, fault$at, fault$after, 0, name))
    },
    depth = stop(errorCondition(sprintf("JSON nests deeper than %d levels", 1000L),
                                class = c("tovrel_depth_error", "tovrel_error"), call = call)),
    memory = stop(errorCondition("not enough memory for a chunk of the array",
                                 class = c("tovrel_memory_error", "tovrel_error"), call = call)),
    not_array = abort_arg(if (whole) {
      sprintf("`pointer`: the document is %s, not an array; give `pointer` to an array inside it",
              fault$kind)
    } else {
      sprintf("`pointer`: the value it selects is %s, not an array", fault$kind)
    }, call),
    nothing = abort_arg("`pointer` selects nothing in the document", call)
  )
}

# The prototype of every record of `file` (json_col_types()), for
# `col_types = "scan"` of a stream: a file or a URL, which can be read
# twice.
scanned_types <- function(file, opts, tokens, reader, call = sys.call(-1)) {
  if (is_connection(file)) {
    abort_arg(sprintf(paste0('`col_types = "scan"` reads the input twice, which a connection ',
                             'cannot be; give %s() the path or URL, or take the types first with ',
                             'json_col_types() and give them as `col_types`'), reader), call)
  }
  col_types_of(list(file), opts, tokens, names = file)
}
