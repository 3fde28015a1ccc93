// JSON Pointer syntax: validity and the last reference token.
#include "pointer.h"

// Pointers are checked once, when tov_ptrs_read() fills parallel arrays of text and length and
// stops at the first element tov_ptr_valid() refuses; tov_ptr_last_token() does no checking of its
// own.
bool tov_ptr_valid(const char* ptr, size_t len) {
  if (len == 0) return true;
  if (ptr[0] != '/') return false;
  for (size_t i = 1; i < len; i++) {
    if (ptr[i] != '~') continue;
    if (i + 1 == len || (ptr[i + 1] != '0' && ptr[i + 1] != '1')) return false;
    i++;
  }
  return true;
}

size_t tov_ptr_last_token(const char* ptr, size_t len, char* out) {
  // A slash inside a token is spelled "~1", so the nearest "/" from the end is a true separator.
  size_t start = len;
  while (start > 0 && ptr[start - 1] != '/') start--;
  size_t k = 0;
  // Unescaping in a single pass matters: "~01" gives "~1", not "/".
  for (size_t i = start; i < len; i++) {
    if (ptr[i] == '~' && i + 1 < len) {
      out[k++] = ptr[i + 1] == '1' ? '/' : '~';
      i++;
    } else {
      out[k++] = ptr[i];
    }
  }
  return k;
}

void tov_ptrs_read(tov_ptrs* out, SEXP query) {
  R_xlen_t n = XLENGTH(query);
  out->n = n;
  // R reclaims R_alloc memory, also after an error, so nothing here frees it.
  out->text = reinterpret_cast<const char**>(R_alloc(n ? n : 1, sizeof(char*)));
  out->len = reinterpret_cast<size_t*>(R_alloc(n ? n : 1, sizeof(size_t)));
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(query, i);
    const char* text = s == NA_STRING ? nullptr : tov_utf8(s);
    size_t len = text ? strlen(text) : 0;
    // NA arrives as a null text and gets the same error.
    if (!text || !tov_ptr_valid(text, len))
      tov_stop(TOV_ARG_ERROR,
               "`query` must hold JSON Pointers (empty, or \"/\" before each "
               "token, with \"~\" only in \"~0\" and \"~1\"); element %.0f is "
               "not one",
               (double)(i + 1));
    out->text[i] = text;
    out->len[i] = len;
  }
}
