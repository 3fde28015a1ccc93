// Text between R and JSON: R strings carry a declared encoding, JSON is
// UTF-8. Conversions refuse text that is invalid in its encoding rather than
// alter it, and strings shown in messages are always well-formed UTF-8.
#include "writer.h"

#include <R_ext/Riconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if __has_include(<langinfo.h>)
#include <langinfo.h>
#define TOV_HAVE_LANGINFO 1
#endif

// -1 while not yet asked in the running routine call.
static int tov_native_utf8 = -1;

void tov_native_forget(void) { tov_native_utf8 = -1; }

// The C library's character set is what native text is in: R sets the
// locale through it, and the strict conversion below converts from it.
// "UTF-8" as most systems spell it, "utf8" as some do.
static bool tov_codeset_is_utf8(void) {
#ifdef TOV_HAVE_LANGINFO
  const char* set = nl_langinfo(CODESET);
  if (!set) return false;
  const char* want = "utf8";
  for (; *set; set++) {
    if (*set == '-') continue;
    char c = *set >= 'A' && *set <= 'Z' ? (char)(*set - 'A' + 'a') : *set;
    if (c != *want) return false;
    want++;
  }
  return *want == '\0';
#else
  return false;  // converted: slower, never wrong
#endif
}

bool tov_native_is_utf8(void) {
  if (tov_native_utf8 < 0) tov_native_utf8 = tov_codeset_is_utf8();
  return tov_native_utf8 == 1;
}

// Eight bytes at a time: long ASCII documents are the common case.
static bool tov_has_high_byte(const char* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) return true;
  }
  for (; i < n; i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

// Converts native text to UTF-8 in full, or gives nullptr for any byte
// sequence that the native encoding does not define.
static const char* tov_native_to_utf8(const char* in, size_t n) {
  size_t out_size = 4 * n + 1;
  char* out = R_alloc(out_size, 1);
  void* cd = Riconv_open("UTF-8", "");
  if (cd == (void*)-1) return nullptr;
  const char* inp = in;
  size_t in_left = n;
  char* outp = out;
  size_t out_left = out_size;
  if (Riconv(cd, &inp, &in_left, &outp, &out_left) == (size_t)-1) {
    Riconv_close(cd);
    return nullptr;
  }
  size_t done = Riconv(cd, nullptr, nullptr, &outp, &out_left);
  Riconv_close(cd);
  if (done == (size_t)-1 || in_left != 0 || out_left == 0) return nullptr;
  *outp = '\0';
  return out;
}

const char* tov_utf8(SEXP s) {
  cetype_t enc = Rf_getCharCE(s);
  const char* bytes = R_CHAR(s);
  if (enc == CE_UTF8) return bytes;
  size_t n = (size_t)LENGTH(s);
  // Native text in a UTF-8 locale is UTF-8 already: it only needs checking.
  if (enc == CE_NATIVE && tov_native_is_utf8())
    return tov_utf8_valid(bytes, n) ? bytes : nullptr;
  if (n == 0 || !tov_has_high_byte(bytes, n)) return bytes;
  if (enc == CE_LATIN1) {
    // Windows-1252 leaves these five unassigned: no conversion is faithful.
    for (size_t i = 0; i < n; i++) {
      switch (static_cast<unsigned char>(bytes[i])) {
        case 0x81: case 0x8D: case 0x8F: case 0x90: case 0x9D:
          return nullptr;
        default:
          break;
      }
    }
    return Rf_translateCharUTF8(s);
  }
  const char* r = Rf_translateCharUTF8(s);
  if (r == bytes) return bytes;
  // R's translation substitutes what it cannot convert; redo it strictly.
  return tov_native_to_utf8(bytes, n);
}

// How a message shows the character at t (a well-formed sequence of `len`
// bytes): control characters, C1 ones included, escaped as JSON writes them,
// so that input cannot drive the terminal that shows the message.
static const char tov_hex[] = "0123456789abcdef";

static size_t tov_msg_char(const unsigned char* t, int len, char* out) {
  unsigned code = t[0];
  if (len == 2 && t[0] == 0xC2 && t[1] < 0xA0) code = t[1];
  else if (len != 1) code = 0xA0;  // printable
  if (code >= 0x20 && code != 0x7F && (code < 0x80 || code >= 0xA0)) {
    memcpy(out, t, (size_t)len);
    return (size_t)len;
  }
  const char* named = nullptr;
  switch (code) {
    case '\b': named = "\\b"; break;
    case '\f': named = "\\f"; break;
    case '\n': named = "\\n"; break;
    case '\r': named = "\\r"; break;
    case '\t': named = "\\t"; break;
    default: break;
  }
  if (named) {
    memcpy(out, named, 2);
    return 2;
  }
  memcpy(out, "\\u00", 4);
  out[4] = tov_hex[code >> 4];
  out[5] = tov_hex[code & 0xF];
  return 6;
}

const char* tov_msg_text(const char* s, size_t len, size_t limit) {
  size_t n = len > limit ? tov_utf8_cut(s, len, limit) : len;
  // Every byte gives at most six: a control character as \u00XX.
  char* out = R_alloc(6 * n + 1, 1);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(s);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    // A sequence that runs past n (a cut, ill-formed text) counts as bytes.
    int seq = tov_utf8_seq_len(s + i);
    if (seq == 0 || i + (size_t)seq > n) {
      out[o++] = '<';
      out[o++] = tov_hex[t[i] >> 4];
      out[o++] = tov_hex[t[i] & 0xF];
      out[o++] = '>';
      i++;
    } else {
      o += tov_msg_char(t + i, seq, out + o);
      i += (size_t)seq;
    }
  }
  out[o] = '\0';
  return out;
}

const char* tov_msg_str(SEXP s) {
  if (Rf_getCharCE(s) == CE_BYTES) return "<bytes>";
  const char* t = Rf_translateCharUTF8(s);
  return tov_msg_text(t, strlen(t), (size_t)-1);
}

size_t tov_utf8_cut(const char* str, size_t len, size_t limit) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  size_t n = len < limit ? len : limit;
  size_t k = n;
  int conts = 0;
  while (k > 0 && conts < 4 && tov_utf8_is_cont(s[k - 1])) {
    k--;
    conts++;
  }
  if (k == 0 || conts == 4) return n;
  k--;  // the lead byte of the last character
  unsigned char b = s[k];
  size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return k + want <= n ? n : k;
}

namespace {

struct tov_result_job {
  const char* text;
  size_t len;
  bool raw;
};

SEXP tov_result_make(void* data) {
  const tov_result_job* job = static_cast<const tov_result_job*>(data);
  if (job->raw) {
    SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)job->len);
    if (job->len) memcpy(RAW(out), job->text, job->len);
    return out;
  }
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(out, 0, Rf_mkCharLenCE(job->len ? job->text : "", (int)job->len, CE_UTF8));
  Rf_unprotect(1);
  return out;
}

}  // namespace

SEXP tov_text_result(const char* text, size_t len, bool raw, const char* what,
                     const char* hint, const char* oom_class) {
  if (!raw && len > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR,
             "%s is %lu bytes, too long for a single R string; %s", what,
             (unsigned long)len, hint);
  // Making the result can fail only for want of memory.
  tov_result_job job = {text, len, raw};
  SEXP out = R_tryCatchError(tov_result_make, &job, [](SEXP, void*) { return R_NilValue; },
                             nullptr);
  if (out == R_NilValue)
    tov_stop(oom_class, "out of memory for %s of %.0f bytes", what, (double)len);
  return out;
}

// ---- text to a file ---------------------------------------------------------

static int tov_errno(void) { return errno ? errno : EIO; }

void tov_out_open(tov_out* out, const tov_opts* opts) {
  out->owner = Rf_protect(tov_owner_file());
  out->bytes = 0;
  out->err = 0;
  const char* path = Rf_translateChar(STRING_ELT(opts->out_path, 0));
  errno = 0;
  out->file = fopen(path, "wb");
  if (out->file) tov_owner_hold(out->owner, out->file);
  else out->err = tov_errno();
  Rf_unprotect(1);
}

void tov_out_put(tov_out* out, const char* text, size_t len) {
  if (out->err || len == 0) return;
  errno = 0;
  if (fwrite(text, 1, len, out->file) != len) out->err = tov_errno();
  out->bytes += (double)len;
}

SEXP tov_out_close(tov_out* out, bool newline) {
  if (newline) tov_out_put(out, "\n", 1);
  if (out->file) {
    // Closed here, where its failure is seen, not by the owner.
    R_ClearExternalPtr(out->owner);
    errno = 0;
    if (fclose(out->file) != 0 && !out->err) out->err = tov_errno();
    out->file = nullptr;
  }
  if (out->err) return Rf_mkString(strerror(out->err));
  return Rf_ScalarReal(out->bytes);
}

SEXP tov_text_out(const char* text, size_t len, const tov_opts* opts, const char* what,
                  const char* hint, const char* oom_class) {
  if (!opts->out_path) return tov_text_result(text, len, opts->raw, what, hint, oom_class);
  tov_out out;
  tov_out_open(&out, opts);
  Rf_protect(out.owner);
  tov_out_put(&out, text, len);
  SEXP res = tov_out_close(&out, true);
  Rf_unprotect(1);
  return res;
}
