# The router's overrides, which every reader honours: they are added to the
# options that the native readers take.
#
# * options(tovrel.general_path = TRUE) makes every read take the general
#   way: a yyjson document per record or input, made into R values by the
#   general rules. The tests compare the fast ways with it.
# * options(tovrel.verbose = TRUE) makes every read print one line on
#   stderr saying what it did: the source, the way, the threads and parts
#   it used, and each fallback with its reason.
route_options <- function(options) {
  if (isTRUE(getOption("tovrel.general_path"))) options$general <- TRUE
  if (isTRUE(getOption("tovrel.verbose"))) options$verbose <- TRUE
  options
}

