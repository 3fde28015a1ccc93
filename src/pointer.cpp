// Checking JSON Pointers and taking their last token; yyjson resolves them.
#include "pointer.h"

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

void tov_ptrs_read(tov_ptrs* out, SEXP query) {
  R_xlen_t n = XLENGTH(query);
  out->n = n;
  out->text = reinterpret_cast<const char**>(R_alloc(n ? n : 1, sizeof(char*)));
  out->len = reinterpret_cast<size_t*>(R_alloc(n ? n : 1, sizeof(size_t)));
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(query, i);
    if (s == NA_STRING)
      tov_stop(TOV_ARG_ERROR, "`query` must not hold NA (element %.0f)",
               (double)i + 1);
    const char* text = tov_utf8(s);
    if (!text)
      tov_stop(TOV_ARG_ERROR,
               "`query` element %.0f is not valid text in the encoding it "
               "declares",
               (double)i + 1);
    size_t len = strlen(text);
    if (!tov_ptr_valid(text, len))
      tov_stop(TOV_ARG_ERROR,
               "`query` element %.0f is not a JSON Pointer: \"%s\" (a pointer "
               "is \"\" or starts with \"/\", and \"~\" is followed by \"0\" "
               "or \"1\")",
               (double)i + 1, tov_msg_str(s));
    out->text[i] = text;
    out->len[i] = len;
  }
}

SEXP tov_ptr_last_token(const char* ptr, size_t len) {
  size_t start = len;
  while (start > 0 && ptr[start - 1] != '/') start--;
  char* token = R_alloc(len - start + 1, 1);
  size_t k = 0;
  for (size_t i = start; i < len; i++) {
    if (ptr[i] == '~' && i + 1 < len) {
      token[k++] = ptr[i + 1] == '0' ? '~' : '/';
      i++;
    } else {
      token[k++] = ptr[i];
    }
  }
  return Rf_mkCharLenCE(token, (int)k, CE_UTF8);
}
