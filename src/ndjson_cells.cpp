// Columns of the fast NDJSON way that its own vectors do not fit (a type
// mix, nested values, records that yyjson read): their cells are made back
// into yyjson values, which the general path's column rules then convert,
// so that such a column comes out as a general read makes it.
#include "ndjson_fast.h"

#include <cstring>

namespace {

inline void tov_set_scalar(yyjson_val* v, uint8_t tag, uint64_t len) {
  v->tag = (uint64_t)tag | (len << YYJSON_TAG_BIT);
}

// The value of a cell (not TOV_K_BIG, whose double is not exact). A number
// has the tag yyjson gives its text: integers are unsigned unless negative.
void tov_cell_value(const tov_fast* f, uint8_t kind, uint64_t cell,
                    yyjson_val* v) {
  double d;
  memcpy(&d, &cell, sizeof d);
  switch (kind) {
    case TOV_K_NULL: tov_set_scalar(v, TOV_TAG_NULL, 0); break;
    case TOV_K_FALSE: tov_set_scalar(v, TOV_TAG_FALSE, 0); break;
    case TOV_K_TRUE: tov_set_scalar(v, TOV_TAG_TRUE, 0); break;
    case TOV_K_INT:
    case TOV_K_WIDE:
      if (d < 0) {
        tov_set_scalar(v, TOV_TAG_SINT, 0);
        v->uni.i64 = (int64_t)d;
      } else {
        tov_set_scalar(v, TOV_TAG_UINT, 0);
        v->uni.u64 = (uint64_t)d;
      }
      break;
    case TOV_K_REAL:
      tov_set_scalar(v, TOV_TAG_REAL, 0);
      v->uni.f64 = d;
      break;
    default: {  // TOV_K_STR
      uint64_t place = f->strs[cell];
      tov_set_scalar(v, TOV_TAG_STR, tov_place_len(place));
      v->uni.str = tov_place_bytes(f, place);
      break;
    }
  }
}

}  // namespace

yyjson_val** tov_fast_cells(const tov_fast* f, const tov_fast_col* col) {
  int64_t n = (int64_t)f->rows;
  size_t rows = n ? (size_t)n : 1;
  yyjson_val* made = reinterpret_cast<yyjson_val*>(R_alloc(rows, sizeof(yyjson_val)));
  yyjson_val** cells = reinterpret_cast<yyjson_val**>(R_alloc(rows, sizeof(yyjson_val*)));
  for (int64_t i = 0; i < n; i++) {
    uint8_t kind = col->kinds[i];
    if (kind == TOV_K_NONE) {
      cells[i] = nullptr;
    } else if (kind == TOV_K_VALUE) {
      cells[i] = reinterpret_cast<yyjson_val*>((uintptr_t)col->vals[i]);
    } else {
      tov_cell_value(f, kind, col->vals[i], &made[i]);
      cells[i] = &made[i];
    }
  }
  return cells;
}

// The columns of a chunk's data frame are at depth 1, as tov_records_df
// makes them.
SEXP tov_fast_value_column(const tov_fast* f, const tov_fast_col* col,
                           tov_rctx* c) {
  const void* mark = vmaxget();
  SEXP out = tov_cells_column(c, tov_fast_cells(f, col), (int64_t)f->rows, 1);
  vmaxset(mark);
  return out;
}

SEXP tov_fast_value_typed(const tov_fast* f, const tov_fast_col* col, tov_rctx* c,
                          const tov_plan* plan, R_xlen_t p, tov_bad* bad) {
  const void* mark = vmaxget();
  int64_t n = (int64_t)f->rows;
  SEXP out = tov_typed_column(c, plan, p, tov_fast_cells(f, col), n, nullptr, n, 1, bad);
  vmaxset(mark);
  return out;
}
