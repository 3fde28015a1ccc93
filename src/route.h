// The router: the one place that chooses the way records are read, the
// thresholds it chooses by, and what a read says of the way it took.
//
// A source (NDJSON lines, the elements of a vector, an array of records in
// a document, files) asks the router which way to take; the router answers
// from the options and the thresholds below, and the source notes in its
// route what it did: the way, the threads and parts, and each fallback with
// its reason. With the option `verbose` (options(tovrel.verbose = TRUE))
// a read gives its route as one message (on stderr) when it ends, from R's
// thread:
//
//   tovrel: an array of records (text of 6.2 MB): the typed way, 4 threads, 8 parts
//   tovrel: NDJSON lines (text of 120 bytes): the general way (the fast way is off: relaxed JSON)
//
// The ways, from the fastest:
//   fast     the record scanner (ndjson_fast.h) into columns it infers
//   typed    the record scanner into the columns col_types fixes
//   query    the record scanner, for a query of the records' own keys
//   cells    the records' values read by yyjson, made into columns as the
//            scanner makes them (ndjson_cells.cpp)
//   general  a yyjson document per record (or per input), made into R
//            values by the general rules (read_df.cpp): the tests' reference
// The option `general` (options(tovrel.general_path = TRUE), for the tests)
// makes the router answer "general" for every source.
#ifndef TOVREL_ROUTE_H
#define TOVREL_ROUTE_H

#include "opts.h"

// ---- thresholds: every tuning constant that chooses a way ---------------------

// An array of records smaller than this is read the general way: it reads
// as fast without the scanner's tables to set up.
constexpr size_t TOV_RECORDS_MIN_BYTES = 16384;
// A part of an array of records scanned on a thread has at least this many
// bytes, so that a small array does not pay for waking threads.
constexpr size_t TOV_RECORDS_PART_BYTES = (size_t)1 << 17;
// An array of records is copied into the scanner on threads from this size
// on: a smaller one is copied faster than they wake.
constexpr size_t TOV_RECORDS_COPY_BYTES = (size_t)1 << 22;
// A part of a block of NDJSON lines scanned on a thread has at least this
// many bytes, so that a small block (or input) does not pay for threads.
constexpr size_t TOV_PART_MIN_BYTES = (size_t)1 << 17;
// After this many chunks sent back to the general way, an NDJSON reader
// stops trying the fast way.
constexpr int TOV_FAST_MISSES = 4;
// Elements gathered into one block for the threads hold at most this many
// elements and bytes: a block cut short costs no more than that.
constexpr R_xlen_t TOV_BLOCK_ELEMENTS = (R_xlen_t)1 << 18;
constexpr size_t TOV_BLOCK_BYTES = (size_t)16 << 20;
// Documents from this size are parsed in slices of TOV_SLICE bytes, with a
// poll for interrupts between slices (parse_sliced.h).
constexpr size_t TOV_SLICED_MIN = (size_t)16 << 20;
constexpr size_t TOV_SLICE = (size_t)4 << 20;
// Documents that may need at most this much memory are parsed into the
// parse arena, kept across calls (parse_arena.h).
constexpr size_t TOV_PARSE_ARENA_MAX = (size_t)1 << 20;
// json_read_file(path) reads files up to this size natively; larger ones go
// the R file layer's way, which also classes R's own allocation failures.
constexpr size_t TOV_ONE_FILE_MAX = (size_t)1 << 20;
// Whether threads pay for many files is found by trying them (threads pay
// only where parsing a file takes longer than handing it to a thread, which
// depends on the files and the machine): the files read on R's thread
// alone first, those read with the threads next, and how much faster (in
// bytes a second) these must be read for the threads to be kept. Fewer
// than TOV_POOL_PROBE + 4 * TOV_POOL_TRIAL files, too few for a trial, take
// threads once the first ones are TOV_POOL_MIN_FILE bytes in the mean (a
// smaller file is read in less time than handing it to a thread takes).
constexpr R_xlen_t TOV_POOL_PROBE = 16;
constexpr R_xlen_t TOV_POOL_TRIAL = 32;
constexpr double TOV_POOL_GAIN = 1.1;
constexpr size_t TOV_POOL_MIN_FILE = 8192;
// Files parsed on threads ahead of R's thread, at most, and their bytes.
constexpr R_xlen_t TOV_POOL_AHEAD = 64;
constexpr size_t TOV_POOL_AHEAD_BYTES = (size_t)64 << 20;

// ---- the route of a read ------------------------------------------------------

// The ways (see above), by name.
#define TOV_WAY_FAST "fast"
#define TOV_WAY_TYPED "typed"
#define TOV_WAY_QUERY "query"
#define TOV_WAY_CELLS "cells"
#define TOV_WAY_GENERAL "general"

// What a read did, for the line that `verbose` prints.
struct tov_route {
  const char* source;  // what the records came from, e.g. "NDJSON lines"
  double bytes;        // of the input, or -1 when not known
  double inputs;       // files or elements read, or -1
  const char* way;     // the way of the last frame made, or nullptr
  int threads;         // pool threads the read used (1: R's thread alone)
  double parts;        // parts scanned on threads
  char why[240];       // fallbacks and reasons, "; " between them
};

// Starts the route of a read of `source` under `opts`.
void tov_route_begin(tov_route* r, const char* source, double bytes, const tov_opts* opts);
// Notes the way a frame (or value) was made.
void tov_route_way(tov_route* r, const char* way);
// Notes a fallback from the way `from` with its reason, once per reason.
void tov_route_fallback(tov_route* r, const char* from, const char* why);
// Notes `parts` scanned on `threads` pool threads.
void tov_route_parts(tov_route* r, double parts, int threads);
// Gives the route as one message when `opts` asks for it.
void tov_route_say(const tov_route* r, const tov_opts* opts);

// The sources of the document reader, by name.
extern const char* const TOV_SOURCE_DOC;    // a document (of a string or raw vector)
extern const char* const TOV_SOURCE_ARRAY;  // an array of records at a document's top
extern const char* const TOV_SOURCE_FILE;   // a file, read whole
extern const char* const TOV_SOURCE_FILES;  // files, read whole
extern const char* const TOV_SOURCE_EACH;   // the elements of a vector, a value each

// The route of the documents being read (read.cpp, read_each.cpp,
// read_file.cpp), which the array scanner notes in; main thread only.
extern tov_route tov_route_doc;

// ---- the decisions --------------------------------------------------------------

// Why records cannot take the record scanner under `opts` (the fast, typed
// and query ways), or nullptr when they may. `lines`: NDJSON lines or
// elements, which also need `data_frame` and a query of top-level keys
// (`top_keys`); else an array of records in a document of `len` bytes.
const char* tov_route_scanner_off(const tov_opts* opts, bool lines, bool top_keys, size_t len);

// The byte after the opening bracket of an array whose first element is an
// object (an array of records, maybe), or nullptr. A byte order mark may
// lead, as yyjson reads documents. Plain C++: file threads ask it too.
const char* tov_records_open(const char* bytes, size_t len);

// Whether files that hold arrays of records (of TOV_RECORDS_MIN_BYTES or
// more) take the scanner under `opts`: the file threads then leave them to
// R's thread, which scans them (on the pool) instead of parsing them ahead.
// Plain C++.
bool tov_route_file_scanner(const tov_opts* opts);

// Why the elements of a vector read as a list of values cannot take the
// element scanner (each_fast.h), or nullptr when they may; `strings`: the
// vector is a character vector.
const char* tov_route_values_off(const tov_opts* opts, bool strings);

#endif
