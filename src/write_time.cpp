// Date and POSIXct elements as ISO 8601 text: "YYYY-MM-DD" for a Date and
// "YYYY-MM-DDTHH:MM:SSZ" (UTC) for a POSIXct, or with up to six digits of
// the second ("YYYY-MM-DDTHH:MM:SS.sssZ"); in another zone, its local time
// and offset ("YYYY-MM-DDTHH:MM:SS+01:00"). Or, as the options ask, numbers:
// days for a Date, milliseconds for a POSIXct.
#include "col_types.h"
#include "writer.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

// The writable day counts: 0000-01-01 and 9999-12-31, so every year has
// exactly four digits.
constexpr double TOV_DAY_MIN = -719528;
constexpr double TOV_DAY_MAX = 2932896;

int tov_time_kind(SEXP v, int kind, const char* cls) {
  switch (TYPEOF(v)) {
    case INTSXP:
    case REALSXP:
      return kind;
    case LGLSXP: {
      // A vector of NAs only (as c(NA, NA) makes) carries no value of any
      // type, so it is written like the logical vector it is.
      const int* x = LOGICAL(v);
      R_xlen_t n = XLENGTH(v), i = 0;
      while (i < n && x[i] == NA_LOGICAL) i++;
      if (i == n) return TOV_KIND_LGL;
      break;
    }
    default:
      break;
  }
  tov_stop(TOV_UNSUPPORTED,
           "cannot serialize a %s stored as '%s'; only a numeric %s carries a "
           "value",
           cls, Rf_type2char(TYPEOF(v)), cls);
}

// Howard Hinnant's civil_from_days: eras of 400 years that begin on 1 March.
void tov_civil_from_days(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = (int)(doy - (153 * mp + 2) / 5 + 1);
  *month = (int)(mp < 10 ? mp + 3 : mp - 9);
  *year = (int)(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

[[noreturn]] static void stop_range(const char* cls, double days) {
  tov_stop(TOV_WRITE_ERROR,
           "a %s of %.17g days from 1970-01-01 is outside the 0000-01-01 to "
           "9999-12-31 range ISO 8601 can write",
           cls, days);
}

// "00" to "99": two digits at a time, as "%02d" gives them, without the
// cost of a printf per cell.
static const char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

static inline char* put2(char* p, int x) {
  p[0] = two_digits[2 * x];
  p[1] = two_digits[2 * x + 1];
  return p + 2;
}

// "YYYY-MM-DD" at p; returns the end.
static char* put_date(char* p, int64_t days) {
  int year, month, day;
  tov_civil_from_days(days, &year, &month, &day);
  p = put2(p, year / 100);
  p = put2(p, year % 100);
  *p++ = '-';
  p = put2(p, month);
  *p++ = '-';
  return put2(p, day);
}

// The text is plain ASCII that never needs escaping; saying so spares
// yyjson's writer its scan.
static yyjson_mut_val* ascii_value(yyjson_mut_doc* doc, const char* text,
                                   size_t len) {
  yyjson_mut_val* val = tov_str_bytes(doc, text, len);
  yyjson_mut_set_str_noesc(val, true);
  return val;
}

yyjson_mut_val* tov_date_value(yyjson_mut_doc* doc, double x) {
  if (!std::isfinite(x)) return tov_need(yyjson_mut_null(doc));
  double days = std::floor(x);
  if (days < TOV_DAY_MIN || days > TOV_DAY_MAX) stop_range("Date", days);
  char buf[32];
  char* end = put_date(buf, (int64_t)days);
  return ascii_value(doc, buf, (size_t)(end - buf));
}

// "HH:MM:SS" of a second of the day at p; returns the end.
static inline char* put_time(char* p, int sod) {
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  return put2(p, sod % 60);
}

static yyjson_mut_val* posixct_whole(yyjson_mut_doc* doc, double x) {
  double secs = std::floor(x);
  double days = std::floor(secs / 86400);
  if (days < TOV_DAY_MIN || days > TOV_DAY_MAX) stop_range("POSIXct", days);
  char buf[48];
  char* p = put_date(buf, (int64_t)days);
  *p++ = 'T';
  p = put_time(p, (int)(secs - 86400 * days));
  *p++ = 'Z';
  return ascii_value(doc, buf, (size_t)(p - buf));
}

// 10^0 to 10^6.
static const int64_t pow10s[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// Floor division, for times before 1970.
static inline int64_t floor_div(int64_t a, int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

// Rounded in units of the last digit, so that a fraction that rounds up to a
// whole second carries into the seconds, and on into the day.
static yyjson_mut_val* posixct_fraction(yyjson_mut_doc* doc, double x,
                                        int digits) {
  int64_t scale = pow10s[digits];
  double units = std::floor(x * (double)scale + 0.5);
  // The writable range is about 2.6e17 units at six digits: anything beyond
  // 1e18 is out of it, and is refused before it is made an integer.
  if (!(std::fabs(units) < 1e18)) {
    stop_range("POSIXct", std::floor(units / (double)scale / 86400));
  }
  int64_t u = (int64_t)units;
  int64_t secs = floor_div(u, scale);
  int64_t frac = u - secs * scale;
  int64_t days = floor_div(secs, 86400);
  if (days < TOV_DAY_MIN || days > TOV_DAY_MAX) {
    stop_range("POSIXct", (double)days);
  }
  char buf[48];
  char* p = put_date(buf, days);
  *p++ = 'T';
  p = put_time(p, (int)(secs - 86400 * days));
  *p++ = '.';
  for (int k = digits - 1; k >= 0; k--) {
    p[k] = (char)('0' + frac % 10);
    frac /= 10;
  }
  p += digits;
  *p++ = 'Z';
  return ascii_value(doc, buf, (size_t)(p - buf));
}

yyjson_mut_val* tov_posixct_value(yyjson_mut_doc* doc, double x, int digits) {
  if (!std::isfinite(x)) return tov_need(yyjson_mut_null(doc));
  if (digits <= 0) return posixct_whole(doc, x);
  return posixct_fraction(doc, x, digits > 6 ? 6 : digits);
}

// ---- time zones and epoch numbers ------------------------------------------

// The zone to put back when the routine ends: TZ's value, if it had one.
struct tov_saved_zone {
  bool had;
  char value[1];  // NUL-terminated, allocated to its length
};

static void set_zone(const char* name) {
#ifdef _WIN32
  _putenv_s("TZ", name);
#else
  setenv("TZ", name, 1);
#endif
}

void tov_zone_restore(void* saved) {
  tov_saved_zone* z = static_cast<tov_saved_zone*>(saved);
  if (z->had) {
    set_zone(z->value);
  } else {
#ifdef _WIN32
    _putenv_s("TZ", "");
#else
    unsetenv("TZ");
#endif
  }
  tzset();
  free(z);
}

// Local times are taken by the C library in the zone TZ names, so TZ names
// the option's zone while the routine runs; an owner puts R's back however
// the routine ends. "" is the zone R runs in, TZ as it is.
void tov_zone_enter(const tov_opts* opts) {
  if (!opts->time_zone) return;
  const char* name = R_CHAR(STRING_ELT(opts->time_zone, 0));
  if (name[0] != '\0') {
    const char* old = getenv("TZ");
    size_t len = old ? strlen(old) : 0;
    SEXP owner = Rf_protect(tov_owner_zone());
    tov_saved_zone* z =
        static_cast<tov_saved_zone*>(malloc(sizeof(tov_saved_zone) + len));
    if (!z) tov_oom();
    z->had = old != nullptr;
    if (old) memcpy(z->value, old, len);
    z->value[len] = '\0';
    tov_owner_hold(owner, z);
    set_zone(name);
    Rf_unprotect(1);
  }
  tzset();
}

// Howard Hinnant's days_from_civil, the inverse of tov_civil_from_days.
int64_t tov_days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset from UTC, in seconds, of local time at second t of the epoch:
// local civil time minus t, which needs no tm_gmtoff.
static int64_t zone_offset(int64_t t) {
  time_t tt = (time_t)t;
  struct tm tm;
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) return 0;
#else
  if (!localtime_r(&tt, &tm)) return 0;
#endif
  int64_t local = tov_days_from_civil((int64_t)tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday) * 86400 +
                  tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return local - t;
}

// The offset as written: RFC 3339 has whole minutes only, so the odd
// offset of local mean time before standard zones (Berlin's +00:53:28 until
// 1893) is rounded to the nearest minute, halves away from zero.
static int64_t minute_offset(int64_t offset) {
  int64_t a = offset < 0 ? -offset : offset;
  a = (a + 30) / 60 * 60;
  return offset < 0 ? -a : a;
}

// "+HH:MM" of an offset in whole minutes at p.
static char* put_offset(char* p, int64_t offset) {
  *p++ = offset < 0 ? '-' : '+';
  int64_t a = offset < 0 ? -offset : offset;
  p = put2(p, (int)(a / 3600 % 100));
  *p++ = ':';
  return put2(p, (int)(a / 60 % 60));
}

// x seconds as local time in the zone, with `digits` of the second (the
// floor at 0, rounded above, as in UTC) and the zone's offset at that time
// in whole minutes. The local time written is UTC plus the offset written,
// so that the two name the instant exactly, even where the offset was
// rounded (and the time then differs from the zone's own by under 30 s).
static yyjson_mut_val* posixct_zoned(yyjson_mut_doc* doc, double x,
                                     int digits) {
  if (digits > 6) digits = 6;
  int64_t scale = pow10s[digits];
  double units = digits > 0 ? std::floor(x * (double)scale + 0.5)
                            : std::floor(x);
  if (!(std::fabs(units) < 1e18)) {
    stop_range("POSIXct", std::floor(units / (double)scale / 86400));
  }
  int64_t u = (int64_t)units;
  int64_t offset = minute_offset(zone_offset(floor_div(u, scale)));
  u += offset * scale;
  int64_t secs = floor_div(u, scale);
  int64_t frac = u - secs * scale;
  int64_t days = floor_div(secs, 86400);
  if (days < TOV_DAY_MIN || days > TOV_DAY_MAX) {
    stop_range("POSIXct", (double)days);
  }
  char buf[64];
  char* p = put_date(buf, days);
  *p++ = 'T';
  p = put_time(p, (int)(secs - 86400 * days));
  if (digits > 0) {
    *p++ = '.';
    for (int k = digits - 1; k >= 0; k--) {
      p[k] = (char)('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  p = put_offset(p, offset);
  return ascii_value(doc, buf, (size_t)(p - buf));
}

// A whole number as an integer when a double holds it exactly.
static yyjson_mut_val* whole_number(yyjson_mut_doc* doc, double x) {
  if (std::fabs(x) < 9007199254740992.0)
    return tov_need(yyjson_mut_sint(doc, (int64_t)x));
  return tov_need(yyjson_mut_real(doc, x));
}

yyjson_mut_val* tov_date_special(tov_wctx* c, double days) {
  if (!std::isfinite(days)) return tov_na_value(c, days);
  if (!c->opts->time_epoch) return tov_date_value(c->doc, days);
  if (days == std::floor(days)) return whole_number(c->doc, days);
  return tov_need(yyjson_mut_real(c->doc, days));
}

yyjson_mut_val* tov_posixct_special(tov_wctx* c, double secs) {
  if (!std::isfinite(secs)) return tov_na_value(c, secs);
  // Milliseconds, rounded to whole ones, as jsonlite writes them.
  if (c->opts->time_epoch)
    return whole_number(c->doc, std::floor(secs * 1000 + 0.5));
  if (!c->opts->time_zone)
    return tov_posixct_value(c->doc, secs, c->opts->time_digits);
  return posixct_zoned(c->doc, secs, c->opts->time_digits);
}
