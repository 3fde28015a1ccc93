// Numbers that an R integer cannot hold: integers beyond 32 bits, which a
// double holds exactly only up to 2^53, and the text of any number.
#ifndef TOVREL_NUMBERS_H
#define TOVREL_NUMBERS_H

#include "elements.h"

constexpr uint64_t TOV_EXACT_LIMIT = 1ull << 53;  // doubles are exact up to it

// Whether a raw number (too large for 64 bits or for a double) is an
// integer: no fraction and no exponent.
bool tov_raw_is_int(yyjson_val* val);

// Whether an integer of rank 3 lies beyond +-2^53, where doubles skip
// integers (raw integers always do).
inline bool tov_is_big(yyjson_val* val) {
  switch (tov_tag(val)) {
    case TOV_TAG_UINT: return val->uni.u64 > TOV_EXACT_LIMIT;
    case TOV_TAG_SINT: return val->uni.i64 < -(int64_t)TOV_EXACT_LIMIT;
    case TOV_TAG_RAW: return tov_raw_is_int(val);
    default: return false;
  }
}

// Whether the nearest double differs from the integer value.
inline bool tov_is_rounded(yyjson_val* val) {
  switch (tov_tag(val)) {
    case TOV_TAG_UINT: {
      uint64_t u = val->uni.u64;
      if (u <= TOV_EXACT_LIMIT) return false;
      double d = (double)u;
      return d >= 18446744073709551616.0 || (uint64_t)d != u;
    }
    case TOV_TAG_SINT: {
      int64_t i = val->uni.i64;
      if (i >= -(int64_t)TOV_EXACT_LIMIT) return false;
      return (int64_t)(double)i != i;  // (double)i >= -2^63: in range
    }
    case TOV_TAG_RAW: return tov_raw_is_int(val);
    default: return false;
  }
}

// A number as the shortest text that reads back as the same number:
// integers in full, reals in their shortest exact digits (an integral real
// without ".0"), raw numbers as written.
SEXP tov_num_text(yyjson_val* val);

// The 64 bits of bit64's integer64 for an integer of rank 2 or 3, a boolean
// or null; sets *lost (and gives NA) for a value that an integer64 cannot
// hold: beyond 64 bits, above 2^63 - 1, or -2^63, which is bit64's NA.
constexpr int64_t TOV_INT64_NA = INT64_MIN;
inline int64_t tov_get_int64(yyjson_val* val, bool* lost) {
  switch (tov_tag(val)) {
    case TOV_TAG_NULL: return TOV_INT64_NA;
    case TOV_TAG_FALSE: return 0;
    case TOV_TAG_TRUE: return 1;
    case TOV_TAG_UINT:
      if (val->uni.u64 <= (uint64_t)INT64_MAX) return (int64_t)val->uni.u64;
      break;
    case TOV_TAG_SINT:
      if (val->uni.i64 != TOV_INT64_NA) return val->uni.i64;
      break;
    default:
      break;
  }
  *lost = true;
  return TOV_INT64_NA;
}

// Warns that a call rounded `rounded` integers to doubles (when it was
// asked to) and read `lost` integers as integer64 NA.
void tov_warn_numbers(int64_t rounded, int64_t lost);

#endif
