// URLs, read with libcurl's multi interface on R's thread. R's url()
// connection waits for the bytes it was asked for deaf to interrupts, until
// getOption("timeout") gives up on a server that stalls; here the transfer
// is driven a tenth of a second at a time and an interrupt is checked for in
// between, while libcurl still applies the timeout. The transfer belongs to
// an external pointer whose finalizer ends it, so an interrupt or an error
// leaves nothing open.
//
// Bytes are fetched only when the reader wants them, so at most what one
// round of libcurl receives (its buffer's worth a read) waits here.
#include "tovrel.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const int tov_poll_ms = 100;

struct tov_url {
  CURLM* multi;
  CURL* easy;
  bool added;          // easy is in multi
  bool done;           // the transfer has ended, with `result`
  CURLcode result;
  bool short_memory;   // a received block could not be kept
  long status;         // of the last status line (0: none, as for ftp://)
  char reason[96];     // that line after the protocol: "404 Not Found"
  bool location;       // the headers so far name a redirection's target
  bool headers_done;   // the headers of the final response have all come
  long timeout;        // seconds
  unsigned char* buf;  // bytes received and not yet handed out: [at, at + len)
  size_t cap, at, len;
  char error[CURL_ERROR_SIZE];
};

tov_url* url_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install("tovrel_url"))
    tov_stop(TOV_ARG_ERROR, "not a URL handle");
  tov_url* u = static_cast<tov_url*>(R_ExternalPtrAddr(handle));
  if (!u) tov_stop(TOV_ARG_ERROR, "the URL is closed");
  return u;
}

void url_finalize(SEXP handle) {
  tov_url* u = static_cast<tov_url*>(R_ExternalPtrAddr(handle));
  if (!u) return;
  R_ClearExternalPtr(handle);
  if (u->added) curl_multi_remove_handle(u->multi, u->easy);
  if (u->easy) curl_easy_cleanup(u->easy);
  if (u->multi) curl_multi_cleanup(u->multi);
  free(u->buf);
  free(u);
}

// libcurl's body callback: the bytes are kept until read.
size_t url_take(char* data, size_t size, size_t n, void* ctx) {
  tov_url* u = static_cast<tov_url*>(ctx);
  size_t got = size * n;
  if (u->at && u->len) memmove(u->buf, u->buf + u->at, u->len);
  u->at = 0;
  if (u->len + got > u->cap) {
    size_t cap = u->cap ? u->cap : 65536;
    while (cap < u->len + got) cap *= 2;
    unsigned char* grown = static_cast<unsigned char*>(realloc(u->buf, cap));
    if (!grown) {
      u->short_memory = true;
      return 0;  // ends the transfer
    }
    u->buf = grown;
    u->cap = cap;
  }
  memcpy(u->buf + u->len, data, got);
  u->len += got;
  return got;
}

// Whether the line starts with the header's name, in any case.
bool is_header(const char* line, size_t len, const char* name) {
  size_t n = strlen(name);
  if (len < n) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower((unsigned char)line[i]) != name[i]) return false;
  return true;
}

// libcurl's header callback, line by line: the status of each response (a
// redirection or "100 Continue" comes before the final one) and whether
// the final one's headers are complete.
size_t url_header(char* data, size_t size, size_t n, void* ctx) {
  tov_url* u = static_cast<tov_url*>(ctx);
  size_t len = size * n;
  if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(memchr(data, ' ', len));
    size_t from = sp ? (size_t)(sp - data) + 1 : len, to = len;
    while (to > from && (data[to - 1] == '\r' || data[to - 1] == '\n' || data[to - 1] == ' ')) to--;
    size_t keep = to - from < sizeof(u->reason) - 1 ? to - from : sizeof(u->reason) - 1;
    memcpy(u->reason, data + from, keep);
    u->reason[keep] = '\0';
    u->status = strtol(u->reason, nullptr, 10);
    u->location = false;
    u->headers_done = false;
  } else if (is_header(data, len, "location:")) {
    u->location = true;
  } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    bool interim = u->status < 200 || (u->status >= 300 && u->status < 400 && u->location);
    if (!interim) u->headers_done = true;
  }
  return len;
}

// Lets libcurl move what has come, and notes the end of the transfer.
void url_perform(tov_url* u) {
  int running = 0;
  curl_multi_perform(u->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(u->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    u->done = true;
    u->result = msg->data.result;
  }
}

// One round of the transfer: waits up to a tenth of a second for the
// server, then moves what has come.
void url_step(tov_url* u) {
  int ready = 0;
  curl_multi_wait(u->multi, nullptr, 0, tov_poll_ms, &ready);
  url_perform(u);
}

// Why the transfer failed, worded as R's url() words it.
SEXP url_failure(tov_url* u) {
  char why[CURL_ERROR_SIZE + 64];
  if (u->short_memory) {
    snprintf(why, sizeof(why), "out of memory receiving it");
  } else if (u->result == CURLE_OPERATION_TIMEDOUT) {
    snprintf(why, sizeof(why), "Timeout of %ld seconds was reached", u->timeout);
  } else {
    snprintf(why, sizeof(why), "%s", u->error[0] ? u->error : curl_easy_strerror(u->result));
  }
  return Rf_mkString(why);
}

// The standard phrase of an HTTP error status, as R's url() words it
// whatever the server says; nullptr for others.
const char* status_phrase(long status) {
  static const struct { long status; const char* phrase; } phrases[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& p : phrases)
    if (p.status == status) return p.phrase;
  return nullptr;
}

SEXP url_handle(void) {
  SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install("tovrel_url"), R_NilValue));
  R_RegisterCFinalizerEx(handle, url_finalize, TRUE);
  tov_url* u = static_cast<tov_url*>(calloc(1, sizeof(tov_url)));
  if (!u) tov_stop(TOV_MEMORY_ERROR, "out of memory opening a URL");
  R_SetExternalPtrAddr(handle, u);
  Rf_unprotect(1);
  return handle;
}

void url_setup(tov_url* u, const char* url, const char* agent) {
  CURL* e = u->easy;
  curl_easy_setopt(e, CURLOPT_URL, url);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // As R's url(): a redirection loop ends after 20 (libcurl before 8.3
  // follows without end, until the headers outgrow its buffer).
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, u->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, url_take);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, u);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, url_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, u);
  if (agent[0]) curl_easy_setopt(e, CURLOPT_USERAGENT, agent);
  // As R's url(): the timeout bounds connecting and any stretch of time
  // in which nothing comes.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, u->timeout);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, u->timeout);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
}

// Opens `url`, waiting (heeding interrupts) until the final response's
// headers or its first bytes have come: the handle, or the reason it
// cannot be read, as R's url() words it ("HTTP status was '404 Not
// Found'").
SEXP url_open(SEXP url, SEXP timeout, SEXP agent) {
  if (TYPEOF(url) != STRSXP || XLENGTH(url) != 1 || STRING_ELT(url, 0) == NA_STRING)
    tov_stop(TOV_ARG_ERROR, "`url` must be a string");
  const char* link = Rf_translateCharUTF8(STRING_ELT(url, 0));
  const char* ua = TYPEOF(agent) == STRSXP && XLENGTH(agent) == 1 && STRING_ELT(agent, 0) != NA_STRING
    ? Rf_translateCharUTF8(STRING_ELT(agent, 0)) : "";
  double secs = Rf_asReal(timeout);
  static bool ready = false;
  if (!ready) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Rf_mkString("libcurl cannot start");
    ready = true;
  }
  SEXP handle = Rf_protect(url_handle());
  tov_url* u = url_of(handle);
  // R's default where the option is unusable; under a second, a second
  // (0 would mean none to libcurl).
  u->timeout = !(secs > 0) ? 60 : secs < 1 ? 1 : secs > 1e8 ? 100000000L : (long)secs;
  u->multi = curl_multi_init();
  u->easy = curl_easy_init();
  if (!u->multi || !u->easy) tov_stop(TOV_MEMORY_ERROR, "out of memory opening a URL");
  url_setup(u, link, ua);
  if (curl_multi_add_handle(u->multi, u->easy) != CURLM_OK)
    tov_stop(TOV_MEMORY_ERROR, "out of memory opening a URL");
  u->added = true;
  while (!u->done && !u->headers_done && !u->len) {
    url_step(u);
    R_CheckUserInterrupt();
  }
  SEXP out = handle;
  if (u->status >= 400) {
    char why[160];
    const char* phrase = status_phrase(u->status);
    if (phrase) snprintf(why, sizeof(why), "HTTP status was '%ld %s'", u->status, phrase);
    else snprintf(why, sizeof(why), "HTTP status was '%s'", u->reason);
    out = Rf_mkString(why);
  } else if (u->done && u->result != CURLE_OK && !u->len) {
    out = url_failure(u);
  }
  if (out != handle) url_finalize(handle);
  Rf_unprotect(1);
  return out;
}

// The next bytes, at most `n`: once some have come, what is there; raw(0)
// at the end, or the reason the transfer failed.
SEXP url_read(SEXP handle, SEXP n) {
  tov_url* u = url_of(handle);
  double want = Rf_asReal(n);
  if (!(want >= 1 && want <= (double)(1 << 30))) tov_stop(TOV_ARG_ERROR, "a read of 1 byte to 1 GB is needed");
  while (!u->len && !u->done) {
    url_step(u);
    R_CheckUserInterrupt();
  }
  // Once bytes flow, what else has come is taken without waiting, so that
  // a fast server fills larger blocks.
  while (u->len < (size_t)want && !u->done) {
    size_t before = u->len;
    url_perform(u);
    if (u->len == before) break;
  }
  if (!u->len) return u->result == CURLE_OK ? Rf_allocVector(RAWSXP, 0) : url_failure(u);
  size_t give = u->len < (size_t)want ? u->len : (size_t)want;
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)give);
  memcpy(RAW(out), u->buf + u->at, give);
  u->at += give;
  u->len -= give;
  return out;
}

SEXP url_close(SEXP handle) {
  (void)url_of(handle);
  url_finalize(handle);
  return R_NilValue;
}

}  // namespace

SEXP tovrel_url_open(SEXP url, SEXP timeout, SEXP agent) { return tov_guarded<url_open>(url, timeout, agent); }
SEXP tovrel_url_read(SEXP handle, SEXP n) { return tov_guarded<url_read>(handle, n); }
SEXP tovrel_url_close(SEXP handle) { return tov_guarded<url_close>(handle); }
