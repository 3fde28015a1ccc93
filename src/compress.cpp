// gzip, bzip2 and xz streams, compressed and decompressed in bounded
// pieces. R's own connections stop silently at a truncated stream and give
// unclassed errors for corrupt ones; here every stream must end where its
// format says it ends, and each failure comes back as a reason for the R
// side to raise, naming the file.
//
// A codec lives in an owner. The input being decompressed is kept in the
// owner's protected slot, so its bytes stay in place between calls.
#include "tovrel.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

bool tov_is_compressed(const char* bytes, size_t n) {
  static const unsigned char xz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  const unsigned char* u = reinterpret_cast<const unsigned char*>(bytes);
  if (n >= 2 && u[0] == 0x1F && u[1] == 0x8B) return true;
  if (n >= 3 && memcmp(u, "BZh", 3) == 0) return true;
  return n >= 6 && memcmp(u, xz, 6) == 0;
}

namespace {

enum tov_format { TOV_GZIP = 1, TOV_BZIP2 = 2, TOV_XZ = 3 };

struct tov_codec {
  int format;
  bool compress;
  bool live;       // the library stream is initialised
  bool in_stream;  // decompressing: a stream has begun and not yet ended
  bool padding;    // decompressing: zero bytes met after the last stream
  bool at_end;     // decompressing: the input has ended
  z_stream z;
  bz_stream bz;
  lzma_stream xz;
  const unsigned char* in;  // pending input
  size_t in_len;
  unsigned char* buf;  // output, copied to R at the end of each call
  size_t cap;
};

const char* format_name(int format) {
  switch (format) {
    case TOV_GZIP: return "gzip";
    case TOV_BZIP2: return "bzip2";
    default: return "xz";
  }
}

void codec_end(tov_codec* c) {
  if (!c->live) return;
  c->live = false;
  switch (c->format) {
    case TOV_GZIP:
      if (c->compress) deflateEnd(&c->z); else inflateEnd(&c->z);
      break;
    case TOV_BZIP2:
      if (c->compress) BZ2_bzCompressEnd(&c->bz); else BZ2_bzDecompressEnd(&c->bz);
      break;
    default:
      lzma_end(&c->xz);
  }
}

// Starts the library stream; false when it cannot (memory).
bool codec_begin(tov_codec* c) {
  bool ok;
  switch (c->format) {
    case TOV_GZIP:
      ok = c->compress
        ? deflateInit2(&c->z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK
        : inflateInit2(&c->z, 16 + MAX_WBITS) == Z_OK;
      break;
    case TOV_BZIP2:
      ok = c->compress ? BZ2_bzCompressInit(&c->bz, 9, 0, 0) == BZ_OK
                       : BZ2_bzDecompressInit(&c->bz, 0, 0) == BZ_OK;
      break;
    default:
      ok = c->compress
        ? lzma_easy_encoder(&c->xz, 6, LZMA_CHECK_CRC64) == LZMA_OK
        : lzma_stream_decoder(&c->xz, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
  }
  c->live = ok;
  return ok;
}

bool reserve(tov_codec* c, size_t need) {
  if (need <= c->cap) return true;
  size_t cap = c->cap ? c->cap : 65536;
  while (cap < need) cap *= 2;
  void* buf = realloc(c->buf, cap);
  if (!buf) return false;
  c->buf = static_cast<unsigned char*>(buf);
  c->cap = cap;
  return true;
}

tov_codec* codec_of(SEXP owner) {
  if (TYPEOF(owner) != EXTPTRSXP || !R_ExternalPtrAddr(owner) ||
      TYPEOF(R_ExternalPtrTag(owner)) != INTSXP ||
      INTEGER(R_ExternalPtrTag(owner))[0] != TOV_OWN_CODEC) {
    Rf_error("tovrel: not an open codec");
  }
  return static_cast<tov_codec*>(R_ExternalPtrAddr(owner));
}

SEXP reason(const char* what, int format, const char* detail) {
  char msg[200];
  snprintf(msg, sizeof msg, "%s %s data%s%s", what, format_name(format),
           detail ? ": " : "", detail ? detail : "");
  return Rf_mkString(msg);
}

SEXP bytes_out(const tov_codec* c, size_t n) {
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)n);
  if (n) memcpy(RAW(out), c->buf, n);
  return out;
}

// ---- one step of a library ----------------------------------------------

// The outcome of one step: how far it went and whether the stream ended.
enum step_result { STEP_OK, STEP_END, STEP_ERROR };

constexpr size_t STEP_MAX = UINT_MAX / 2;

step_result step(tov_codec* c, unsigned char* out, size_t* out_len, bool finish,
                 const char** detail) {
  size_t in_len = c->in_len < STEP_MAX ? c->in_len : STEP_MAX;
  size_t room = *out_len < STEP_MAX ? *out_len : STEP_MAX;
  size_t used = 0, made = 0;
  step_result res = STEP_OK;
  switch (c->format) {
    case TOV_GZIP: {
      c->z.next_in = const_cast<Bytef*>(c->in);
      c->z.avail_in = (uInt)in_len;
      c->z.next_out = out;
      c->z.avail_out = (uInt)room;
      int ret = c->compress ? deflate(&c->z, finish ? Z_FINISH : Z_NO_FLUSH)
                            : inflate(&c->z, Z_NO_FLUSH);
      used = in_len - c->z.avail_in;
      made = room - c->z.avail_out;
      if (ret == Z_STREAM_END) res = STEP_END;
      else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        res = STEP_ERROR;
        *detail = ret == Z_MEM_ERROR ? "memory exhausted" : c->z.msg;
      }
      break;
    }
    case TOV_BZIP2: {
      c->bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(c->in));
      c->bz.avail_in = (unsigned)in_len;
      c->bz.next_out = reinterpret_cast<char*>(out);
      c->bz.avail_out = (unsigned)room;
      int ret = c->compress ? BZ2_bzCompress(&c->bz, finish ? BZ_FINISH : BZ_RUN)
                            : BZ2_bzDecompress(&c->bz);
      used = in_len - c->bz.avail_in;
      made = room - c->bz.avail_out;
      if (ret == BZ_STREAM_END) res = STEP_END;
      else if (ret < 0) {
        res = STEP_ERROR;
        *detail = ret == BZ_MEM_ERROR ? "memory exhausted"
                : ret == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream" : nullptr;
      }
      break;
    }
    default: {
      c->xz.next_in = c->in;
      c->xz.avail_in = in_len;
      c->xz.next_out = out;
      c->xz.avail_out = room;
      lzma_ret ret = lzma_code(&c->xz, finish ? LZMA_FINISH : LZMA_RUN);
      used = in_len - c->xz.avail_in;
      made = room - c->xz.avail_out;
      if (ret == LZMA_STREAM_END) res = STEP_END;
      else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
        res = STEP_ERROR;
        *detail = ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR ? "memory exhausted"
                : ret == LZMA_FORMAT_ERROR ? "not an xz stream" : nullptr;
      }
    }
  }
  c->in += used;
  c->in_len -= used;
  *out_len = made;
  return res;
}

// ---- decompressing ------------------------------------------------------

// Between two gzip members or bzip2 streams: zero bytes are padding, as the
// command-line tools take them; anything else must begin a new stream.
// false when data follows padding.
bool next_stream(tov_codec* c) {
  while (c->in_len && c->in[0] == 0) {
    c->in++;
    c->in_len--;
    c->padding = true;
  }
  if (!c->in_len) return true;
  if (c->padding) return false;
  if (c->format == TOV_GZIP && c->live) {
    inflateReset(&c->z);
  } else {
    codec_end(c);
    if (!codec_begin(c)) return false;
  }
  c->in_stream = true;
  return true;
}

SEXP inflate_some(tov_codec* c, size_t limit) {
  if (!reserve(c, limit)) return reason("cannot decompress", c->format, "memory exhausted");
  size_t made = 0;
  while (made < limit) {
    // The xz decoder itself follows concatenated and padded streams.
    if (!c->in_stream) {
      if (c->format == TOV_XZ) break;
      if (!next_stream(c)) return reason("corrupt", c->format, "data after the end of the compressed data");
      if (!c->in_stream) break;
    }
    size_t room = limit - made;
    size_t before = c->in_len;
    const char* detail = nullptr;
    step_result res = step(c, c->buf + made, &room, c->at_end, &detail);
    made += room;
    if (res == STEP_ERROR) return reason("corrupt", c->format, detail);
    if (res == STEP_END) {
      c->in_stream = false;
      if (c->format == TOV_XZ) break;
      continue;
    }
    if (room == 0 && before == c->in_len) break;  // needs more input
  }
  if (c->at_end && made == 0 && c->in_stream) {
    return reason("truncated", c->format, "the input ends before the compressed stream does");
  }
  return bytes_out(c, made);
}

// ---- compressing --------------------------------------------------------

// Input is compressed a slice at a time, with a check for an interrupt
// between slices: a whole document in one step would take seconds.
constexpr size_t DEFLATE_SLICE = 4u << 20;

SEXP deflate_all(tov_codec* c, bool finish) {
  size_t made = 0;
  for (;;) {
    if (!reserve(c, made + 65536)) return reason("cannot write", c->format, "memory exhausted");
    size_t room = c->cap - made;
    size_t before = c->in_len;
    size_t hidden = c->in_len > DEFLATE_SLICE ? c->in_len - DEFLATE_SLICE : 0;
    c->in_len -= hidden;
    const char* detail = nullptr;
    step_result res = step(c, c->buf + made, &room, finish && hidden == 0, &detail);
    c->in_len += hidden;
    made += room;
    if (res == STEP_ERROR) return reason("cannot write", c->format, detail);
    if (res == STEP_END) break;
    // Without finishing, all is done once the input is used up and the
    // library leaves room in the output.
    if (!finish && c->in_len == 0 && made < c->cap) break;
    if (before == c->in_len && room == 0 && made < c->cap) break;
    R_CheckUserInterrupt();
  }
  return bytes_out(c, made);
}

SEXP codec_new(SEXP format, SEXP compress) {
  int fmt = Rf_asInteger(format);
  if (fmt < TOV_GZIP || fmt > TOV_XZ) Rf_error("tovrel: unknown compression format");
  SEXP owner = Rf_protect(tov_owner_codec());
  tov_codec* c = static_cast<tov_codec*>(calloc(1, sizeof(tov_codec)));
  if (!c) tov_stop(TOV_MEMORY_ERROR, "cannot allocate a %s codec", format_name(fmt));
  tov_owner_hold(owner, c);
  c->format = fmt;
  c->compress = Rf_asLogical(compress) == TRUE;
  if ((c->compress || fmt == TOV_XZ) && !codec_begin(c)) {
    tov_stop(TOV_MEMORY_ERROR, "cannot start a %s stream: memory exhausted", format_name(fmt));
  }
  c->in_stream = !c->compress && fmt == TOV_XZ;
  tov_owner_keep(owner);  // the codec outlives the call, held by R
  Rf_unprotect(1);
  return owner;
}

SEXP inflate_call(SEXP owner, SEXP input, SEXP limit) {
  tov_codec* c = codec_of(owner);
  if (TYPEOF(input) == RAWSXP) {
    if (XLENGTH(input) == 0) {
      c->at_end = true;
    } else {
      R_SetExternalPtrProtected(owner, input);
      c->in = RAW(input);
      c->in_len = (size_t)XLENGTH(input);
    }
  }
  double lim = Rf_asReal(limit);
  return inflate_some(c, lim >= 1 ? (size_t)lim : 1);
}

SEXP deflate_call(SEXP owner, SEXP input, SEXP finish) {
  tov_codec* c = codec_of(owner);
  if (TYPEOF(input) != RAWSXP) Rf_error("tovrel: input must be raw");
  c->in = RAW(input);
  c->in_len = (size_t)XLENGTH(input);
  SEXP out = deflate_all(c, Rf_asLogical(finish) == TRUE);
  c->in = nullptr;
  c->in_len = 0;
  return out;
}

}  // namespace

void tov_codec_free(void* ptr) {
  tov_codec* c = static_cast<tov_codec*>(ptr);
  codec_end(c);
  free(c->buf);
  free(c);
}

// A codec for `format` (1 gzip, 2 bzip2, 3 xz), compressing when `compress`
// is TRUE. Decompressors start their library stream with the first input.
SEXP tovrel_codec_new(SEXP format, SEXP compress) {
  return tov_guarded<codec_new>(format, compress);
}

// Decompresses up to `limit` bytes. `input` is NULL to go on with the input
// given before, a raw vector of more input once that is used up, or raw(0)
// when the input has ended. Returns the bytes (none when more input is
// needed or all is done), or a string saying why the data are refused.
SEXP tovrel_inflate(SEXP owner, SEXP input, SEXP limit) {
  return tov_guarded<inflate_call>(owner, input, limit);
}

// Compresses all of `input`; with `finish` TRUE also ends the stream.
// Returns the compressed bytes, or a string saying why it failed.
SEXP tovrel_deflate(SEXP owner, SEXP input, SEXP finish) {
  return tov_guarded<deflate_call>(owner, input, finish);
}
