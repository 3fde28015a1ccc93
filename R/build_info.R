#' Build information and fixed limits
#'
#' Reports the yyjson release that tovrel is built on, how it is linked, and
#' the limits that protect R from hostile input.
#'
#' @return A named list:
#'   * `yyjson`: the yyjson release, e.g. `"0.12.0"`;
#'   * `linked`: how yyjson is linked: `"system"` for a library found when
#'     the package was installed (pkg-config, or `INCLUDE_DIR` and
#'     `LIB_DIR`), `"source"` for a yyjson source tree compiled into the
#'     package (`YYJSON_SRC`);
#'   * `max_depth`: the deepest nesting of arrays and objects that is read or
#'     written (an integer, 1000);
#'   * `max_df_cells`: the default cell budget of data frames built while
#'     reading (see `max_cells` in [json_read()]);
#'   * `max_xlen`: the longest vector R allows, and the ceiling of any cell
#'     budget (2^52).
#' @export
#' @examples
#' json_build_info()
json_build_info <- function() {
  info <- .Call(tovrel_build_info)
  c(info[1L], list(linked = .Call(tovrel_build_link)), info[-1L])
}
