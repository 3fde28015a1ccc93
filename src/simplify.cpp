// Arrays at simplify levels other than 0: one scan over the element ranks
// decides between a typed vector, a data frame and a plain list.
#include "tovrel.h"

static bool tov_all_objects(yyjson_val* arr, size_t n) {
  yyjson_val* el = unsafe_yyjson_get_first(arr);
  for (size_t i = 0; i < n; i++) {
    if (tov_tag(el) != TOV_TAG_OBJ) return false;
    el = unsafe_yyjson_get_next(el);
  }
  return true;
}

// A vector costs one interrupt step per element, counted in bulk.
static void tov_bulk_steps(size_t n) {
  tov_interrupt_count += (uint32_t)n;
  if (n >= 65536) R_CheckUserInterrupt();
}

SEXP tov_arr_simplify(yyjson_val* arr, int simplify, int64_t budget,
                      int depth) {
  size_t n = unsafe_yyjson_get_len(arr);
  if (n == 0) return Rf_allocVector(LGLSXP, 0);
  if (budget != 0 && tov_all_objects(arr, n))
    return tov_arr_df(arr, simplify, budget, depth);

  // Until the scan meets a container every element is a scalar, and scalars
  // lie side by side: element i is first + i.
  yyjson_val* first = unsafe_yyjson_get_first(arr);
  bool mixed = simplify == TOV_SIMPLIFY_MIXED;
  tov_scan scan;
  for (size_t i = 0; i < n; i++) {
    if (!scan.add(tov_type_rank(first + i), mixed))
      return tov_arr_list(arr, simplify, budget, depth);
  }
  tov_bulk_steps(n);
  return tov_scan_vector((R_xlen_t)n, scan,
                         [first](R_xlen_t i) { return first + i; });
}
