// The fast way's scan of a block of NDJSON lines, split on native threads:
// the lines are cut into as many parts as threads, each part scanned into
// a state of its own. The parts keep their rows for the whole chunk
// (tov_parts_scan), and the chunk's data frame is made from them at its
// end, its number columns filled on the threads (tov_parts_df); or they are
// appended then, in order, to the reader's state (tov_parts_merge), which
// gives the columns, their order and their types that one scan gives.
#ifndef TOVREL_NDJSON_THREADS_H
#define TOVREL_NDJSON_THREADS_H

#include "ndjson_fast.h"
#include "threads.h"

// A range of rows of a chunk that one state holds: `rows` rows from its
// row `first`; its columns then were its first `ncol`, and `rounded` of its
// integers are rounded. State 0 is the reader's, k the crew's part k - 1.
struct tov_fast_seg {
  int state;
  size_t first, rows, ncol;
  int64_t rounded;
};

// What a reader keeps for its threads, made at the first block that needs
// them: the pool and the states of the parts after the first.
//
// While `live`, the chunk's rows are not in the reader's state alone: its
// blocks' parts are scanned into states that keep them for the whole
// chunk (their string numbers stay the same from block to block), and
// `segs` gives the chunk's rows in order, the reader's state's first.
struct tov_fast_crew {
  tov_pool* pool;
  tov_fast* parts;
  int nparts;
  bool live;
  tov_fast_seg* segs;
  size_t nsegs, segs_cap;
};

// Stops the threads and frees the parts' memory.
void tov_crew_free(tov_fast_crew* crew);

// Readies the pool, of `threads` threads at least; false when memory is
// short.
bool tov_crew_pool(tov_fast_crew* crew, int threads);

// Readies the pool (of `threads` threads) and `k` part states after the
// first, each reading f's text and leaving out the keys f leaves out.
// False when memory is short.
bool tov_crew_ready(tov_fast_crew* crew, const tov_fast* f, int k, int threads);

// Scans the whole lines from f->text[at] to the line feed at f->text[stop],
// at most `max_lines` of them, as tov_fast_scan does, on up to `threads`
// threads, polling for interrupts while it waits. `src`: nullptr when the
// lines are in the text, else their bytes (stop + 1 - at of them), which
// the threads copy there first. The parts go into the states that the
// chunk keeps (the crew goes live), which take `threads` lines; the rows of
// the reader's state stay before them. False (nothing done, nothing
// copied) when the crew is not live and the lines are too few to share,
// or when memory is short. A stuck part's lines from the stuck line on,
// and those of the parts after it, are not taken (nor in any segment).
bool tov_parts_scan(tov_fast_crew* crew, tov_fast* f, const char* src, size_t at, size_t stop,
                    uint64_t max_lines, int threads, tov_fast_span* span);

// While live: the state of the chunk's last rows, reading f's text as it
// is now, and *rounded its integers rounded (to give tov_parts_took).
// Nullptr when memory is short for one more segment.
tov_fast* tov_parts_tail(tov_fast_crew* crew, tov_fast* f, int64_t* rounded);
// A row that the tail state took.
void tov_parts_took(tov_fast_crew* crew, tov_fast* f, int64_t rounded);

// Makes the crew live with the whole rows of f, then those of its first
// k - 1 parts, in that order: the parts of an array of records, each
// scanned from where the one before it ended (records_threads.h). False
// when memory is short.
bool tov_parts_whole(tov_fast_crew* crew, tov_fast* f, size_t k);

// Appends the parts' rows to the reader's state in order and ends the
// live crew: f then holds what one scan would have made. False when memory
// is short (f then holds part of them: the chunk must go the general way).
bool tov_parts_merge(tov_fast_crew* crew, tov_fast* f);

// Ends the live crew, its rows let go.
inline void tov_parts_end(tov_fast_crew* crew) {
  crew->live = false;
  crew->nsegs = 0;
}

// The chunk's data frame made from the live crew's states when every
// column's type is inferred the fast way (no prototype), else nullptr
// (nothing done). The numbers are written into the columns by the threads,
// the strings here. `pool`: the memo's strings (tov_fast_df). A query of
// top-level keys gives `keys` and the columns' `names` (as for
// tov_fast_query_df); R_NilValue for both reads every key.
SEXP tov_parts_df(tov_fast_crew* crew, tov_fast* f, tov_rctx* c, SEXP pool, SEXP keys,
                  SEXP names);

#endif
