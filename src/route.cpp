// The router's decisions and the routes of reads (route.h).
#include "route.h"

#include <cstdio>
#include <cstring>

// Chooses how records are read and keeps the log of that choice. The `_off` functions answer from
// the options alone, plus a length for arrays, with a reason text or nullptr for "may take it",
// and that text can serve as the `why` of a fallback. A route must pass through `tov_route_begin`
// before the noting calls, which add to its counts and reasons, and `tov_route_say` turns the sum
// into one line.
tov_route tov_route_doc;
const char* const TOV_SOURCE_DOC = "a document";
const char* const TOV_SOURCE_ARRAY = "an array of records";
const char* const TOV_SOURCE_FILE = "a file";
const char* const TOV_SOURCE_FILES = "files";
const char* const TOV_SOURCE_EACH = "elements";

void tov_route_begin(tov_route* r, const char* source, double bytes, const tov_opts* opts) {
  r->source = source;
  r->bytes = bytes;
  r->inputs = -1;
  r->way = nullptr;
  (void)opts;
  r->threads = 1;
  r->parts = 0;
  r->why[0] = '\0';
}

void tov_route_way(tov_route* r, const char* way) { r->way = way; }

void tov_route_fallback(tov_route* r, const char* from, const char* why) {
  char note[120];
  if (from) snprintf(note, sizeof note, "left the %s way: %s", from, why);
  else snprintf(note, sizeof note, "%s", why);
  // The test is for a substring, so a note that lies within a longer one already kept is dropped
  // too.
  if (strstr(r->why, note)) return;  // once per reason
  size_t used = strlen(r->why);
  if (used > 0 && used + 2 < sizeof r->why) {
    // Three bytes take the terminator along; the count grows by two, so the note then starts on
    // that terminator.
    memcpy(r->why + used, "; ", 3);
    used += 2;
  }
  snprintf(r->why + used, sizeof r->why - used, "%s", note);
}

void tov_route_parts(tov_route* r, double parts, int threads) {
  // Parts add up while threads keep their peak: calls with (8, 4) and then (2, 2) leave 10 parts
  // and 4 threads.
  r->parts += parts;
  if (threads > r->threads) r->threads = threads;
}

// A byte count as a person reads it.
static void tov_route_size(double bytes, char* out, size_t n) {
  // Units are decimal: 999 gives "999 bytes", 1500 gives "1.5 KB".
  if (bytes < 1000) snprintf(out, n, "%.0f bytes", bytes);
  else if (bytes < 1e6) snprintf(out, n, "%.1f KB", bytes / 1e3);
  else if (bytes < 1e9) snprintf(out, n, "%.1f MB", bytes / 1e6);
  else snprintf(out, n, "%.2f GB", bytes / 1e9);
}

void tov_route_say(const tov_route* r, const tov_opts* opts) {
  if (!opts->verbose || !r->source) return;
  char b[32] = "", size[64] = "";
  if (r->bytes >= 0) tov_route_size(r->bytes, b, sizeof b);
  if (r->inputs >= 0 && r->bytes >= 0) snprintf(size, sizeof size, " (%.0f, %s)", r->inputs, b);
  else if (r->inputs >= 0) snprintf(size, sizeof size, " (%.0f)", r->inputs);
  else if (r->bytes >= 0) snprintf(size, sizeof size, " (%s)", b);
  char parts[48] = "";
  if (r->parts > 0) snprintf(parts, sizeof parts, ", %.0f parts", r->parts);
  char line[512];
  snprintf(line, sizeof line, "tovrel: %s%s: the %s way, %d thread%s%s%s%s", r->source, size,
           r->way ? r->way : TOV_WAY_GENERAL, r->threads, r->threads == 1 ? "" : "s", parts,
           r->why[0] ? "; " : "", r->why);
  // As a message (on stderr), which a caller can muffle or catch.
  SEXP text = Rf_protect(Rf_mkCharCE(line, CE_UTF8));
  SEXP call = Rf_protect(Rf_lang2(Rf_install("message"), Rf_ScalarString(text)));
  // Evaluated in base, so a user's own function named `message` is not picked up. A handler may
  // leave by a long jump, and this frame holds only plain arrays.
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(2);
}

const char* tov_records_open(const char* bytes, size_t len) {
  const char* p = bytes;
  const char* end = bytes + len;
  if (tov_has_bom(p, len)) p += TOV_BOM_LEN;
  p = tov_skip_json_ws(p, end);
  if (p == end || *p != '[') return nullptr;
  const char* first = tov_skip_json_ws(p + 1, end);
  if (first == end || *first != '{') return nullptr;
  // Points just past the bracket, not at the brace: white space may still come first. Later
  // elements are unchecked.
  return p + 1;
}

bool tov_route_file_scanner(const tov_opts* opts) {
  return opts->query == nullptr &&
         tov_route_scanner_off(opts, false, false, TOV_RECORDS_MIN_BYTES) == nullptr;
}

const char* tov_route_values_off(const tov_opts* opts, bool strings) {
  if (opts->general) return "the general way is forced (option tovrel.general_path)";
  if (opts->allow != 0) return "relaxed JSON";
  if (opts->query != nullptr) return "a query";
  if (!strings) return "a list, not a character vector";
  return nullptr;
}

const char* tov_route_scanner_off(const tov_opts* opts, bool lines, bool top_keys, size_t len) {
  if (opts->general) return "the general way is forced (option tovrel.general_path)";
  if (opts->allow != 0) return "relaxed JSON";
  if (opts->simplify != TOV_SIMPLIFY_STRICT && opts->simplify != TOV_SIMPLIFY_MIXED)
    return "simplify = \"none\"";
  if (lines) {
    if (!opts->data_frame) return "values, not the rows of a data frame";
    if (opts->query != nullptr && !top_keys)
      return opts->col_types != nullptr ? "a query with col_types"
                                        : "a query below the records' own keys";
    return nullptr;
  }
  // Reached for arrays only; lines have returned above, whatever the budget.
  if (opts->budget == 0) return "max_cells = 0";
  // 16383 bytes are refused, 16384 pass.
  if (len < TOV_RECORDS_MIN_BYTES) return "an array smaller than 16 KB";
  return nullptr;
}
