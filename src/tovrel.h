// Internal interface of tovrel's native code: shared types, module-wide
// state and the helpers that more than one source file uses.
//
// Everything here runs inside a .Call on R's main thread. R raises errors
// with a longjmp that skips native frames, so no object with a non-trivial
// destructor may be alive in a frame that an R error can cross: native
// memory is held by owners (external pointers with finalizers) and scratch
// comes from R_alloc.
#ifndef TOVREL_H
#define TOVREL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <yyjson.h>

#include "lex.h"   // whitespace, byte order mark, carriage return
#include "utf8.h"  // tov_utf8_seq_len, tov_utf8_valid

#if defined(__GNUC__) || defined(__clang__)
#define TOV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define TOV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TOV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define TOV_PRINTF(fmt, args)
#define TOV_LIKELY(x) (x)
#define TOV_UNLIKELY(x) (x)
#endif

// ---- limits ---------------------------------------------------------------

constexpr int TOV_MAX_DEPTH = 1000;              // reader and writer alike
constexpr double TOV_MAX_DF_CELLS = 5e7;         // reported default budget
constexpr double TOV_MAX_XLEN = 4503599627370496.0;  // 2^52
constexpr uint64_t TOV_MAX_STRLEN = 2147483647u;     // longest R string
constexpr uint32_t TOV_INTERRUPT_MASK = 0xFFFFu;     // poll every 65536 steps

// The bits of the smallest power of two at least n (hash table sizes).
inline int tov_log2(size_t n) {
  int bits = 0;
  while (((size_t)1 << bits) < n) bits++;
  return bits;
}

// ---- .Call routines -----------------------------------------------------

extern "C" {
SEXP tovrel_parse_str(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_parse_raw(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_validate_str(SEXP x);
SEXP tovrel_validate_raw(SEXP x);
SEXP tovrel_write(SEXP x, SEXP pretty, SEXP auto_unbox, SEXP raw);
SEXP tovrel_parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_write_lines(SEXP x, SEXP auto_unbox, SEXP raw);
SEXP tovrel_build_info(void);
SEXP tovrel_build_link(void);
// The option routines: the same work, with every option in one list.
SEXP tovrel_read(SEXP x, SEXP options);
SEXP tovrel_read_ndjson(SEXP x, SEXP options);
SEXP tovrel_write_json(SEXP x, SEXP options);
SEXP tovrel_write_ndjson(SEXP x, SEXP options);
// One JSON text per element of a list or row of a data frame.
SEXP tovrel_write_each(SEXP x, SEXP options);
SEXP tovrel_format(SEXP x, SEXP options);
SEXP tovrel_validate(SEXP x, SEXP options);
// NDJSON read block by block: a reader, fed blocks, closed.
SEXP tovrel_ndjson_open(SEXP options, SEXP chunk_lines);
SEXP tovrel_ndjson_feed(SEXP reader, SEXP block, SEXP from);
SEXP tovrel_ndjson_close(SEXP reader);
// The elements of a JSON array (or the values of NDJSON) found in blocks
// and handed on in chunks (array_stream.cpp): a reader, fed blocks, closed.
SEXP tovrel_array_open(SEXP args);
SEXP tovrel_array_feed(SEXP reader, SEXP block, SEXP from);
SEXP tovrel_array_close(SEXP reader);
SEXP tovrel_array_lines(SEXP reader);
// The column types of records gathered chunk by chunk (col_scan.cpp): a
// scan made, fed chunks, made into a prototype.
SEXP tovrel_types_new(void);
SEXP tovrel_types_add(SEXP handle, SEXP chunk, SEXP args);
SEXP tovrel_types_frame(SEXP handle, SEXP options);
// The line whose parse failed last, as raw bytes, or NULL.
SEXP tovrel_ndjson_failed_line(SEXP reader);
// The bytes of NDJSON lines that the fast way copied on R's thread in the
// session, for the tests.
SEXP tovrel_ndjson_copied(void);
// Where a parse error's position is: line, column and the bytes around it
// (error_place.cpp).
SEXP tovrel_error_place(SEXP x, SEXP line, SEXP byte);
// The readers' options checked and coded in one step, or NULL when the R
// checks must see them.
SEXP tovrel_read_options(SEXP args, SEXP choices);
// The values of the R options named by a list of symbols, or NULL when
// none of them is set.
SEXP tovrel_option_values(SEXP symbols);
SEXP tovrel_read_files(SEXP paths, SEXP options);
SEXP tovrel_file_failed_bytes(void);
SEXP tovrel_pipe_open(SEXP path);
SEXP tovrel_fifo_wait_reader(SEXP path);
SEXP tovrel_pipe_read(SEXP handle, SEXP n);
SEXP tovrel_pipe_close(SEXP handle);
// URLs read heeding interrupts (urls.cpp).
SEXP tovrel_url_open(SEXP url, SEXP timeout, SEXP agent);
SEXP tovrel_url_read(SEXP handle, SEXP n);
SEXP tovrel_url_close(SEXP handle);
// The elements of a vector read one by one: as a list, or (`data_frame`) as
// the rows of one data frame.
SEXP tovrel_read_each(SEXP x, SEXP options);
// What native threads did in the session (records_threads.cpp), for the
// tests.
SEXP tovrel_threads_used(void);
SEXP tovrel_cpus(void);
SEXP tovrel_processes(SEXP pids, SEXP to_kill);
SEXP tovrel_exit_child(void);
// String caches for the readers' `string_cache` option.
SEXP tovrel_string_cache(void);
// Files: compression (compress.cpp) and what R cannot ask of a file
// (files.cpp).
SEXP tovrel_codec_new(SEXP format, SEXP compress);
SEXP tovrel_inflate(SEXP owner, SEXP input, SEXP limit);
SEXP tovrel_deflate(SEXP owner, SEXP input, SEXP finish);
SEXP tovrel_file_info(SEXP path);
SEXP tovrel_file_owner(SEXP path, SEXP uid, SEXP gid);
SEXP tovrel_fill_raw(SEXP dest, SEXP offset, SEXP src);
// A plain file read in blocks (file_blocks.cpp): opened (NULL when the R
// file layer must take it), the next block read, closed.
SEXP tovrel_block_file_open(SEXP path, SEXP size);
SEXP tovrel_block_file_read(SEXP handle);
SEXP tovrel_block_file_close(SEXP handle);
// The data frames of a reader's value given another class (frames.cpp).
SEXP tovrel_frame_class(SEXP x, SEXP klass, SEXP alloc);
}

// ---- frame: conditions and owners (frame.cpp) ---------------------------

// The specific condition classes; each is followed by "tovrel_error",
// "error" and "condition".
#define TOV_PARSE_ERROR "tovrel_parse_error"
#define TOV_DEPTH_ERROR "tovrel_depth_error"
#define TOV_LIMIT_ERROR "tovrel_limit_error"
#define TOV_UNSUPPORTED "tovrel_unsupported_type"
#define TOV_WRITE_ERROR "tovrel_write_error"
// yyjson could not allocate the memory to read a document: a property of the
// machine, not of the input.
#define TOV_MEMORY_ERROR "tovrel_memory_error"
// Raised by the option routines for an option they cannot use; the R
// functions check their arguments first, with the same class.
#define TOV_ARG_ERROR "tovrel_arg_error"
// A file or connection that could not be read to its end.
#define TOV_READ_ERROR "tovrel_read_error"

// Raises a classed R condition with a printf-style message (at most 511
// bytes, never ending inside a UTF-8 character). While tov_err_line is not 0
// the message starts with "<tov_err_what> <tov_err_line>: ", once, and the
// condition has the field <tov_err_what> (for "file": `file_index`) = N.
// Errors are data: the places a message names are fields of the condition
// too, so that R never reads them back out of the text.
[[noreturn]] void tov_stop(const char* cls, const char* fmt, ...)
    TOV_PRINTF(2, 3);

// Gives the condition of the next tov_stop the numeric field `name` (a
// static string): call it just before tov_stop. At most 4 fields.
void tov_err_field(const char* name, double value);

// Refuses an `x` that a routine cannot read: the text routines need a
// character vector with an element, the byte routines a raw vector.
void tov_check_x(SEXP x, SEXPTYPE type);

// Error context: the word ("line" or "record") and the 1-based number of the
// NDJSON line or record being processed; 0 means no context.
extern const char* tov_err_what;
extern uint32_t tov_err_line;

// Runs a routine's body as body(data), and whatever way it ends (a value,
// an error, an interrupt) frees the native memory of the owners made during
// it and restores the error context of the call it is nested in. Every
// routine runs its body through it: `return tov_guarded<body>(x, options);`.
// Native code that catches R errors itself (R_tryCatchError) runs the body
// it catches through tov_guard as well: tov_stop frees the memory of the
// innermost frame before it signals, since that frame's work is over.
SEXP tov_guard(SEXP (*body)(void*), void* data);

// Makes tov_stop raise the errors of the running routine by calling the R
// function fn(condition, arg), which never returns, instead of stop(): what
// a calling handler around the .Call would do, for less than setting one
// up costs. Both stay protected by the caller.
void tov_on_error(SEXP fn, SEXP arg);

template <SEXP (*Body)(SEXP, SEXP)>
SEXP tov_guarded(SEXP a, SEXP b) {
  SEXP args[] = {a, b};
  return tov_guard([](void* d) {
    SEXP* v = static_cast<SEXP*>(d);
    return Body(v[0], v[1]);
  }, args);
}

template <SEXP (*Body)(SEXP, SEXP, SEXP)>
SEXP tov_guarded(SEXP a, SEXP b, SEXP c) {
  SEXP args[] = {a, b, c};
  return tov_guard([](void* d) {
    SEXP* v = static_cast<SEXP*>(d);
    return Body(v[0], v[1], v[2]);
  }, args);
}

template <SEXP (*Body)(SEXP, SEXP, SEXP, SEXP)>
SEXP tov_guarded(SEXP a, SEXP b, SEXP c, SEXP e) {
  SEXP args[] = {a, b, c, e};
  return tov_guard([](void* d) {
    SEXP* v = static_cast<SEXP*>(d);
    return Body(v[0], v[1], v[2], v[3]);
  }, args);
}

template <SEXP (*Body)(SEXP)>
SEXP tov_guarded(SEXP a) {
  return tov_guard([](void* d) { return Body(static_cast<SEXP>(d)); }, a);
}

// Owners: external pointers that free the native object they hold when
// released. Create and protect the owner before the object exists, hold the
// object at once, release explicitly on success. An owner made while a
// routine runs is released when the routine ends, however it ends: nothing
// it holds outlives the call, unless it is kept, and then it is freed when
// the collector finds it unreachable.
enum tov_owner_kind {
  TOV_OWN_DOC = 0,
  TOV_OWN_MUT_DOC = 1,
  TOV_OWN_BUF = 2,
  TOV_OWN_BLOCKS = 3,
  TOV_OWN_NDJSON = 4,  // an NDJSON reader (read_ndjson.cpp)
  TOV_OWN_PARSED = 5,  // a document, maybe in the parse arena (parse_arena.cpp)
  TOV_OWN_CODEC = 6,   // a compression stream (compress.cpp)
  TOV_OWN_ZONE = 7,    // the time zone to put back (write_time.cpp)
  TOV_OWN_INCR = 8,    // yyjson's incremental reader (parse_sliced.cpp)
  TOV_OWN_FILE_POOL = 9,  // threads reading files (file_threads.cpp)
  TOV_OWN_FAST = 10,      // the record scanner's state (records_array.cpp)
  TOV_OWN_FILE = 11       // a FILE being written (text.cpp)
};
// A chain of malloc'd blocks, newest first, each starting with this link
// (what an owner of kind TOV_OWN_BLOCKS holds).
struct tov_block {
  tov_block* prev;
};
SEXP tov_owner_doc(void);
SEXP tov_owner_mut_doc(void);
SEXP tov_owner_buf(void);
SEXP tov_owner_blocks(void);
// An owner for an NDJSON reader, whose protected field is a list of `hold`
// elements for the R objects the reader keeps.
SEXP tov_owner_ndjson(R_xlen_t hold);
void tov_ndjson_free(void* reader);
// An owner for the record scanner's state, which it frees with
// tov_fast_owned_free.
SEXP tov_owner_fast(void);
void tov_fast_owned_free(void* fast);
SEXP tov_owner_parsed(void);
SEXP tov_owner_codec(void);
SEXP tov_owner_incr(void);
SEXP tov_owner_zone(void);
SEXP tov_owner_file_pool(void);
SEXP tov_owner_file(void);
void tov_file_pool_free(void* pool);  // file_threads.cpp
void tov_zone_restore(void* saved);  // write_time.cpp
void tov_codec_free(void* codec);  // compress.cpp
// Whether bytes begin with the magic number of gzip, bzip2 or xz
// (compress.cpp).
bool tov_is_compressed(const char* bytes, size_t n);
// Takes an owner out of the running routine's care, for an object that
// outlives the call (one handed back to R).
void tov_owner_keep(SEXP owner);
void tov_owner_hold(SEXP owner, void* ptr);
void tov_extptr_release(SEXP x);

// ---- text: encodings and message-safe strings (text.cpp) ----------------

// Whether native text is UTF-8, as the locale says. Asked at most once per
// routine call: tov_guard forgets the answer as a call starts and ends,
// since the session may change its locale in between.
bool tov_native_is_utf8(void);
void tov_native_forget(void);
// The string as NUL-terminated UTF-8 (its own bytes or R_alloc memory), or
// nullptr when it is not valid in the encoding it declares. Native text in
// a UTF-8 locale is checked, not converted.
const char* tov_utf8(SEXP s);
// The string as well-formed UTF-8 for an error message, control characters
// escaped as JSON writes them; never null.
const char* tov_msg_str(SEXP s);
// The same for UTF-8 bytes (JSON text), showing at most `limit` of them.
const char* tov_msg_text(const char* s, size_t len, size_t limit);
// A cut position <= min(len, limit) that does not split a UTF-8 character.
size_t tov_utf8_cut(const char* s, size_t len, size_t limit);
// JSON text as an R result: a raw vector, or a string marked UTF-8. Text too
// long for one R string is refused: "<what> is N bytes, too long for a
// single R string; <hint>".
// R's own failure to allocate the result, an unclassed R error, becomes an
// error of class `oom_class`: "out of memory for <what> of N bytes".
SEXP tov_text_result(const char* text, size_t len, bool raw, const char* what,
                     const char* hint, const char* oom_class = TOV_WRITE_ERROR);

#endif
