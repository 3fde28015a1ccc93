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
#' for example `options(tovrel.simplify = "mixed", tovrel.matrix = FALSE)`.
#' An argument given in a call always wins over the session's option, and
#' `options(tovrel.<name> = NULL)` brings the package's default back. A
#' session option that is not a valid value for its argument is an error of
#' class `"tovrel_arg_error"` naming the option, raised by every read until
#' it is mended.
#'
#' @param simplify How far to simplify arrays: `"strict"` (the default:
#'   typed vectors, matrices and data frames only where no value changes
#'   type), `"none"` (every array a list) or `"mixed"` (as `"strict"`, and
#'   arrays that mix strings with numbers or booleans become character
#'   vectors). See [json_read()].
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
#' @name reader_options
#' @examples
#' json_read("[[1, 2], [3, 4]]")
#' json_read("[[1, 2], [3, 4]]", matrix = FALSE)
#'
#' old <- options(tovrel.matrix = FALSE, tovrel.simplify = "mixed")
#' json_read("[[1, 2], [3, 4]]")
#' json_read('[1, "a"]')
#' json_read("[[1, 2], [3, 4]]", matrix = TRUE)  # the argument wins
#' options(old)
NULL

# The options above and the package's defaults: the one place they are
# listed. The readers' signatures show the same defaults.
reader_defaults <- list(simplify = "strict", max_cells = NULL, bigint = "double",
                        matrix = TRUE, nested = "data.frame")
reader_option_names <- names(reader_defaults)
reader_option_symbols <- lapply(paste0("tovrel.", reader_option_names), as.name)

# c(simplify = missing(simplify), ...), evaluated in a reader's frame.
reader_missing_call <- as.call(c(
  quote(c),
  structure(lapply(reader_option_names, function(name) call("missing", as.name(name))),
            names = reader_option_names)
))

# The checked reader options of the calling reader: its arguments where
# given, else the session's options, else the package's defaults.
# `max_cells_scale` tells the native readers to grow the budget with the
# input (max_cells left NULL); `bigint_warn` to warn of rounded integers
# (bigint neither given nor set for the session).
reader_options <- function(env = parent.frame(), call = sys.call(-1)) {
  session <- session_defaults()
  missing <- eval(reader_missing_call, env)
  if (all(missing)) return(session$opts)
  values <- session$values
  for (name in reader_option_names[!missing]) values[name] <- list(env[[name]])
  coded_options(values, bigint_warn = session$opts$bigint_warn && missing[["bigint"]], call)
}

coded_options <- function(values, bigint_warn, call) {
  scale <- is.null(values$max_cells)
  opts <- read_options(values$simplify, if (scale) 5e7 else values$max_cells, values$bigint,
                       values$matrix, values$nested, bigint_warn, call)
  opts$max_cells_scale <- scale
  opts
}

# The session's defaults, made again only when the tovrel.* options change:
# list(values, opts), the values before and after the checks. The options
# are looked up natively, in one step, so that a small read pays little for
# it.
session_cache <- new.env(parent = emptyenv())

session_defaults <- function() {
  set <- .Call(tovrel_option_values, reader_option_symbols)
  cached <- session_cache$defaults
  if (is.null(set) && is.null(session_cache$set) && !is.null(cached)) return(cached)
  if (is.null(cached) || !identical(set, session_cache$set)) {
    cached <- make_session_defaults(set)
    session_cache$defaults <- cached
    session_cache$file <- NULL
  }
  # The same values may be new objects, by which json_read_file(path)
  # tells a change: its options are made again.
  session_cache$set <- set
  session_cache$path <- NULL
  cached
}

# `set`: NULL, or the values of the tovrel.* options (NULL where unset). A
# value is checked on its own first, so that an error names its option.
make_session_defaults <- function(set) {
  values <- reader_defaults
  for (i in seq_along(set)) {
    if (is.null(set[[i]])) next
    name <- reader_option_names[[i]]
    values[name] <- list(set[[i]])
    tryCatch(
      coded_options(values, FALSE, call = NULL),
      tovrel_arg_error = function(e) {
        abort_arg(sprintf("the option `tovrel.%s`: %s", name, conditionMessage(e)), call = NULL)
      }
    )
  }
  bigint_warn <- is.null(set) || is.null(set[[match("bigint", reader_option_names)]])
  list(values = values, opts = coded_options(values, bigint_warn, call = NULL))
}

# The options of the file readers: the session's (when no option is given
# in the call) carry a string cache that every read of the session shares,
# made once: many small files read quicker with it.
file_read_options <- function(opts, query, call = sys.call(-1)) {
  if (identical(opts, session_defaults()$opts)) opts <- default_file_options()
  if (!is.null(query)) opts$query <- check_query(query, call = call)
  opts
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
  opts$on_error <- read_file_failed
  opts$session <- list(reader_option_symbols, session_cache$set)
  session_cache$path <- opts
  opts
}

# The options as given: checked and coded. Valid options (but "integer64",
# which needs bit64) are checked and coded in one native step; the R checks
# below run for the others, and give the messages.
read_options <- function(simplify, max_cells, bigint, matrix, nested,
                         bigint_warn = FALSE, call = sys.call(-1)) {
  opts <- .Call(tovrel_read_options,
                list(simplify, max_cells, bigint, matrix, nested, bigint_warn),
                read_choices)
  if (is.null(opts)) {
    opts <- check_read_options(simplify, max_cells, bigint, matrix, nested,
                               bigint_warn, call)
  }
  opts
}

# The choices, in the order of their codes in src/opts.h.
bigint_choices <- c("double", "string", "integer64")
nested_choices <- c("list", "data.frame", "flatten")

# The choices of simplify, bigint and nested, in the order of the native
# codes of bigint and nested (simplify's are in `simplify_levels`).
read_choices <- list(c("strict", "none", "mixed"), bigint_choices, nested_choices)

check_read_options <- function(simplify, max_cells, bigint, matrix, nested,
                               bigint_warn, call) {
  opts <- list(
    simplify = check_simplify(simplify, call),
    max_cells = check_max_cells(max_cells, call),
    bigint = check_choice(bigint, bigint_choices, "bigint", call),
    bigint_warn = bigint_warn,
    matrix = check_flag(matrix, "matrix", call),
    nested = check_choice(nested, nested_choices, "nested", call)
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
