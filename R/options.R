# The options of the reading functions: checked, and gathered into the list
# that the native option routines read (the names of src/opts.cpp).

bigint_modes <- c(double = 0L, string = 1L, integer64 = 2L)
nested_modes <- c(list = 0L, data.frame = 1L, flatten = 2L)

# `bigint_warn`: warn when integers are rounded to doubles, which the
# readers ask for when `bigint` was left at its default.
read_options <- function(simplify, max_cells, bigint, matrix, nested,
                         bigint_warn = FALSE, ..., call = sys.call(-1)) {
  simplify <- check_simplify(simplify, call)
  max_cells <- check_max_cells(max_cells, call)
  bigint <- check_choice(bigint, bigint_modes, "bigint", call)
  if (bigint == bigint_modes[["integer64"]] && !requireNamespace("bit64", quietly = TRUE)) {
    abort_arg('`bigint = "integer64"` needs the bit64 package; install it or use `bigint = "string"`', call)
  }
  check_flag(matrix, "matrix", call)
  list(
    simplify = simplify,
    max_cells = max_cells,
    bigint = bigint,
    bigint_warn = isTRUE(bigint_warn),
    matrix = matrix,
    nested = check_choice(nested, nested_modes, "nested", call),
    ...
  )
}

# One of the names of `modes` (the whole vector, a signature's default,
# means its first), as its code.
check_choice <- function(x, modes, arg, call = sys.call(-1)) {
  choices <- names(modes)
  if (is.character(x) && identical(unname(x), choices)) x <- choices[[1L]]
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    quoted <- sprintf('"%s"', choices)
    abort_arg(sprintf(
      "`%s` must be one of %s or %s", arg,
      paste(quoted[-length(quoted)], collapse = ", "), quoted[[length(quoted)]]
    ), call)
  }
  modes[[x]]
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
# chunks of json_stream_ndjson()): `watch(expr)` evaluates a read and keeps
# the counts of its warning instead of raising it, `report()` raises one
# warning with all the counts.
precision_tally <- function() {
  counts <- c(0, 0)
  list(
    watch = function(expr) {
      withCallingHandlers(expr, tovrel_precision_warning = function(w) {
        counts <<- counts + c(w$rounded, w$lost)
        invokeRestart("muffleWarning")
      })
    },
    report = function() warn_numbers(counts)
  )
}
