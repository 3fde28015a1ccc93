#' Read many JSON files
#'
#' Reads each file as [json_read_file()] would, with the same options, and
#' returns the values in a list named by the paths. Plain files are read in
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
#' @param workers The number of processes to read in, or a cluster made by
#'   [parallel::makeCluster()] whose nodes read the files.
#' @return A list with one element per file, named by `files`.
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
#' unlink(dir, recursive = TRUE)
json_read_files <- function(files, simplify = "strict", max_cells = NULL, bigint = "double",
                            matrix = TRUE, nested = "data.frame", query = NULL,
                            allow = character(), on_error = "stop", col_types = NULL,
                            threads = NULL,
                            workers = 1) {
  opts <- with_col_types(file_read_options(reader_options(), query), col_types)
  if (!is.character(files) || anyNA(files) || !all(nzchar(files))) {
    abort_arg("`files` must be a character vector of file paths, without NA or empty strings")
  }
  if (!inherits(workers, "cluster")) workers <- check_count(workers)
  else if (length(workers) == 0L) abort_arg("`workers` is a cluster of no nodes: it needs one at least")
  check_path_encoding(files, "files")
  paths <- expand_tilde(files)
  # A cluster reads even one file: it may be one only the nodes see.
  apart <- if (inherits(workers, "cluster")) {
    length(files) > 0
  } else {
    workers > 1 && length(files) > 1 && processes_pay(paths)
  }
  out <- if (apart) {
    read_paths_parallel(paths, files, opts, workers)
  } else {
    read_paths(paths, files, opts)
  }
  skipped <- attr(out, "skipped", exact = TRUE)
  attr(out, "skipped") <- NULL
  names(out) <- files
  out <- report_skipped(out, skipped)
  output_frames(out, opts)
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
# (`path`, or NULL for one of many) by its argument.
memory_failed <- function(e, path, arg) {
  msg <- conditionMessage(e)
  if (inherits(e, "tovrel_error") || !grepl("cannot allocate|memory exhausted", msg)) stop(e)
  what <- if (is.null(path)) "cannot read the files" else sprintf("cannot read '%s'", display_name(path))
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
  msg <- conditionMessage(e)
  at <- regmatches(msg, regexec("^file ([0-9]+): ", msg))[[1L]]
  if (!length(at)) return()
  i <- as.integer(at[[2L]])
  # The bytes of the file that failed to parse, still held by the reader.
  bytes <- if (inherits(e, "tovrel_parse_error")) .Call(tovrel_file_failed_bytes)
  stop(cell_hint(name_file_error(e, substring(msg, nchar(at[[1L]]) + 1L), shown[[i]],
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
# already quote the path and are named by the argument; errors in the JSON
# are named by the path when many files are read. `bytes` are the file's
# bytes as read, for the position, line and excerpt of a parse error: the
# file is never opened again for them.
name_file_error <- function(e, msg, path, arg, bytes = NULL) {
  if (inherits(e, c("tovrel_arg_error", "tovrel_read_error", "tovrel_memory_error"))) {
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
