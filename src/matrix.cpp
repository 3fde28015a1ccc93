// Arrays of arrays to matrices: an array whose elements are arrays of one
// length, nested alike to any depth, with scalars of one vector type at the
// bottom, becomes an R array, one row per element. The values are filled
// straight from the document, without a vector per row.
#include "reader.h"

#include <climits>

namespace {

// Beyond this many dimensions an array stays a list. The bound also keeps
// the tries of nested arrays cheap: a value is looked at by the tries of at
// most this many enclosing arrays.
constexpr int TOV_MAX_DIMS = 32;
constexpr uint8_t TOV_NO_TAG = 0xFF;

struct tov_shape {
  int rank;  // number of dimensions
  R_xlen_t dims[TOV_MAX_DIMS];
  R_xlen_t strides[TOV_MAX_DIMS];  // of R's column-major layout
  R_xlen_t cells;
  uint64_t visited;  // values looked at, as conversion steps
  uint8_t tag;       // of the first scalar; TOV_NO_TAG before it is seen
  bool uniform;      // every scalar has that tag
};

// The shape that the first elements suggest: the lengths of the array, of
// its first element, of that one's first element, and so on. False when
// that chain cannot be an R array (an empty array, too long or too deep).
bool tov_shape_of(yyjson_val* arr, tov_shape* shape) {
  int k = 0;
  double cells = 1;
  for (yyjson_val* v = arr; tov_tag(v) == TOV_TAG_ARR;
       v = unsafe_yyjson_get_first(v)) {
    size_t len = unsafe_yyjson_get_len(v);
    if (len == 0 || len > INT_MAX || k == TOV_MAX_DIMS) return false;
    shape->dims[k++] = (R_xlen_t)len;
    cells *= (double)len;
  }
  if (cells > R_XLEN_T_MAX) return false;
  shape->rank = k;
  R_xlen_t stride = 1;
  for (int j = 0; j < k; j++) {
    shape->strides[j] = stride;
    stride *= shape->dims[j];
  }
  shape->cells = stride;
  shape->visited = 0;
  shape->uniform = true;
  shape->tag = TOV_NO_TAG;
  return true;
}

// Whether the array at `level` has the shape's lengths all the way down and
// scalars at the bottom that one vector can hold; types them into `scan`.
bool tov_shape_check(yyjson_val* arr, int level, tov_shape* shape,
                     tov_scan* scan, bool mixed) {
  if (tov_tag(arr) != TOV_TAG_ARR) return false;
  size_t len = unsafe_yyjson_get_len(arr);
  if ((R_xlen_t)len != shape->dims[level]) return false;
  yyjson_val* el = unsafe_yyjson_get_first(arr);
  shape->visited += len;
  if (level == shape->rank - 1) {
    // Scalars lie side by side; the first container ends the check.
    if (shape->tag == TOV_NO_TAG) shape->tag = tov_tag(el);
    for (size_t i = 0; i < len; i++) {
      if (!scan->add_value(el + i, mixed)) return false;
      shape->uniform = shape->uniform && tov_tag(el + i) == shape->tag;
    }
    return true;
  }
  for (size_t i = 0; i < len; i++) {
    if (!tov_shape_check(el, level + 1, shape, scan, mixed)) return false;
    el = unsafe_yyjson_get_next(el);
  }
  return true;
}

// Visits the scalars with their positions in the R array: element i of the
// array at `level` adds i times that level's stride to the position.
// `unpolled` counts the scalars visited since the last poll for interrupts.
template <typename F>
void tov_shape_visit(yyjson_val* arr, int level, R_xlen_t offset,
                     const tov_shape* shape, F& f, R_xlen_t* unpolled) {
  R_xlen_t len = shape->dims[level], stride = shape->strides[level];
  yyjson_val* el = unsafe_yyjson_get_first(arr);
  if (level == shape->rank - 1) {
    for (R_xlen_t i = 0; i < len; i++) f(offset + i * stride, el + i);
    *unpolled += len;
    if (*unpolled >= TOV_POLL_BLOCK) {
      *unpolled = 0;
      R_CheckUserInterrupt();
    }
    return;
  }
  for (R_xlen_t i = 0; i < len; i++) {
    tov_shape_visit(el, level + 1, offset + i * stride, shape, f, unpolled);
    el = unsafe_yyjson_get_next(el);
  }
}

}  // namespace

SEXP tov_arr_matrix(tov_rctx* c, yyjson_val* arr, int depth) {
  tov_shape shape;
  if (!tov_shape_of(arr, &shape)) return nullptr;
  tov_scan scan;
  bool fits = tov_shape_check(arr, 0, &shape, &scan,
                              c->simplify == TOV_SIMPLIFY_MIXED);
  tov_steps(c, shape.visited);
  if (!fits) return nullptr;
  // The innermost arrays must lie within the nesting limit, as they would
  // if they were lists.
  tov_check_depth(depth + shape.rank - 1);

  const tov_shape* sh = &shape;
  auto each = [arr, sh](auto f) {
    R_xlen_t unpolled = 0;
    tov_shape_visit(arr, 0, 0, sh, f, &unpolled);
  };
  SEXP out;
  // Coordinates, the common case, are all reals: no rule to choose.
  if (shape.uniform && shape.tag == TOV_TAG_REAL) {
    out = Rf_protect(Rf_allocVector(REALSXP, shape.cells));
    double* p = REAL(out);
    each([p](R_xlen_t i, yyjson_val* v) { p[i] = v->uni.f64; });
  } else {
    out = Rf_protect(tov_scan_each(c, shape.cells, scan, each));
  }

  SEXP dim = Rf_protect(Rf_allocVector(INTSXP, shape.rank));
  for (int j = 0; j < shape.rank; j++) INTEGER(dim)[j] = (int)shape.dims[j];
  Rf_setAttrib(out, R_DimSymbol, dim);
  Rf_unprotect(2);
  return out;
}
