// JSON Pointer syntax: validity and the last reference token.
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

size_t tov_ptr_last_token(const char* ptr, size_t len, char* out) {
  size_t start = len;
  while (start > 0 && ptr[start - 1] != '/') start--;
  size_t k = 0;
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
