#' Read many JSON files
#'
#' With `bind = TRUE`, reads the records of every file into
#' one data frame: each file holds an array of records, one record (an
#' object), or NDJSON (told apart by its content: a file of more than one
#' value is NDJSON, one record per line). A column named by `id` says which
#' file each row came from. The columns are the keys of all the records in
#' the order first met, their types unified by the widening rules of
#' [json_col_types()]: where the files' columns agree, or widen without loss
#' (integer and double to double; logical and integer among strings to
#' character; a column that is all `NA` to any type), they are bound as
#' read; otherwise every file is read again with the prototype of all the
#' records (numbers among strings then keep their exact digits). With
#' `col_types` the columns are those it fixes. A file without records (a
#' scalar, `null`, an array of other values) is a `"tovrel_parse_error"`
#' naming it, or left out with `on_error = "skip"` (listed in the attribute
#' `"skipped"`, with one warning). An empty array, or an empty NDJSON file,
#' gives no rows.
#'
#' With `bind = FALSE` (the default), reads each file as [json_read_file()] would, with
#' the same options, and returns the values in a list named by the paths.
#' Plain files are read in
#' one native pass with little cost per file, so that thousands of small
#' files read quickly; compressed files (gzip, bzip2, xz) are decompressed
#' as [json_read_file()] does.
#'
#' With `workers` above 1 the files are split into that many contiguous
#' batches of about the same size, one per process: this process reads the
#' first while forked processes ([parallel::mcparallel()]) read the others;
#' on Windows, which cannot fork, a socket cluster
#' ([parallel::makePSOCKcluster()]) reads them, whose start-up costs about a
#' second. `workers` may also be a cluster made by
#' [parallel::makeCluster()]: each of its nodes reads one batch. Its nodes
#' may be other machines (over ssh): each needs tovrel installed, and reads
#' the paths as it sees them (`~` is expanded there), so that one call reads
#' files that live beyond this machine. The value is the same as with
#' `workers = 1`, and the precision warnings of all processes make one
#' warning. Each process costs a fork (or a message to a node) and sends its
#' values back serialized, which costs about as much as making them here:
#' processes pay off on idle cores when reading and parsing, not making the
#' R values, dominate, as in many files read with a `query`, or for files
#' that only other machines see. Native threads (the `threads` option) need
#' no copy of the values. So a number of `workers` reads in this process
#' alone when the files hold less than `getOption("tovrel.workers_bytes",
#' 8e6)` bytes in all (8 MB, which one process reads in about the time that
#' starting another takes, as judged from the first 32 files of a long
#' list), unless the size of one of them is unknown (a URL, a FIFO, a file
#' not found).
#'
#' @inheritParams reader_options
#' @param files A character vector of paths to local files (`~` is
#'   expanded; `"stdin"` is not special) or of URLs (`http://`, `https://`
#'   or `ftp://`), read as [json_read_file()] reads them.
#' @param bind `TRUE` to bind the records of all files into one data frame,
#'   `FALSE` for a list of the files' values.
#' @param id With `bind = TRUE`, the name of the first column, which holds
#'   the file (as given in `files`) of each row; `NULL` for none.
#' @param workers The number of processes to read in, or a cluster made by
#'   [parallel::makeCluster()] whose nodes read the files.
#' @return With `bind = TRUE`, a data frame of every file's records; with
#'   `bind = FALSE`, a list with one element per file, named by `files`.
#' @section Errors:
#' The first file that cannot be read or parsed stops the call with an
#' error of the usual class (see [json_read()]) whose message names the file;
#' its `file` field holds the path.
#' @export
#' @examples
#' dir <- tempfile()
#' dir.create(dir)
#' paths <- file.path(dir, c("a.json", "b.json"))
#' writeLines('{"id": 1, "tags": ["x", "y"]}', paths[[1]])
#' writeLines('{"id": 2, "tags": []}', paths[[2]])
#' json_read_files(paths)
#' json_read_files(paths, query = "/id")
#'
#' # the records of an array and of NDJSON, in one data frame
#' stations <- system.file("extdata", "stations.json", package = "tovrel")
#' events <- system.file("extdata", "events.ndjson", package = "tovrel")
#' both <- json_read_files(c(stations, events), bind = TRUE, id = "source")
#' table(basename(both$source))
#' unlink(dir, recursive = TRUE)
json_read_files <- function(files, bind = FALSE, id = "file", simplify = "mixed",
                            max_cells = NULL, bigint = "double", matrix = TRUE,
                            nested = "data.frame", query = NULL, allow = character(),
                            on_error = "stop", col_types = NULL, threads = NULL,
                            workers = 1) {
  opts <- with_col_types(file_read_options(reader_options(), query), col_types)
  if (!is.character(files) || anyNA(files) || !all(nzchar(files))) {
    abort_arg("`files` must be a character vector of file paths, without NA or empty strings")
  }
  check_flag(bind)
  if (bind) check_bind(id, query, opts)
  if (!inherits(workers, "cluster")) workers <- check_count(workers)
  else if (length(workers) == 0L) abort_arg("`workers` is a cluster of no nodes: it needs one at least")
  check_path_encoding(files, "files")
  paths <- expand_tilde(files)
  if (bind) {
    out <- read_records_files(paths, files, opts, id, col_types, workers)
  } else {
    out <- read_files_values(paths, files, opts, workers)
    skipped <- attr(out, "skipped", exact = TRUE)
    attr(out, "skipped") <- NULL
    names(out) <- files
    out <- report_skipped(out, skipped)
  }
  # Keys matched in other processes are not seen here.
  if (!is.null(opts[["col_types"]]) && identical(workers, 1)) {
    warn_unmatched_types(opts, value_keys(out))
  }
  output_frames(out, opts)
}

# The values of the files, in this process or in `workers`.
read_files_values <- function(paths, files, opts, workers) {
  # A cluster reads even one file: it may be one only the nodes see.
  apart <- if (inherits(workers, "cluster")) {
    length(files) > 0
  } else {
    workers > 1 && length(files) > 1 && processes_pay(paths)
  }
  if (apart) read_paths_parallel(paths, files, opts, workers) else read_paths(paths, files, opts)
}

check_bind <- function(id, query, opts, call = sys.call(-1)) {
  if (!is.null(id) && (!is.character(id) || length(id) != 1L || is.na(id) || !nzchar(id))) {
    abort_arg("`id` must be NULL or the name of the column naming each row's file", call)
  }
  if (!is.null(query)) {
    abort_arg("`bind = TRUE` binds records, which `query` does not read; give `bind = FALSE`", call)
  }
  if (opts$simplify == 0L || opts$max_cells == 0) {
    abort_arg('`bind = TRUE` needs `simplify` other than "none" and `max_cells` above 0', call)
  }
}

# The records of every file in one data frame (json_read_files(bind =
# TRUE)). Each file is read as JSON; one that holds more than one value is
# read again as NDJSON. Their columns are bound where their types agree or
# widen losslessly; otherwise every file is read again with the prototype
# of all their records (json_col_types()), unless `col_types` fixed them.
read_records_files <- function(paths, files, opts, id, col_types, workers) {
  skip <- isTRUE(opts$skip)
  first <- opts
  first$skip <- TRUE
  values <- read_files_values(paths, files, first, workers)
  failed <- attr(values, "skipped", exact = TRUE)
  left_out <- list()
  for (i in seq_along(values)) {
    value <- file_records(values[[i]], failed, paths[[i]], files[[i]], opts, i, skip)
    if (inherits(value, "condition")) {
      left_out[[length(left_out) + 1L]] <- list(file = files[[i]], error = value)
      value <- NULL
    }
    values[i] <- list(value)
  }
  kept <- !vapply(values, is.null, NA)
  frames <- values[kept]
  bound <- bind_frames(frames)
  if (is.null(bound) && length(frames)) {
    # Columns that do not widen losslessly: every file again, typed by all.
    proto <- col_types_of(as.list(paths[kept]), opts)
    if (!is.null(col_types) && !is.data.frame(col_types)) proto <- fix_types(proto, col_types)
    again <- with_col_types(opts, proto)
    again$skip <- TRUE
    frames <- lapply(which(kept), function(i) {
      one <- read_paths(paths[i], files[i], again, first = i)
      file_records(one[[1L]], attr(one, "skipped", exact = TRUE), paths[[i]], files[[i]],
                   replace(again, "skip", list(FALSE)), i, FALSE)
    })
    bound <- bind_frames(frames)
  }
  if (is.null(bound) && length(frames)) {
    abort_arg("the files' columns cannot be bound; read them with `bind = FALSE`", sys.call(-2))
  }
  if (is.null(bound)) bound <- data.frame()
  if (!is.null(id)) {
    if (id %in% names(bound)) {
      abort_arg(sprintf("`id`: the records have a column '%s'; give another name", msg_text(id, 80L)))
    }
    rows <- vapply(frames, nrow, 0L)
    bound <- cbind_first(id, rep(files[kept], rows), bound)
  }
  if (length(left_out)) {
    skipped <- skipped_table("file", vapply(left_out, `[[`, "", "file"),
                             lapply(left_out, `[[`, "error"))
    bound <- report_skipped(bound, skipped, call = sys.call(-2))
  }
  bound
}

# The records of file i from its value as read with the option `skip`
# (`failed`: the table of the files that failed): a file that holds more
# than one value is read again as NDJSON; any other failure is the file's
# error, raised or (skipping) given back.
file_records <- function(value, failed, path, shown, opts, i, skip) {
  at <- if (is.null(value) && !is.null(failed)) match(shown, failed$file) else NA
  if (is.na(at)) return(records_of(value, path, shown, opts, i, skip))
  message <- failed$message[[at]]
  if (identical(message, "unexpected content after document")) {
    return(read_ndjson_records(path, shown, opts, i, skip))
  }
  # A file is read again for its error in full; a FIFO or a device cannot be.
  if (is_url(path) || !file.exists(path) || utils::file_test("-f", path) || dir.exists(path)) {
    return(file_error(path, shown, opts, i, skip))
  }
  e <- errorCondition(sprintf("file '%s': %s", display_name(shown), message),
                      class = c("tovrel_parse_error", "tovrel_error"), file = shown)
  if (skip) e else stop(e)
}

# A file that held more than one value, read as NDJSON records; skipping,
# the condition of a file that does not read.
read_ndjson_records <- function(path, shown, opts, i, skip) {
  bytes <- NULL
  tryCatch({
    bytes <- whole_file(path, sprintf("files[[%d]]", i))
    ndopts <- c(opts, list(data_frame = TRUE))
    ndopts$skip <- FALSE
    # A file of a few hundred kilobytes reads faster on R's thread than
    # threads start.
    if (length(bytes) < 4194304L) ndopts$threads <- 1L
    .Call(tovrel_read_ndjson, bytes, ndopts)
  }, tovrel_error = function(e) {
    if (is.null(bytes)) return(file_error(path, shown, opts, i, skip))
    if (inherits(e, "tovrel_parse_error")) {
      e <- name_file_error(e, conditionMessage(e), shown, sprintf("files[[%d]]", i), bytes)
      if (grepl("^line [0-9]+: not a JSON object", sub("^file '[^']*': ", "", conditionMessage(e)))) {
        e$message <- sprintf("file '%s' holds no records: %s", display_name(shown),
                             sub("^file '[^']*': ", "", conditionMessage(e)))
      }
    }
    if (skip && !inherits(e, "tovrel_memory_error")) return(e)
    stop(e)
  })
}

# The error of reading the file at `path` as json_read_files() names it:
# raised, or given back when skipping.
file_error <- function(path, shown, opts, i, skip) {
  opts$skip <- FALSE
  e <- tryCatch(read_paths(path, shown, opts, first = i), tovrel_error = identity)
  if (!inherits(e, "condition")) return(e[[1L]])
  if (skip && !inherits(e, "tovrel_memory_error")) return(e)
  stop(e)
}

# The bytes of the file at `path`: a plain file at once, anything else
# (compressed, a URL, a FIFO) as read_all_bytes() reads it.
whole_file <- function(path, arg) {
  size <- if (!is_url(path) && utils::file_test("-f", path)) file.size(path) else NA
  if (is.finite(size) && size > 0) {
    con <- file(path, "rb")
    bytes <- tryCatch(readBin(con, "raw", size), finally = close(con))
    if (length(bytes) == size && compression_of(bytes) == 0L) return(bytes)
  }
  read_all_bytes(path, arg, call = NULL)
}

# The records of a file's value: a data frame; an object, one record; an
# empty array, none. Anything else is an error naming the file.
records_of <- function(value, path, shown, opts, i, skip) {
  if (is.data.frame(value)) return(value)
  # An empty array (logical(0), or an empty list) holds no record.
  if (length(value) == 0L && is.null(names(value)) && !is.null(value) && !is.object(value)) {
    return(data.frame())
  }
  if (is.list(value) && !is.null(names(value)) && !is.object(value)) {
    bytes <- read_all_bytes(path, sprintf("files[[%d]]", i), call = NULL)
    return(.Call(tovrel_read, c(charToRaw("["), bytes, charToRaw("]")), opts))
  }
  what <- if (is.null(value)) "null"
          else if (is.atomic(value) && length(value) == 1L) scalar_kinds[[typeof(value)]]
          else "values that are not all records"
  e <- errorCondition(sprintf("file '%s' holds no records (objects): it holds %s",
                              display_name(shown), what),
                      class = c("tovrel_parse_error", "tovrel_error"), file = shown)
  if (skip) return(e)
  stop(e)
}

scalar_kinds <- c(logical = "a boolean", integer = "a number", double = "a number",
                  character = "a string")

# The prototype `proto` with the columns that `col_types` names typed by it.
fix_types <- function(proto, col_types) {
  for (name in names(col_types)) {
    type <- col_types[[name]]
    # A zero-length prototype column is kept whole (with attributes such as
    # a time column's "epoch", which `[` drops).
    proto[[name]] <- if (is.character(type) && length(type) == 1L) empty_of_type(type)
                     else if (length(type) == 0L) type else type[0]
  }
  proto
}

empty_of_type <- function(type) {
  switch(type, integer64 = structure(double(), class = "integer64"),
         Date = as.Date(character()), POSIXct = .POSIXct(double(), tz = "UTC"),
         factor = factor(), json = structure(character(), class = "json"),
         list = list(), vector(type, 0L))
}

# A data frame with the column `name` holding `values` first.
cbind_first <- function(name, values, df) {
  out <- c(structure(list(values), names = name), unclass(df))
  attr(out, "row.names") <- .set_row_names(length(values))
  class(out) <- "data.frame"
  out
}

# The data frames bound by rows, their columns in the order first met; a
# column missing from a frame is NA (NULL in a list) there. NULL when the
# types of a column do not agree or widen without loss (integer to double,
# logical and integer to character, NA-only logical to anything).
bind_frames <- function(frames) {
  if (!length(frames)) return(NULL)
  rows <- vapply(frames, nrow, 0L)
  names <- unique(unlist(lapply(frames, names), use.names = FALSE))
  out <- vector("list", length(names))
  for (j in seq_along(names)) {
    parts <- lapply(frames, function(df) df[[names[[j]]]])
    col <- bind_column(parts, rows)
    if (is.null(col)) return(NULL)
    out[[j]] <- col
  }
  names(out) <- names
  attr(out, "row.names") <- .set_row_names(sum(rows))
  class(out) <- "data.frame"
  out
}

column_kind <- function(x) {
  if (is.null(x)) return("absent")
  if (is.data.frame(x)) return("frame")
  if (inherits(x, "integer64")) return("integer64")
  if (is.object(x) || !is.null(dim(x))) return("other")
  kind <- typeof(x)
  if (kind == "logical" && all(is.na(x))) return("na")
  if (kind %in% c("logical", "integer", "double", "character", "list")) kind else "other"
}

bind_column <- function(parts, rows) {
  kinds <- vapply(parts, column_kind, "")
  if (any(kinds == "other")) {
    # Columns of a class (dates, factors, matrices) bind when all files
    # have them alike.
    same <- all(kinds == "other") && length(unique(lapply(parts, class))) == 1L &&
      all(vapply(parts, function(x) is.null(dim(x)), NA))
    return(if (same) do.call(c, unname(parts)))
  }
  present <- setdiff(unique(kinds), c("absent", "na"))
  if (length(present) == 0L) {
    return(rep(NA, sum(rows)))
  }
  target <- if (length(present) == 1L) present
            else if (setequal(present, c("integer", "double"))) "double"
            else if (all(present %in% c("logical", "integer", "character"))) "character"
            else return(NULL)
  if (target == "integer64") {
    # Bound by bit64's c(), which only integer64 parts go to.
    return(if (all(kinds == "integer64")) do.call(c, unname(parts)))
  }
  if (target == "frame") {
    filled <- Map(function(x, n) if (is.data.frame(x)) x else na_frame_like(parts, n), parts, rows)
    return(bind_frames(filled))
  }
  pieces <- Map(function(x, kind, n) {
    if (kind %in% c("absent", "na")) return(if (target == "list") vector("list", n) else rep(na_of(target), n))
    switch(target, character = as.character(x), double = as.double(x), x)
  }, parts, kinds, rows)
  do.call(c, unname(pieces))
}

na_of <- function(kind) {
  switch(kind, logical = NA, integer = NA_integer_, double = NA_real_, character = NA_character_)
}

# A data frame of n rows of NA with the columns of the first frame among
# `parts`.
na_frame_like <- function(parts, n) {
  like <- Find(is.data.frame, parts)
  cols <- lapply(like, function(col) if (is.data.frame(col)) na_frame_like(list(col), n) else rep(col[NA_integer_], n))
  attr(cols, "row.names") <- .set_row_names(n)
  class(cols) <- "data.frame"
  cols
}

# Reads the files at `paths` (expanded) natively; `shown` are the paths as
# the user gave them. Errors name the file: by `arg` when one file was given
# as an argument, else as `files[[i]]` (i counted from `first`) or by path.
# With the option `skip`, files that fail are left NULL and listed in the
# attribute "skipped" of the result (see report_skipped()).
read_paths <- function(paths, shown, opts, arg = NULL, first = 1L) {
  # Checked here, not first inside the handlers below (a promise whose
  # check fails there would be evaluated again, with a warning).
  force(paths)
  # The files read natively and those read apart (compressed) make one
  # precision warning.
  force(paths)  # its checks fail here, not inside the handlers below
  tally <- precision_tally()
  types <- type_tally()
  out <- tryCatch(
    withCallingHandlers(
      .Call(tovrel_read_files, paths, opts),
      tovrel_precision_warning = tally$handler,
      tovrel_type_warning = types$handler,
      tovrel_error = function(e) file_failed(e, shown, arg, first)
    ),
    error = function(e) {
      one <- length(paths) == 1L
      memory_failed(e, if (one) shown, arg %||% (if (one) sprintf("files[[%d]]", first) else "files"))
    }
  )
  failed <- attr(out, "failed", exact = TRUE)
  attr(out, "failed") <- NULL
  fallback <- attr(out, "fallback", exact = TRUE)
  attr(out, "fallback") <- NULL
  for (i in fallback) {
    arg_i <- arg %||% sprintf("files[[%d]]", first + i - 1L)
    bytes <- NULL
    out[i] <- list(tryCatch(
      withCallingHandlers({
        bytes <- read_all_bytes(paths[[i]], arg_i, call = NULL)
        .Call(tovrel_read, bytes, opts)
      },
        tovrel_precision_warning = tally$handler,
        tovrel_type_warning = types$handler,
        tovrel_error = function(e) {
          if (isTRUE(opts$skip)) return()
          stop(cell_hint(name_file_error(e, conditionMessage(e), shown[[i]], arg_i, bytes)))
        }
      ),
      error = function(e) {
        # Skipping, a file that fails is left out, unless memory ran out.
        if (isTRUE(opts$skip) && inherits(e, "tovrel_error") && !inherits(e, "tovrel_memory_error")) {
          failed[i] <<- list(e)
          return(NULL)
        }
        memory_failed(e, shown[[i]], arg_i)
      }
    ))
  }
  tally$report()
  types$report()
  at <- which(!vapply(failed, is.null, NA))
  if (length(at)) attr(out, "skipped") <- skipped_table("file", shown[at], failed[at])
  out
}

# Raises the error e again, met while files were read (and caught once its
# frames, and the memory they held, were let go: a handler that runs before
# would find no memory to run in). R's own failure to allocate (a vector, or
# its heap exhausted) becomes a "tovrel_memory_error" naming the file
# (`path`, or NULL for one of many) by its argument; `what` says what could
# not be read.
memory_failed <- function(e, path, arg, what = NULL) {
  msg <- conditionMessage(e)
  if (inherits(e, "tovrel_error") || !grepl("cannot allocate|could not allocate|memory exhausted", msg)) stop(e)
  invisible(gc())  # what the failed read made, so that the error can be made
  what <- what %||% if (is.null(path)) "cannot read the files" else sprintf("cannot read '%s'", display_name(path))
  stop(structure(
    class = c("tovrel_memory_error", "tovrel_error", "error", "condition"),
    list(message = sprintf("`%s`: %s: not enough memory (%s)", arg, what, msg_text(msg)),
         call = NULL, file = path)
  ))
}

# Raises the error e of the native file reader again, naming the file it
# came from (its message starts "file <i>: "); other errors pass on as they
# are.
file_failed <- function(e, shown, arg = NULL, first = 1L) {
  i <- e$file_index
  if (is.null(i)) return()
  e$file_index <- NULL
  msg <- substring(conditionMessage(e), nchar(sprintf("file %.0f: ", i)) + 1L)
  # The bytes of the file that failed to parse, still held by the reader.
  bytes <- if (inherits(e, "tovrel_parse_error")) .Call(tovrel_file_failed_bytes)
  stop(cell_hint(name_file_error(e, msg, shown[[i]],
                                 arg %||% sprintf("files[[%d]]", first + i - 1L), bytes)))
}

# Raises the error e of reading the file at `path`, the `file` argument of
# json_read_file().
read_file_failed <- function(e, path) {
  file_failed(e, path, "file")
  stop(text_hint(e, path, "json_read()"))
}

# The condition e about the file `path` with the message `msg`: errors of
# the file itself (missing, a directory, unreadable, too big for memory)
# (and limits met reading it, such as tovrel.max_inflate) already quote the
# path and are named by the argument; errors in the JSON are named by the
# path when many files are read. `bytes` are the file's bytes as read, for
# the position, line and excerpt of a parse error: the file is never opened
# again for them.
name_file_error <- function(e, msg, path, arg, bytes = NULL) {
  if (inherits(e, c("tovrel_arg_error", "tovrel_read_error", "tovrel_memory_error")) ||
      !is.null(e$limit)) {
    e$message <- if (startsWith(msg, "`")) msg else sprintf("`%s`: %s", arg, msg)
    e$file <- path
    return(text_hint(e, path, "json_read()"))
  }
  e$message <- msg
  if (!is.null(bytes)) e <- parse_context(e, bytes, file = path, ndjson_hint = "json_read_ndjson_file()")
  e$file <- path
  if (arg != "file") e$message <- sprintf("file '%s': %s", display_name(path), conditionMessage(e))
  e
}

`%||%` <- function(x, y) if (is.null(x)) y else x
