// Arrays of flat records scanned on native threads (records_threads.cpp).
//
// The document's byte range is cut into parts, each started at a guess of
// where a record begins (a byte offset alone cannot tell: `},{` may sit in
// a string), and every part is scanned on its own state. A part is kept
// only when the scan of the part before it ended exactly where it began:
// the first part begins at the array's first element, so every part kept
// begins at a true record. What lies past the last part kept is scanned on
// the calling thread, in the state of the last part kept. The data frame
// is then made from the parts kept, in order (tov_parts_df), or they are
// appended in order to the first (tov_parts_merge): either gives what one
// scan of the whole array gives.
#ifndef TOVREL_RECORDS_THREADS_H
#define TOVREL_RECORDS_THREADS_H

#include "ndjson_threads.h"

// What the owner of an array's scan holds (TOV_OWN_FAST): the scanner's
// state, and the threads with their parts' states.
struct tov_records_state {
  tov_fast fast;
  tov_fast_crew crew;
};

// What tov_records_threads did.
enum tov_records_split {
  TOV_SPLIT_NONE,  // nothing: the array is too small to share
  TOV_SPLIT_MORE,  // records taken up to *at, a record's first byte
  TOV_SPLIT_END,   // every record taken: *at is past the closing bracket
  TOV_SPLIT_FAIL   // the array goes the general way
};

// Keeps the `len` bytes of a document as f's text, one line for the scanner
// (tov_fast_one_line), copied on up to `threads` threads: a large document
// is then first touched, and its pages faulted in, on all of them (a small
// one is copied here). False when memory is short.
bool tov_records_keep(tov_fast_crew* crew, tov_fast* f, const char* bytes, size_t len,
                      int threads);

// Scans the records of the array in f's text (one line, tov_fast_one_line)
// from text[*at], the byte after the opening bracket, to text[stop], on up
// to `threads` threads; polls for interrupts while it waits. The records
// taken are in f and the crew's first *kept - 1 parts (*kept states in
// all, in that order), and the scan goes on in the last of them, *tail.
tov_records_split tov_records_threads(tov_fast_crew* crew, tov_fast* f, size_t* at,
                                      size_t stop, int threads, tov_fast** tail, size_t* kept);

// A scan of records sizes its columns for the bytes still to scan once it
// has read this many of them: growing the columns by doubling would copy
// them and fault in fresh pages at every step.
constexpr uint64_t TOV_RECORDS_SAMPLE = 512;

// What the threads did in this session, for the tests (tovrel_threads_used):
// parts of arrays scanned on threads and kept, parts refused (their
// guessed start was no record's), and blocks of json_read_each()'s
// elements scanned on threads. Changed on R's thread only.
enum { TOV_USED_PARTS = 0, TOV_USED_REFUSED = 1, TOV_USED_BLOCKS = 2 };
extern double tov_threads_used[3];

#endif
