#' Build information and fixed limits
#'
#' Reports the yyjson release that tovrel is built on, how it is linked,
#' the limits that protect R from hostile input, and the processors the
#' readers' threads may use.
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
#'     budget (2^52);
#'   * `cpus`: the processors this R process may use (its affinity mask, or
#'     fewer under a CPU quota), which no reader's threads exceed;
#'   * `threads`: the threads a reader uses by default (see `threads` in
#'     [json_read()]).
#' @export
#' @examples
#' json_build_info()
json_build_info <- function() {
  info <- .Call(tovrel_build_info)
  c(info[1L], list(linked = .Call(tovrel_build_link)), info[-1L],
    list(cpus = .Call(tovrel_cpus), threads = default_threads()))
}
