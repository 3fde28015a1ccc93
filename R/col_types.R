# Column types fixed by the user (`col_types`): checked once per call and
# made into the plan that the native readers follow (src/col_types.h).

# The type names, in the order of their native codes; a data-frame column
# (a nested prototype) is code 10.
col_type_names <- c("logical", "integer", "double", "character", "integer64", "Date",
                    "POSIXct", "factor", "list", "json")
frame_code <- 10L

# `opts` with the plan of `col_types` added (nothing for NULL).
with_col_types <- function(opts, col_types, call = sys.call(-1)) {
  if (!is.null(col_types)) opts$col_types <- col_types_plan(col_types, call)
  opts
}

# The plan: list(names, types, extra, full), and for names the flags of
# those seen. A zero-row data frame (the prototype) names every column; a
# named character vector or list of type names some of them.
col_types_plan <- function(col_types, call = sys.call(-1)) {
  if (is.data.frame(col_types)) return(prototype_plan(col_types, "col_types", call))
  if ((is.character(col_types) || is.list(col_types)) && length(col_types) > 0L) {
    names <- names(col_types)
    if (is.null(names) || anyNA(names) || !all(nzchar(names)) || anyDuplicated(names)) {
      abort_arg("`col_types` must name each of its columns once", call)
    }
    parts <- lapply(seq_along(col_types), function(i) {
      type <- col_types[[i]]
      what <- sprintf("`col_types[[\"%s\"]]`", msg_text(names[[i]], 80L))
      if (is.character(type) && length(type) == 1L && !is.object(type)) named_type(type, what, call)
      else column_type(type, what, call)
    })
    plan <- plan_of(names, parts, full = FALSE)
    # Which of the names a key of a record matched, set natively: those
    # that none matched are warned of (warn_unmatched_types()).
    plan[[5L]] <- logical(length(names))
    return(plan)
  }
  abort_arg(paste0("`col_types` must be NULL, a zero-row data frame (the prototype) or a ",
                   "named character vector of type names"), call)
}

prototype_plan <- function(df, what, call) {
  parts <- lapply(seq_along(df), function(i) {
    column_type(df[[i]], sprintf("column '%s' of `%s`", msg_text(names(df)[[i]], 80L), what), call)
  })
  plan_of(names(df), parts, full = TRUE)
}

plan_of <- function(names, parts, full) {
  list(enc2utf8(as.character(names)), vapply(parts, `[[`, 0L, "type"),
       lapply(parts, `[[`, "extra"), full)
}

# list(type, extra) of a type name.
named_type <- function(type, what, call) {
  code <- match(type, col_type_names) - 1L
  if (is.na(code)) {
    abort_arg(sprintf("%s: unknown type \"%s\"; the types are %s", what, msg_text(type, 80L),
                      paste0('"', col_type_names, '"', collapse = ", ")), call)
  }
  if (type == "integer64") need_bit64(call)
  list(type = code, extra = if (type == "POSIXct") time_extra("UTC", NULL, what, call))
}

# The extra of a POSIXct column: list(tzone, epoch code), epoch as in
# src/col_types.h (0: by magnitude, 1: seconds, 2: milliseconds).
epoch_units <- c("s", "ms")
time_extra <- function(zone, epoch, what, call) {
  if (!is.character(zone) || length(zone) == 0L || is.na(zone[[1L]]) || !nzchar(zone[[1L]])) zone <- "UTC"
  code <- if (is.null(epoch)) 0L else match(epoch, epoch_units)
  if (length(code) != 1L || is.na(code)) {
    abort_arg(sprintf('%s: attribute "epoch" must be "s" or "ms"', what), call)
  }
  list(enc2utf8(zone[[1L]]), code)
}

# Times read without a zone (seconds as if the wall clock were UTC) as
# instants in `tz`, through the system's mktime() with the summer time left
# to it: a time in the gap of a change to summer time is taken with the
# offset before the change, a time that comes twice as the first.
# (as.POSIXct() of the text takes a time in the gap an hour earlier.)
wall_times <- function(wall, tz) {
  lt <- as.POSIXlt(.POSIXct(wall, tz = "UTC"))
  lt$isdst <- rep(-1L, length(wall))
  lt$zone <- NULL
  lt$gmtoff <- NULL
  attr(lt, "tzone") <- tz
  as.numeric(as.POSIXct(lt, tz = tz))
}

# list(type, extra) of a prototype's column.
column_type <- function(x, what, call) {
  if (is.data.frame(x)) {
    return(list(type = frame_code, extra = prototype_plan(x, what, call)))
  }
  if (is.factor(x)) return(list(type = 7L, extra = enc2utf8(levels(x))))
  if (inherits(x, "Date")) return(list(type = 5L, extra = NULL))
  if (inherits(x, "POSIXct")) {
    return(list(type = 6L, extra = time_extra(attr(x, "tzone", exact = TRUE),
                                              attr(x, "epoch", exact = TRUE), what, call)))
  }
  if (inherits(x, "integer64")) return(named_type("integer64", what, call))
  if (inherits(x, "json")) return(list(type = 9L, extra = NULL))
  if (!is.object(x)) {
    code <- switch(typeof(x), logical = 0L, integer = 1L, double = 2L, character = 3L,
                   list = 8L, NA_integer_)
    if (!is.na(code)) return(list(type = code, extra = NULL))
  }
  abort_arg(sprintf("%s is %s, which is none of the column types (%s)", what,
                    describe_class(x), paste0('"', col_type_names, '"', collapse = ", ")), call)
}

describe_class <- function(x) {
  sprintf("of class '%s'", paste(class(x), collapse = "/"))
}

need_bit64 <- function(call) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort_arg('the column type "integer64" needs the bit64 package; install it or use "character"', call)
  }
}

# ---- the warning ---------------------------------------------------------------

# Raised by the native readers at the end of a call: `count` values did not
# fit the types of their columns and were read as NA, the first on line (or
# record, element) `at`, in `column`.
warn_types <- function(count, unit, at, column) {
  msg <- sprintf(
    "%s did not fit %s column type%s and %s read as NA; the first on %s %s, column '%s'",
    count_of(count, "value"), if (count == 1) "its" else "their", if (count == 1) "" else "s",
    if (count == 1) "was" else "were", unit, format(at, scientific = FALSE),
    msg_text(column, 80L)
  )
  place <- structure(list(at), names = unit)
  warning(do.call(warningCondition, c(list(msg, count = count), place,
                                      list(column = column, class = "tovrel_type_warning"))))
}

# One type warning for many reads (the chunks of a stream, the files of
# json_read_files()): `handler` keeps a warning's count and first place,
# `report()` raises one warning for them all.
type_tally <- function() {
  count <- 0
  first <- NULL
  list(
    handler = function(w) {
      if (is.null(first)) first <<- w
      count <<- count + w$count
      invokeRestart("muffleWarning")
    },
    report = function() {
      if (count == 0) return(invisible())
      unit <- intersect(c("line", "record", "element"), names(first))[[1L]]
      warn_types(count, unit, first[[unit]], first$column)
    },
    state = function() list(count = count, first = first),
    add = function(state) {
      if (is.null(state) || state$count == 0) return(invisible())
      if (is.null(first)) first <<- state$first
      count <<- count + state$count
    }
  )
}

# ---- names that match no key ---------------------------------------------------

# Warns of the names of `col_types` (a named vector, not a prototype, which
# gives the result its columns by design) that no key of any record
# matched: a misspelt name would add a column of NA without a word. `keys`:
# the columns read, among which the nearest to each name is suggested.
warn_unmatched_types <- function(opts, keys, call = sys.call(-1)) {
  plan <- opts[["col_types"]]
  if (length(plan) < 5L || all(plan[[5L]])) return(invisible())
  unmatched <- plan[[1L]][!plan[[5L]]]
  keys <- setdiff(keys, plan[[1L]])
  shown <- vapply(unmatched, function(name) {
    near <- nearest_name(name, keys)
    sprintf("'%s'%s", msg_text(name, 80L),
            if (is.null(near)) "" else sprintf(" (the nearest key is '%s')", msg_text(near, 80L)))
  }, "", USE.NAMES = FALSE)
  msg <- sprintf("`col_types` names %s that no record has, read as NA: %s",
                 if (length(unmatched) == 1L) "a column" else "columns", paste(shown, collapse = ", "))
  warning(warningCondition(msg, columns = unmatched, class = "tovrel_col_types_warning",
                           call = call))
}

# The names of the data frames in a reader's value (itself, or the elements
# of a list of values): the keys to suggest.
value_keys <- function(x) {
  if (is.data.frame(x)) return(names(x))
  if (is.list(x) && !is.object(x)) {
    return(unique(unlist(lapply(x, function(e) if (is.data.frame(e)) names(e)))))
  }
  character()
}
