# The options of the reading functions: their defaults for the session,
# checked, and gathered into the list that the native option routines read
# (the names of src/opts.cpp).

#' Options of the JSON readers
#'
#' Every reader ([json_read()], [json_read_file()], [json_read_each()],
#' [json_read_files()], [json_read_ndjson()], [json_read_ndjson_file()] and
#' [json_stream_ndjson()]) takes these options, in this order, right after
#' its input (and the handler of [json_stream_ndjson()]); the arguments of
#' its own follow them. The defaults shown are the package's; each
#' can be changed for the R session with `options(tovrel.<name> = value)`,
#' for example `options(tovrel.simplify = "strict", tovrel.matrix = FALSE)`.
#' An argument given in a call always wins over the session's option, and
#' `options(tovrel.<name> = NULL)` brings the package's default back.
#'
#' The session options besides these are `tovrel.df_class` (see "Tibbles and
#' data.tables" below), `tovrel.max_inflate` (see "Decompression"),
#' `tovrel.verbose` (see "Threads"), `tovrel.progress_delay` (the seconds a
#' read lasts before its progress is shown, 0.5) and `tovrel.workers_bytes`
#' (see [json_read_files()]). Every one of them is checked in one place, as
#' a read begins: a value that is not valid (of any type, a function or an
#' environment among them) is an error of class `"tovrel_arg_error"` naming
#' the option, raised by every read until it is mended. An option named
#' `tovrel.*` that is none of them (a misspelling such as `tovrel.simplfy`,
#' which would be ignored) gives one warning of class
#' `"tovrel_option_warning"` per session, naming the known option nearest
#' to it.
#'
#' @param simplify How far to simplify arrays: `"mixed"` (the default:
#'   typed vectors, matrices and data frames where the values share a type,
#'   and character vectors where strings mix with numbers or booleans, each
#'   number in its exact digits, as jsonlite, readr and databases give such
#'   a column), `"strict"` (the same, except that strings mixed with other
#'   scalars stay a list, so that no number turns into text: choose it when
#'   a column that mixes kinds is a fault in the data that you want to see,
#'   or when every number must stay a number) or `"none"` (every array a
#'   list). See [json_read()].
#' @param max_cells The number of data-frame cells one document (for the
#'   NDJSON readers: all lines, or one chunk of a stream) may use; 0 turns
#'   data frames off. `NULL` (the default) means the larger of 5e7 and the
#'   input's size in bytes, which dense records never exceed; a number is
#'   used as it is. See "The cell budget" in [json_read()].
#' @param bigint What integers beyond R's integers become: `"double"` (the
#'   default), `"string"` or `"integer64"`. Only when `bigint` is neither
#'   given nor set for the session does a read that rounds an integer beyond
#'   2^53 warn. See "Integers beyond 2^53" in [json_read()].
#' @param matrix `TRUE` (the default) to read arrays of equal arrays as
#'   matrices and arrays, `FALSE` to keep them lists of vectors.
#' @param nested What objects inside records become: `"data.frame"` (the
#'   default: a data-frame column), `"list"` (a list column of named lists)
#'   or `"flatten"` (columns named `parent.child`).
#' @param query `NULL` to read whole documents, or JSON Pointers (RFC 6901)
#'   that select the values to read. See "Queries" in [json_read()] and
#'   [json_read_ndjson()]. Not a session option.
#' @param allow Relaxations of JSON to accept, none by default
#'   (`character()`): any of `"comments"`, `"trailing_commas"`,
#'   `"nan_inf"`, `"single_quotes"`, `"unquoted_keys"`, `"bom"`, `"json5"`
#'   and `"invalid_unicode"`. See "Relaxed JSON" in [json_read()]. An
#'   unknown name is a `"tovrel_arg_error"` listing the known ones.
#' @param on_error What a record that cannot be read does, for the readers
#'   of many records ([json_read_each()], [json_read_files()] and the
#'   NDJSON readers; [json_read()] and [json_read_file()] read one document
#'   and take no `on_error`): `"stop"` (the default) stops the call with its
#'   error; `"skip"` leaves the record out and goes on. What is left out:
#'   * an NDJSON line that is not JSON (with `data_frame = TRUE` and no
#'     `query`, also one that is not an object) gives no element or row; a
#'     line that is JSON but holds what R cannot (a string with `\u0000`,
#'     nesting deeper than 1000 levels, a key twice in one record) still
#'     stops the call;
#'   * an element of [json_read_each()], or a file of [json_read_files()],
#'     that cannot be read for any reason but a lack of memory gives `NULL`
#'     in its place.
#'
#'   The records left out are listed in the attribute `"skipped"` of the
#'   result, a data frame with the columns `line` (its number in the whole
#'   input, blank lines counted), `element` or `file` (the path), then
#'   `byte` (where reading stopped, counted from 0 within the line, element
#'   or file; `NA` for errors without a position) and `message`. It lists
#'   the first 1,000 of them; its attribute `"count"` gives how many were
#'   left out in all, so that memory and time stay bounded however many
#'   lines are bad. One warning of class `"tovrel_skip_warning"` per call
#'   gives their count and the first five. [json_stream_ndjson()] gives
#'   each chunk the attribute for its own lines, returns the line count
#'   with the first 1,000 of the whole stream (and the count of all of
#'   them) and warns once, at the end.
#' @param col_types `NULL` (the default) to infer the type of every
#'   data-frame column, or the types of the columns of the data frames that
#'   records make (an array of records at the top of a document, or the
#'   lines of NDJSON with `data_frame = TRUE`): a zero-row data frame, the
#'   prototype, whose columns, order and classes the result takes (keys it
#'   lacks are left out, unconverted), or a named character vector (or
#'   list) of type names for some columns, the others inferred. See "Column
#'   types" in [json_read()] for the types and the rules. Not a session
#'   option.
#' @param threads The native threads that may scan a large input of
#'   records (NDJSON lines, an array of flat records, the elements of
#'   [json_read_each()] with `data_frame = TRUE`, the files of
#'   [json_read_files()]): a whole number from 1 to 1024. `NULL` (the
#'   default) means the option `tovrel.threads` when set, else half the
#'   processors this process may use (2 to 8); `threads = 1` reads on R's
#'   thread alone. The result is the same with any number of threads. See
#'   "Threads" in [reader_options] for when threads pay, how many start and
#'   how the default is chosen.
#' @section Threads:
#' The records of a large input are scanned in parts split among the
#' threads (blocks of lines or of elements, stretches of an array), and the
#' R objects are made on R's own thread afterwards, so the result is the
#' same with any number of threads; inputs under a few hundred kilobytes are
#' read on one thread whatever `threads` says. A stretch of an array is kept
#' only once the scan of the stretch before it ends where it begins (a guess
#' of where a record starts can fall in a string); what follows one that is
#' not is scanned again on one thread. The parts are cut as `threads` asks on
#' any machine, but a call never starts more threads than its input has
#' parts, nor than the processors this R process may run on (its affinity
#' mask, as `taskset` sets it, or fewer under a control group's CPU quota,
#' as containers set it; `json_build_info()$cpus`).
#'
#' `threads = NULL` means the session's option `tovrel.threads` when set,
#' else half those processors (at least 2 where there are 2, at most 8;
#' `json_build_info()$threads`), since the rest of the machine is often busy with other work: R's
#' own thread waits meanwhile, and a parallel job rarely wants every core.
#' Two threads read 1e6 NDJSON records into a data frame in 0.5-0.7x the
#' time of one, and an array of them in about 0.8x. [json_stream_ndjson()]
#' reads on one thread unless `threads` or the option says otherwise:
#' waking threads for each of its chunks costs more than they save. Where R
#' CMD check limits cores (the environment variable `_R_CHECK_LIMIT_CORES_`,
#' as CRAN sets it) the default is at most 2, and where `OMP_THREAD_LIMIT`
#' is set, at most that. [json_read_files()] reads and parses its files
#' ahead on `threads` threads as well (by default too) while R's thread
#' makes their values, once a trial on its first files shows that threads
#' read them faster than R's thread alone (a file parsed in less time than
#' handing it to a thread takes is not; fewer than 144 files take threads
#' when they are about 8 KB or more); the other readers accept the option
#' and read on one thread. For every reader `threads` is the number of native threads it may
#' start besides R's own. `options(tovrel.verbose = TRUE)` makes every read
#' give one message saying what it did: the source, the way (the record
#' scanner's `fast`, `typed`, `query` or `cells`, or the `general` way), the
#' threads and parts it used, and why it left a faster way.
#' @section Tibbles and data.tables:
#' `options(tovrel.df_class = "tibble")` or `"data.table"` makes every
#' data frame the readers return one of that class, `"data.frame"` (or
#' `NULL`) plain data frames again, the default. It applies to a reader's
#' value and to the data frames within it (the elements of a list, such as
#' the values of [json_read_files()] and [json_read_each()]), to each
#' chunk that [json_stream_ndjson()] hands on, and to data frames nested in
#' columns. The class is set on the data frames as they are read: no column
#' is copied. The package it needs (tibble or data.table; neither is
#' required by tovrel) must be installed: another value, or a class whose
#' package is missing, is a `"tovrel_arg_error"` of every read until it is
#' mended. The option's former name, `tovrel.data_frame`, still works (it
#' shared its name with the argument `data_frame` of the NDJSON readers).
#'
#' * `"tibble"`: every data frame is a tibble (class `c("tbl_df", "tbl",
#'   "data.frame")`), data-frame columns and those in list cells too.
#' * `"data.table"`: data frames are data.tables over-allocated as
#'   `data.table::setDT()` leaves them, so that `:=` adds columns by
#'   reference at once, without a warning. A data.table has no use for
#'   data-frame columns (`as.data.table()` spreads them out): objects in
#'   records become columns named `parent.child`, as `nested = "flatten"`
#'   makes them, unless `nested = "list"` is asked for. The data frames in
#'   the cells of a list column (an array of records in each record) stay
#'   plain data frames, since over-allocating each of what may be millions
#'   would cost about 8 kB apiece: `data.table::setDT()` the ones you need.
#' @section Decompression:
#' `options(tovrel.max_inflate = r)` bounds what gzip, bzip2 or xz input
#' (a file, a URL or a binary connection) may inflate to: more than `r`
#' times the compressed bytes read so far is a `"tovrel_limit_error"`
#' naming the file and the option, raised before a decompression bomb can
#' exhaust the memory. `NULL`, the default, sets no bound; gzip packs at most
#' about 1000 to 1, and JSON seldom more than 100 to 1.
#' @name reader_options
#' @examples
#' json_read("[[1, 2], [3, 4]]")
#' json_read("[[1, 2], [3, 4]]", matrix = FALSE)
#'
#' old <- options(tovrel.matrix = FALSE, tovrel.simplify = "strict")
#' json_read("[[1, 2], [3, 4]]")
#' json_read('[1, "a"]')
#' json_read("[[1, 2], [3, 4]]", matrix = TRUE)  # the argument wins
#' options(old)
#'
#' if (requireNamespace("tibble", quietly = TRUE)) {
#'   old <- options(tovrel.df_class = "tibble")
#'   print(json_read('[{"id": 1, "geo": {"lat": 48.1}}, {"id": 2}]'))
#'   options(old)
#' }
NULL

# The options above and the package's defaults: the one place they are
# listed. The readers' signatures show the same defaults.
reader_defaults <- list(simplify = "mixed", max_cells = NULL, bigint = "double",
                        matrix = TRUE, nested = "data.frame", allow = character(),
                        on_error = "stop", threads = NULL)
reader_option_names <- names(reader_defaults)
reader_option_symbols <- lapply(paste0("tovrel.", reader_option_names), as.name)

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

is_number_from <- function(x, lo) {
  is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) && x >= lo
}

# The session's other tovrel.* options: their defaults, and what a valid
# value is (a test of the value, and its description for the error). Every
# session option is checked in make_session_defaults(), whichever function
# uses it.
session_settings <- list(
  progress_delay = list(default = 0.5, what = "a number of seconds of at least 0",
                        ok = function(x) is_number_from(x, 0)),
  workers_bytes = list(default = 8e6, what = "a number of bytes of at least 0",
                       ok = function(x) is_number_from(x, 0)),
  max_inflate = list(default = NULL, what = "NULL or a number of at least 1",
                     ok = function(x) is_number_from(x, 1)),
  verbose = list(default = FALSE, what = "TRUE or FALSE", ok = is_flag),
  # Internal: the tests set it to compare the fast ways with the general one.
  general_path = list(default = FALSE, what = "TRUE or FALSE", ok = is_flag)
)

# The class of the data frames returned (R/frames.R): `tovrel.df_class`, or
# its former name `tovrel.data_frame`, which shared its name with the
# argument `data_frame`.
frame_option_names <- c("df_class", "data_frame")

# Those the session's defaults are made from, in this order: the reader
# options, the class of the data frames, the other options.
session_option_names <- c(reader_option_names, frame_option_names, names(session_settings))
session_option_symbols <- lapply(paste0("tovrel.", session_option_names), as.name)

# c(simplify = missing(simplify), ...), evaluated in a reader's frame.
missing_call <- function(names) {
  as.call(c(quote(c), structure(lapply(names, function(name) call("missing", as.name(name))),
                                names = names)))
}
reader_missing_call <- missing_call(reader_option_names)
# The readers of one document take no `on_error`.
one_doc_missing_call <- missing_call(setdiff(reader_option_names, "on_error"))

# The checked reader options of the calling reader: its arguments where
# given, else the session's options, else the package's defaults.
# `max_cells_scale` tells the native readers to grow the budget with the
# input (max_cells left NULL); `bigint_warn` to warn of rounded integers
# (bigint neither given nor set for the session). `one`: the reader reads
# one document and takes no `on_error` (nor the session's).
reader_options <- function(env = parent.frame(), call = sys.call(-1), one = FALSE) {
  session <- session_defaults()
  missing <- eval(if (one) one_doc_missing_call else reader_missing_call, env)
  if (all(missing)) return(if (one) session$one else session$opts)
  values <- session$values
  if (one) values$on_error <- "stop"
  for (name in names(missing)[!missing]) values[name] <- list(env[[name]])
  coded_options(values, bigint_warn = session$opts$bigint_warn && missing[["bigint"]], call,
                session$frames)
}

coded_options <- function(values, bigint_warn, call, frames = NULL) {
  scale <- is.null(values$max_cells)
  opts <- read_options(values$simplify, if (scale) 5e7 else values$max_cells, values$bigint,
                       values$matrix, values$nested, bigint_warn, call,
                       allow = values$allow, on_error = values$on_error,
                       threads = if (is.null(values$threads)) default_threads() else values$threads)
  opts$max_cells_scale <- scale
  # As jsonlite reads them: an empty array that no neighbour types is
  # list(), and a "_row" of distinct strings in every record the row names.
  opts$empty_list <- TRUE
  opts$row_names <- TRUE
  frame_options(opts, frames)
}

# The session's defaults, made again only when the tovrel.* options change:
# list(values, opts), the values before and after the checks. The options
# are looked up natively, in one step, so that a small read pays little for
# it.
session_cache <- new.env(parent = emptyenv())

session_defaults <- function() {
  set <- .Call(tovrel_option_values, session_option_symbols)
  cached <- session_cache$defaults
  if (is.null(set) && is.null(session_cache$set) && !is.null(cached)) return(cached)
  if (is.null(cached) || !identical(set, session_cache$set)) {
    warn_unknown_options(attr(set, "unknown", exact = TRUE))
    cached <- make_session_defaults(set)
    session_cache$defaults <- cached
    session_cache$file <- NULL
  }
  # The same values may be new objects, by which json_read_file(path)
  # tells a change: its options are made again.
  session_cache$set <- set
  session_cache$path <- NULL
  session_cache$text <- NULL
  cached
}

# `set`: NULL, or the values of the tovrel.* options (NULL where unset),
# named by session_option_names. A value is checked on its own first, so
# that an error names its option.
make_session_defaults <- function(set) {
  if (!is.null(set)) names(set) <- session_option_names
  values <- reader_defaults
  frame_name <- frame_option_names[!vapply(set[frame_option_names], is.null, NA)][1L]
  frames <- frame_output(set[[frame_name %|na|% "df_class"]], frame_name %|na|% "df_class")
  for (name in intersect(names(Filter(Negate(is.null), set)), reader_option_names)) {
    values[name] <- list(set[[name]])
    tryCatch(
      coded_options(values, FALSE, call = NULL),
      tovrel_arg_error = function(e) abort_option(name, conditionMessage(e))
    )
  }
  settings <- lapply(session_settings, `[[`, "default")
  for (name in names(session_settings)) {
    value <- set[[name]]
    if (is.null(value)) next
    if (!isTRUE(session_settings[[name]]$ok(value))) {
      abort_arg(sprintf("the option `tovrel.%s` must be %s", name, session_settings[[name]]$what),
                call = NULL)
    }
    settings[[name]] <- value
  }
  bigint_warn <- is.null(set[["bigint"]])
  opts <- coded_options(values, bigint_warn, call = NULL, frames)
  one <- opts
  one$skip <- NULL
  list(values = values, opts = opts, one = one, frames = frames, settings = settings)
}

`%|na|%` <- function(x, y) if (is.na(x)) y else x

abort_option <- function(name, msg) {
  abort_arg(sprintf("the option `tovrel.%s`: %s", name, msg), call = NULL)
}

# The checked value of the session option `name` of session_settings.
session_setting <- function(name) session_defaults()$settings[[name]]

# Warns once per session of each tovrel.* option that the package does not
# know (a misspelt name would be ignored without a word), naming the known
# one nearest to it.
warn_unknown_options <- function(unknown) {
  unknown <- setdiff(unknown, session_cache$warned)
  if (!length(unknown)) return(invisible())
  session_cache$warned <- c(session_cache$warned, unknown)
  for (option in unknown) {
    known <- paste0("tovrel.", session_option_names[session_option_names != "data_frame"])
    near <- nearest_name(option, known)
    msg <- sprintf("the option `%s` is not one of tovrel's and is ignored%s", msg_text(option, 80L),
                   if (is.null(near)) "" else sprintf("; did you mean `%s`?", near))
    warning(warningCondition(msg, option = option, class = "tovrel_option_warning",
                             call = NULL))
  }
}

# The element of `choices` nearest to `x` by edit distance, when it is near
# enough to be a misspelling of it (at most a third of its letters apart);
# else NULL.
nearest_name <- function(x, choices) {
  if (!length(choices)) return(NULL)
  d <- utils::adist(x, choices, ignore.case = TRUE)[1L, ]
  best <- which.min(d)
  if (d[[best]] > max(2, nchar(choices[[best]]) %/% 3)) return(NULL)
  choices[[best]]
}

# The options of the file readers: the session's (when no option is given
# in the call) carry a string cache that every read of the session shares,
# made once: many small files read quicker with it.
file_read_options <- function(opts, query, call = sys.call(-1)) {
  if (identical(opts, session_defaults()$opts)) opts <- default_file_options()
  if (!is.null(query)) opts$query <- check_query(query, call = call)
  route_options(opts)
}

default_file_options <- function() {
  session <- session_defaults()
  if (is.null(session_cache$file)) {
    if (is.null(session_cache$strings)) session_cache$strings <- .Call(tovrel_string_cache)
    session_cache$file <- c(session$opts, string_cache = session_cache$strings)
  }
  session_cache$file
}

# Those of json_read_file(path) called with no option, which reads them
# from `session_cache$path`: the native reader raises its errors through
# read_file_failed(), instead of a calling handler set up per call; leaves
# anything but a single path to the R file layer; and so too any path once
# the tovrel.* options differ from those the options were made with, which
# it looks up itself (no other call, and nothing made, when none is set).
default_path_options <- function() {
  opts <- default_file_options()
  opts$skip <- NULL
  opts$on_error <- read_file_failed
  # The router's overrides are session options too: a change of one makes
  # these options again.
  opts <- route_options(opts)
  opts$session <- list(session_option_symbols, session_cache$set)
  session_cache$path <- opts
  opts
}

# Those of json_read(x) called with x alone, which reads them from
# `session_cache$text`: as default_path_options() for json_read_file(path),
# the native reader raises its errors through read_text_failed(), gives
# input that json_input() would change or refuse back, and so too any input
# once the tovrel.* options (the router's included) differ from those the
# options were made with.
default_text_options <- function() {
  opts <- route_options(session_defaults()$one)
  opts$on_error <- read_text_failed
  opts$session <- list(session_option_symbols, session_cache$set)
  session_cache$text <- opts
  opts
}

# The options as given: checked and coded. Valid options (but "integer64",
# which needs bit64) are checked and coded in one native step; the R checks
# below run for the others, and give the messages.
read_options <- function(simplify, max_cells, bigint, matrix, nested,
                         bigint_warn = FALSE, call = sys.call(-1),
                         allow = NULL, on_error = "stop", threads = 1L) {
  opts <- .Call(tovrel_read_options,
                list(simplify, max_cells, bigint, matrix, nested, bigint_warn,
                     allow, on_error, threads),
                read_choices)
  if (is.null(opts)) {
    opts <- check_read_options(simplify, max_cells, bigint, matrix, nested,
                               bigint_warn, call, threads)
    opts <- relaxed_options(opts, allow, on_error, call)
  }
  opts
}

# ---- threads -------------------------------------------------------------------

check_threads <- function(threads, call = sys.call(-1)) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != trunc(threads) || threads < 1 || threads > 1024) {
    abort_arg("`threads` must be NULL or a whole number from 1 to 1024", call)
  }
  as.integer(threads)
}

# The threads of `threads = NULL` with no session option: half the
# processors this process may use (its affinity mask and CPU quota, not
# the machine's cores), at least 2 where there are 2 (R's own thread only
# waits while they scan), at most 8; within the limits of R CMD check and
# of OpenMP's variable. Worked out again only when those variables change:
# a read that is given any option asks for it.
default_threads <- function() {
  limits <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT"), unset = NA)
  if (!is.null(session_cache$threads) && identical(limits, session_cache$thread_limits)) {
    return(session_cache$threads)
  }
  if (is.null(session_cache$cores)) session_cache$cores <- .Call(tovrel_cpus)
  cores <- session_cache$cores
  n <- min(8L, max(min(2L, cores), cores %/% 2L))
  limit_cores <- tolower(limits[[1L]])
  if (!is.na(limit_cores) && nzchar(limit_cores) && limit_cores != "false") n <- min(n, 2L)
  omp <- suppressWarnings(as.integer(limits[[2L]]))
  if (!is.na(omp) && omp >= 1L) n <- min(n, omp)
  session_cache$thread_limits <- limits
  session_cache$threads <- as.integer(n)
  session_cache$threads
}

# ---- relaxed JSON and bad records ----------------------------------------------

# The relaxations `allow` may name, as src/relax.cpp knows them.
allow_choices <- c("comments", "trailing_commas", "nan_inf", "single_quotes",
                   "unquoted_keys", "bom", "json5", "invalid_unicode")
on_error_choices <- c("stop", "skip")

# `opts` with the options `allow` (the relaxations, when there are any;
# NULL allows none) and `skip` (TRUE for `on_error = "skip"`) added,
# checked. Left at their defaults (which read_options() tells natively)
# they add nothing, so the options of a default call stay as they were.
relaxed_options <- function(opts, allow, on_error, call = sys.call(-1)) {
  if (!is.null(allow) && !identical(allow, character())) opts$allow <- check_allow(allow, call)
  if (check_choice(on_error, on_error_choices, "on_error", call) == 1L) opts$skip <- TRUE
  opts
}

check_allow <- function(allow, call = sys.call(-1)) {
  if (is.character(allow) && !anyNA(allow) && all(allow %in% allow_choices)) {
    return(unique(allow))
  }
  bad <- if (is.character(allow)) setdiff(allow, allow_choices)
  shown <- if (!length(bad)) ""
    else if (is.na(bad[[1L]])) "; NA is not one"
    else sprintf('; "%s" is not one', msg_text(bad[[1L]], 80L))
  abort_arg(sprintf("`allow` must be a character vector naming some of %s%s",
                    paste0('"', allow_choices, '"', collapse = ", "), shown), call)
}

# Places for the warning that `x` was left out: the first few of `at`.
skip_places <- function(what, at, shown = 5L) {
  at <- at[seq_len(min(length(at), shown + 1L))]
  shown_at <- if (is.numeric(at)) format(at, scientific = FALSE, trim = TRUE)
    else sprintf("'%s'", vapply(at, msg_text, "", 80L, USE.NAMES = FALSE))
  places <- paste(shown_at[seq_len(min(length(shown_at), shown))], collapse = ", ")
  if (length(at) > shown) places <- paste0(places, ", ...")
  sprintf("%s %s", what, places)
}

# The table of records left out: `where` (named `what`: line, element or
# file), and the byte and the short message of each condition in `errors`.
skipped_table <- function(what, where, errors) {
  causes <- lapply(errors, skip_cause)
  out <- data.frame(unname(where), byte = vapply(causes, `[[`, 0, "byte", USE.NAMES = FALSE),
                    message = vapply(causes, `[[`, "", "message", USE.NAMES = FALSE))
  names(out)[[1L]] <- what
  out
}

# The byte at which reading stopped (NA when the error names none) and the
# first line of the message without its position.
skip_cause <- function(e) {
  msg <- strsplit(conditionMessage(e), "\n")[[1L]][[1L]]
  for (what in c("file_index", "element")) {
    if (!is.null(e[[what]])) msg <- sub(sprintf("^%s %.0f: ", sub("_index", "", what), e[[what]]), "", msg)
  }
  byte <- e$byte
  head <- if (!is.null(byte)) sprintf("invalid JSON at byte %.0f: ", byte)
  if (is.null(head) || !startsWith(msg, head)) return(list(byte = NA_real_, message = msg))
  list(byte = byte, message = substring(msg, nchar(head) + 1L))
}

# The records left out whose places a table of them keeps (the native
# readers keep as many per chunk): the others are counted in its attribute
# "count".
skipped_kept <- 1000L

# The count of records left out that a table of them stands for.
skipped_count <- function(skipped) {
  count <- attr(skipped, "count", exact = TRUE)
  if (is.null(count)) as.numeric(nrow(skipped)) else count
}

# The tables of records left out `a` and `b` (each may be NULL) as one: the
# first `skipped_kept` places of both, and the count of both.
skipped_join <- function(a, b) {
  if (is.null(b)) return(a)
  if (is.null(a)) return(skipped_cut(b))
  count <- skipped_count(a) + skipped_count(b)
  if (nrow(a) < skipped_kept) a <- rbind(a, b[seq_len(min(nrow(b), skipped_kept - nrow(a))), ])
  attr(a, "count") <- count
  a
}

# A table of records left out cut to its first `skipped_kept` places, with
# its count.
skipped_cut <- function(skipped) {
  count <- skipped_count(skipped)
  if (nrow(skipped) > skipped_kept) {
    skipped <- skipped[seq_len(skipped_kept), ]
    rownames(skipped) <- NULL
  }
  attr(skipped, "count") <- count
  skipped
}

# Warns once of the records left out by `on_error = "skip"` (`skipped`, a
# data frame whose first column says where: line, element or file), and
# gives `x` with them as its attribute "skipped" (cut by skipped_cut()).
report_skipped <- function(x, skipped, call = sys.call(-1)) {
  if (is.null(skipped) || skipped_count(skipped) == 0) return(x)
  skipped <- skipped_cut(skipped)
  what <- names(skipped)[[1L]]
  count <- skipped_count(skipped)
  msg <- sprintf("skipped %s that could not be read (%s)", count_of(count, what),
                 skip_places(paste0(what, if (count > 1) "s"), skipped[[1L]]))
  warning(warningCondition(msg, skipped = skipped, class = "tovrel_skip_warning", call = call))
  attr(x, "skipped") <- skipped
  x
}

# The choices of simplify, bigint, nested and on_error, in the order of the


# The choices, in the order of their codes in src/opts.h.
bigint_choices <- c("double", "string", "integer64")
nested_choices <- c("list", "data.frame", "flatten")

# The choices of simplify, bigint, nested and on_error, in the order of the
# native codes of bigint and nested (simplify's are in `simplify_levels`).
read_choices <- list(c("strict", "none", "mixed"), bigint_choices, nested_choices,
                     c("stop", "skip"))

check_read_options <- function(simplify, max_cells, bigint, matrix, nested,
                               bigint_warn, call, threads = 1L) {
  opts <- list(
    simplify = check_simplify(simplify, call),
    max_cells = check_max_cells(max_cells, call),
    bigint = check_choice(bigint, bigint_choices, "bigint", call),
    bigint_warn = bigint_warn,
    matrix = check_flag(matrix, "matrix", call),
    nested = check_choice(nested, nested_choices, "nested", call),
    threads = check_threads(threads, call)
  )
  if (opts$bigint == 2L && !requireNamespace("bit64", quietly = TRUE)) {
    abort_arg('`bigint = "integer64"` needs the bit64 package; install it or use `bigint = "string"`', call)
  }
  opts
}

# The code (0, 1, ...) of one of `choices`; the whole vector, a signature's
# default, means the first.
check_choice <- function(x, choices, arg, call = sys.call(-1)) {
  code <- if (!is.character(x)) NA_integer_
    else if (length(x) == 1L) match(x, choices) - 1L
    else if (identical(x, choices)) 0L
    else NA_integer_
  if (is.na(code)) {
    quoted <- sprintf('"%s"', choices)
    abort_arg(sprintf(
      "`%s` must be one of %s or %s", arg,
      paste(quoted[-length(quoted)], collapse = ", "), quoted[[length(quoted)]]
    ), call)
  }
  code
}

# ---- precision warnings -------------------------------------------------------

# Raised by the native readers at the end of a call: counts[1] integers were
# rounded to doubles, counts[2] read as integer64 NA.
warn_numbers <- function(counts) {
  rounded <- counts[[1L]]
  lost <- counts[[2L]]
  if (lost > 0) {
    msg <- sprintf(
      "%s outside the range of integer64 (-2^63, 2^63) %s read as NA; use `bigint = \"string\"` to keep %s",
      count_of(lost, "integer"), if (lost == 1) "was" else "were", if (lost == 1) "it" else "them"
    )
  } else if (rounded > 0) {
    msg <- sprintf(
      "%s beyond 2^53 %s rounded to the nearest double; use `bigint = \"string\"` or `bigint = \"integer64\"` to keep %s exact",
      count_of(rounded, "integer"), if (rounded == 1) "was" else "were", if (rounded == 1) "it" else "them"
    )
  } else {
    return(invisible())
  }
  warning(warningCondition(msg, rounded = rounded, lost = lost,
                           class = "tovrel_precision_warning"))
}

count_of <- function(n, noun) {
  sprintf("%.0f %s%s", n, noun, if (n == 1) "" else "s")
}

# One precision warning for many reads (the elements of json_read_each(), the
# chunks of json_stream_ndjson()): `handler` keeps the counts of a warning
# instead of raising it, `report()` raises one warning with all the counts;
# `counts()` and `add()` carry counts over from other processes.
precision_tally <- function() {
  counts <- c(0, 0)
  list(
    handler = function(w) {
      counts <<- counts + c(w$rounded, w$lost)
      invokeRestart("muffleWarning")
    },
    report = function() warn_numbers(counts),
    counts = function() counts,
    add = function(more) counts <<- counts + more
  )
}
