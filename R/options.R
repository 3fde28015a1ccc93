# The options of the reading functions: checked, and gathered into the list
# that the native option routines read (the names of src/opts.cpp).

# The choices, in the order of their codes in src/opts.h.
bigint_choices <- c("double", "string", "integer64")
nested_choices <- c("list", "data.frame", "flatten")

# `bigint_warn`: warn when integers are rounded to doubles, which the
# readers ask for when `bigint` was left at its default. Every reader calls
# this once per call, so valid options (but "integer64", which needs bit64)
# are checked and coded in one native step; the R checks below run for the
# others, and give the messages.
read_options <- function(simplify, max_cells, bigint, matrix, nested,
                         bigint_warn = FALSE, call = sys.call(-1),
                         allow = NULL, on_error = "stop") {
  opts <- .Call(tovrel_read_options,
                list(simplify, max_cells, bigint, matrix, nested, bigint_warn,
                     allow, on_error),
                read_choices)
  if (is.null(opts)) {
    opts <- check_read_options(simplify, max_cells, bigint, matrix, nested,
                               bigint_warn, call)
    opts <- relaxed_options(opts, allow, on_error, call)
  }
  opts
}

# ---- relaxed JSON and bad records ----------------------------------------------

# The relaxations `allow` may name, as src/relax.cpp knows them.
allow_choices <- c("comments", "trailing_commas", "nan_inf", "single_quotes",
                   "unquoted_keys", "bom", "json5", "invalid_unicode")
on_error_choices <- c("stop", "skip")

# `opts` with the options `allow` (the relaxations, when there are any) and
# `skip` (TRUE for `on_error = "skip"`) added, checked. Left at their
# defaults they add nothing, so the options of a default call stay as they
# were. A reader may pass NULL for an `allow` it was not given: forcing its
# default costs more than a small read's other checks.
# (The readers' defaults, no relaxation and "stop", are told natively by
# read_options().)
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
  at <- head(at, shown + 1L)
  shown_at <- if (is.numeric(at)) format(at, scientific = FALSE, trim = TRUE)
    else sprintf("'%s'", vapply(at, msg_text, "", 80L, USE.NAMES = FALSE))
  places <- paste(head(shown_at, shown), collapse = ", ")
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
  msg <- sub("^file [0-9]+: ", "", msg)
  m <- regmatches(msg, regexec(doc_error_pattern, msg))[[1L]]
  if (!length(m)) return(list(byte = NA_real_, message = msg))
  list(byte = as.numeric(m[[2L]]), message = substring(msg, nchar(m[[1L]]) + 1L))
}

# Warns once of the records left out by `on_error = "skip"` (`skipped`, a
# data frame whose first column says where: line, element or file), and
# gives `x` with them as its attribute "skipped".
report_skipped <- function(x, skipped, call = sys.call(-1)) {
  if (is.null(skipped) || nrow(skipped) == 0L) return(x)
  what <- names(skipped)[[1L]]
  msg <- sprintf("skipped %s that could not be read (%s)", count_of(nrow(skipped), what),
                 skip_places(paste0(what, if (nrow(skipped) > 1) "s"), skipped[[1L]]))
  warning(warningCondition(msg, skipped = skipped, class = "tovrel_skip_warning", call = call))
  attr(x, "skipped") <- skipped
  x
}

# The choices of simplify, bigint, nested and on_error, in the order of the
# native codes of bigint and nested (simplify's are in `simplify_levels`).
read_choices <- list(c("strict", "none", "mixed"), bigint_choices, nested_choices,
                     c("stop", "skip"))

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

# The options of the file readers, which read many small files and so check
# options only once per session when all are left at their defaults
# (`defaults`). Left at its default, the budget grows with each file.
file_read_options <- function(defaults, simplify, max_cells, bigint, matrix, nested,
                              query, scale, bigint_warn, call = sys.call(-1),
                              allow = character(), on_error = "stop") {
  if (defaults && is.null(query)) return(default_file_options())
  opts <- if (defaults) default_read_options()
    else read_options(simplify, max_cells, bigint, matrix, nested,
                      bigint_warn = bigint_warn, call = call,
                      allow = allow, on_error = on_error)
  if (!is.null(query)) opts$query <- check_query(query, call = call)
  if (scale) opts$max_cells_scale <- TRUE
  opts
}

# Those of a file reader called with every option at its default, made
# once: the checks are a good part of the cost of reading a small file.
default_file_options <- local({
  opts <- NULL
  function() {
    if (is.null(opts)) {
      opts <<- c(default_read_options(), max_cells_scale = TRUE,
                 string_cache = .Call(tovrel_string_cache))
    }
    opts
  }
})

default_read_options <- local({
  opts <- NULL
  function() {
    if (is.null(opts)) {
      opts <<- read_options("strict", 5e7, bigint_choices, FALSE, nested_choices, bigint_warn = TRUE)
    }
    opts
  }
})

# The same for json_read_file(path), which looks them up in
# `session_options$path` (cheaper than a call): the native reader raises its
# errors through read_file_failed(), instead of a calling handler set up
# per call, and leaves anything but a single path to the R file layer.
session_options <- new.env(parent = emptyenv())

default_path_options <- function() {
  session_options$path <- c(default_file_options(), on_error = read_file_failed)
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
