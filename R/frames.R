# The class of the data frames the readers return: the session option
# `tovrel.df_class` (formerly `tovrel.data_frame`), documented in
# ?reader_options.

frame_classes <- list(
  data.frame = "data.frame",
  tibble = c("tbl_df", "tbl", "data.frame"),
  data.table = c("data.table", "data.frame")
)

# What the option's value `kind` asks for, checked: NULL for plain data
# frames, else list(class, alloc, flatten). data.table has no use for
# data-frame columns (as.data.table() spreads them into columns of their
# own), so they are flattened; and its tables are over-allocated as setDT()
# leaves them, ready for `:=`.
frame_output <- function(kind, option = "df_class") {
  if (is.null(kind) || identical(kind, "data.frame")) return(NULL)
  if (!is.character(kind) || length(kind) != 1L || is.na(kind) || !kind %in% names(frame_classes)) {
    abort_arg(sprintf('the option `tovrel.%s` must be "data.frame", "tibble" or "data.table"',
                      option), call = NULL)
  }
  if (!requireNamespace(kind, quietly = TRUE)) {
    abort_arg(sprintf(
      'the option `tovrel.%s` is "%s", which needs the %s package; install it or set the option to "data.frame"',
      option, kind, kind
    ), call = NULL)
  }
  table <- kind == "data.table"
  list(class = frame_classes[[kind]], flatten = table,
       alloc = if (table) function(df) data.table::setalloccol(df))
}

# The reader options `opts` for the output `frames` (frame_output()).
frame_options <- function(opts, frames) {
  if (is.null(frames)) return(opts)
  if (frames$flatten && opts$nested == 1L) opts$nested <- 2L
  opts$frames <- frames
  opts
}

# The value x of a reader with its data frames of the class that its
# options ask for: changed in place, which only a value just made may be.
# Last of all: an attribute set afterwards would copy a data.table and
# undo its over-allocation.
output_frames <- function(x, opts) {
  frames <- opts[["frames"]]
  if (is.null(frames)) return(x)
  .Call(tovrel_frame_class, x, frames$class, frames$alloc)
}
