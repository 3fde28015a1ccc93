# Argument checks shared by the user functions. They run before any native
# call and raise "tovrel_arg_error" naming the argument.

abort_arg <- function(msg, call = sys.call(-1)) {
  cond <- structure(
    class = c("tovrel_arg_error", "tovrel_error", "error", "condition"),
    list(message = msg, call = call)
  )
  stop(cond)
}

check_flag <- function(x, arg = deparse(substitute(x)), call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(sprintf("`%s` must be TRUE or FALSE", arg), call)
  }
  invisible(x)
}

# The native simplify levels, by the names users see.
simplify_levels <- c(strict = 1L, none = 0L, mixed = 2L)
simplify_names <- names(simplify_levels)

check_simplify <- function(simplify, call = sys.call(-1)) {
  # The common cases first: every reader call checks this.
  if (is.character(simplify)) {
    if (length(simplify) == 3L && identical(simplify, simplify_names)) return(1L)
    if (length(simplify) == 1L && !is.na(level <- simplify_levels[simplify])) return(unname(level))
  }
  if (!is.character(simplify) || length(simplify) < 1L || anyNA(simplify)) {
    abort_arg('`simplify` must be one of "strict", "none" or "mixed"', call)
  }
  # The default vector in a signature means its first element.
  if (length(simplify) > 1L) {
    if (identical(simplify, names(simplify_levels))) simplify <- simplify[[1L]]
    else abort_arg('`simplify` must be one of "strict", "none" or "mixed"', call)
  }
  level <- simplify_levels[simplify]
  if (is.na(level)) {
    abort_arg(sprintf('`simplify` must be one of "strict", "none" or "mixed", not "%s"',
                      msg_text(simplify)), call)
  }
  unname(level)
}

check_max_cells <- function(max_cells, call = sys.call(-1)) {
  if (!is.numeric(max_cells) || length(max_cells) != 1L || is.na(max_cells) ||
      max_cells < 0) {
    abort_arg("`max_cells` must be NULL or a single non-negative number (0 turns data frames off)", call)
  }
  as.double(max_cells)
}

# A "tovrel_limit_error" with a hint at the argument that sets the budget.
cell_hint <- function(e) {
  # A limit of its own (such as the option tovrel.max_inflate) names itself.
  if (inherits(e, "tovrel_limit_error") && is.null(e$limit) &&
      !grepl("max_cells", conditionMessage(e), fixed = TRUE)) {
    e$message <- paste0(conditionMessage(e), "; raise `max_cells` to allow more")
  }
  e
}

check_count <- function(x, arg = deparse(substitute(x)), call = sys.call(-1)) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 || x != trunc(x) ||
      !is.finite(x)) {
    abort_arg(sprintf("`%s` must be a single whole number of at least 1", arg), call)
  }
  x
}

# A whole number of at least 0 (`also`, such as Inf, allowed besides), as
# a double.
check_whole <- function(x, arg, also = NULL, call = sys.call(-1)) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) &&
    (x %in% also || (is.finite(x) && x >= 0 && x == trunc(x)))
  if (!ok) {
    abort_arg(sprintf("`%s` must be a single whole number of at least 0%s", arg,
                      if (length(also)) paste0(", or ", also) else ""), call)
  }
  as.double(x)
}

# User text quoted in a message: control characters (C1 ones included) are
# shown escaped as JSON writes them, so that the text cannot drive the
# terminal that shows the message; text longer than `max` characters is cut.
msg_text <- function(x, max = 200L) {
  x <- enc2utf8(x)
  if (!validUTF8(x)) x <- encodeString(x)
  cut <- nchar(x) > max
  if (cut) x <- substr(x, 1L, max)
  m <- gregexpr("[\\x{00}-\\x{1f}\\x{7f}-\\x{9f}]", x, perl = TRUE)
  regmatches(x, m) <- lapply(regmatches(x, m), function(ch) {
    code <- vapply(ch, utf8ToInt, 0L, USE.NAMES = FALSE)
    short <- c("\\b", "\\t", "\\n", "\\f", "\\r")[match(code, c(8L, 9L, 10L, 12L, 13L))]
    ifelse(is.na(short), sprintf("\\u%04x", code), short)
  })
  if (cut) paste0(x, "...") else x
}
