// The elements of a character vector that hold a scalar or a flat object of
// scalars, read straight from the bytes of their CHARSXPs into R values,
// without a yyjson document or an owner per element. The scan accepts
// exactly what yyjson accepts for such a value, by the string rules of
// utf8.h and yyjson's own number reader, and builds the value only once the
// whole element has passed; anything else (arrays, nesting, escaped keys,
// integers beyond R's integers, invalid JSON, text to translate) is left to
// the general path, which gives the value or the error.
#include "each_fast.h"

#include <cstring>

namespace {

// Objects with more members are left to the general path.
constexpr size_t TOV_EACH_MEMBERS = 64;

enum tov_each_kind : uint8_t {
  TOV_EK_NULL,
  TOV_EK_FALSE,
  TOV_EK_TRUE,
  TOV_EK_INT,
  TOV_EK_REAL,
  TOV_EK_STR
};

struct tov_each_cell {
  const char* bytes;  // a string's UTF-8 bytes (unescaped)
  size_t len;
  double real;
  int integer;
  uint8_t kind;
  bool escaped;  // the string had escapes in the JSON
};

struct tov_each_value {
  bool object;
  size_t n;  // members of an object
  tov_each_cell cells[TOV_EACH_MEMBERS];
  const char* keys[TOV_EACH_MEMBERS];
  size_t key_lens[TOV_EACH_MEMBERS];
};

// Past JSON whitespace in NUL-terminated text.
inline const char* tov_skip_ws_terminated(const char* p) {
  while (tov_json_ws(*p)) p++;
  return p;
}

// A string from p (its opening quote): its bytes in *cell, unescaped into
// transient memory when it has escapes. The text ends in a NUL, which
// stops every run.
const char* tov_each_str(const char* p, tov_each_cell* cell) {
  const char* from = p + 1;
  const char* q = tov_str_run(from);
  if (!q) return nullptr;
  cell->kind = TOV_EK_STR;
  cell->bytes = from;
  cell->escaped = *q == '\\';
  if (!cell->escaped) {
    cell->len = (size_t)(q - from);
    return q + 1;
  }
  const char* close = tov_str_close(q);
  if (!close) return nullptr;
  char* out = R_alloc((size_t)(close - from) + 1, 1);
  memcpy(out, from, (size_t)(q - from));
  char* out_end;
  const char* after = tov_unescape(q, close, out + (q - from), &out_end);
  if (!after) return nullptr;
  cell->bytes = out;
  cell->len = (size_t)(out_end - out);
  return after;
}

// A number from p, by yyjson's reader: an integer that fits an R integer,
// or a number with a fraction or an exponent; any other is the general
// path's (the ways `bigint` reads it, big numbers kept as text).
const char* tov_each_num(const char* p, tov_each_cell* cell) {
  yyjson_val num;
  const char* end = yyjson_read_number(p, &num, 0, nullptr, nullptr);
  if (!end) return nullptr;
  bool integer = true;
  for (const char* d = p; d < end; d++)
    if (*d == '.' || *d == 'e' || *d == 'E') integer = false;
  uint8_t tag = tov_tag(&num);
  if (integer && (tag == TOV_TAG_UINT || tag == TOV_TAG_SINT) &&
      tov_type_rank(&num) == TOV_RANK_INT) {
    cell->kind = TOV_EK_INT;
    cell->integer = tov_get_int(&num);
    return end;
  }
  if (integer || tag != TOV_TAG_REAL) return nullptr;
  cell->kind = TOV_EK_REAL;
  cell->real = num.uni.f64;
  return end;
}

inline const char* tov_each_word(const char* p, const char* word, size_t n,
                                 uint8_t kind, tov_each_cell* cell) {
  if (strncmp(p, word, n) != 0) return nullptr;
  cell->kind = kind;
  return p + n;
}

// A scalar from p.
const char* tov_each_scalar(const char* p, tov_each_cell* cell) {
  switch (*p) {
    case '"': return tov_each_str(p, cell);
    case 't': return tov_each_word(p, "true", 4, TOV_EK_TRUE, cell);
    case 'f': return tov_each_word(p, "false", 5, TOV_EK_FALSE, cell);
    case 'n': return tov_each_word(p, "null", 4, TOV_EK_NULL, cell);
    default:
      if (*p != '-' && (*p < '0' || *p > '9')) return nullptr;
      return tov_each_num(p, cell);
  }
}

// An object of scalars from p (after its opening brace).
const char* tov_each_object(const char* p, tov_each_value* v) {
  v->object = true;
  v->n = 0;
  p = tov_skip_ws_terminated(p);
  if (*p == '}') return p + 1;
  for (;;) {
    if (*p != '"' || v->n == TOV_EACH_MEMBERS) return nullptr;
    const char* key = p + 1;
    const char* q = tov_str_run(key);
    if (!q || *q != '"') return nullptr;  // invalid, or escaped
    v->keys[v->n] = key;
    v->key_lens[v->n] = (size_t)(q - key);
    p = tov_skip_ws_terminated(q + 1);
    if (*p != ':') return nullptr;
    p = tov_each_scalar(tov_skip_ws_terminated(p + 1), &v->cells[v->n]);
    if (!p) return nullptr;
    v->n++;
    p = tov_skip_ws_terminated(p);
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = tov_skip_ws_terminated(p + 1);
  }
}

// Scans the element's text (NUL-terminated, no NUL within); false when it
// is left to the general path.
bool tov_each_scan(const char* text, size_t len, tov_each_value* v) {
  const char* p = text;
  if (tov_has_bom(p, len)) p += TOV_BOM_LEN;
  p = tov_skip_ws_terminated(p);
  if (*p == '{') {
    p = tov_each_object(p + 1, v);
  } else {
    v->object = false;
    p = tov_each_scalar(p, &v->cells[0]);
  }
  if (!p) return false;
  p = tov_skip_ws_terminated(p);
  return p == text + len;
}

// A scalar's R value, as the general path's conversion makes it.
SEXP tov_each_cell_r(tov_rctx* c, const tov_each_cell* cell) {
  switch (cell->kind) {
    case TOV_EK_NULL: return R_NilValue;
    case TOV_EK_FALSE: return Rf_ScalarLogical(0);
    case TOV_EK_TRUE: return Rf_ScalarLogical(1);
    case TOV_EK_INT: return Rf_ScalarInteger(cell->integer);
    case TOV_EK_REAL: return Rf_ScalarReal(cell->real);
    default: return tov_mkstr_scalar(&c->strings, cell->bytes, cell->len, cell->escaped);
  }
}

// Whether `names` holds the keys of v, in order.
bool tov_same_keys(SEXP names, const tov_each_value* v) {
  if (names == nullptr || XLENGTH(names) != (R_xlen_t)v->n) return false;
  for (size_t i = 0; i < v->n; i++) {
    SEXP s = STRING_ELT(names, (R_xlen_t)i);
    if ((size_t)LENGTH(s) != v->key_lens[i] ||
        !tov_same_bytes(R_CHAR(s), v->keys[i], v->key_lens[i]))
      return false;
  }
  return true;
}

SEXP tov_each_r(tov_rctx* c, const tov_each_value* v, SEXP* last_names) {
  if (!v->object) return tov_each_cell_r(c, &v->cells[0]);
  R_xlen_t n = (R_xlen_t)v->n;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  // Records of one kind share their names, as R's copies on change allow.
  SEXP names = *last_names;
  bool fresh = !tov_same_keys(names, v);
  if (fresh) names = Rf_allocVector(STRSXP, n);
  Rf_protect(names);
  for (R_xlen_t i = 0; i < n; i++) {
    if (fresh)
      SET_STRING_ELT(names, i, tov_mkkey(&c->strings, v->keys[i], v->key_lens[i], false));
    SET_VECTOR_ELT(out, i, tov_each_cell_r(c, &v->cells[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  *last_names = names;
  Rf_unprotect(2);
  return out;
}

}  // namespace

SEXP tov_each_fast(tov_rctx* c, SEXP x, R_xlen_t i, bool native_utf8,
                   SEXP* last_names) {
  SEXP s = STRING_ELT(x, i);
  if (s == NA_STRING) return R_NilValue;
  cetype_t enc = Rf_getCharCE(s);
  // Text in other encodings is translated by the general path.
  if (enc != CE_UTF8 && enc != CE_BYTES && !(enc == CE_NATIVE && native_utf8))
    return nullptr;
  tov_each_value v;
  if (!tov_each_scan(R_CHAR(s), (size_t)LENGTH(s), &v)) return nullptr;
  tov_steps(c, v.object ? 1 + v.n : 1);
  return tov_each_r(c, &v, last_names);
}
