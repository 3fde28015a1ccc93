// The fast way's scan of a block of NDJSON lines, split on native threads:
// the lines are cut into as many parts as threads, each part scanned into
// a state of its own (the first into the reader's), and the parts then
// appended in order, which gives the columns, their order and their types
// that one scan of the whole block gives.
#ifndef TOVREL_NDJSON_THREADS_H
#define TOVREL_NDJSON_THREADS_H

#include "ndjson_fast.h"
#include "threads.h"

// What a reader keeps for its threads, made at the first block that needs
// them: the pool and the states of the parts after the first.
struct tov_fast_crew {
  tov_pool* pool;
  tov_fast* parts;
  int nparts;
};

// Stops the threads and frees the parts' memory.
void tov_crew_free(tov_fast_crew* crew);

// Readies the pool (of `threads` threads) and `k` part states after the
// first, each reading f's text and leaving out the keys f leaves out.
// False when memory is short.
bool tov_crew_ready(tov_fast_crew* crew, const tov_fast* f, int k, int threads);

// Scans the whole lines from f->text[at] to the line feed at f->text[stop],
// at most `max_lines` of them, as tov_fast_scan does, on up to `threads`
// threads; polls for interrupts while it waits. `src`: nullptr when the
// lines are in the text, else their bytes (stop + 1 - at of them), which
// the threads copy there first (a large block is a large copy). False
// (nothing done, nothing copied) when the lines are too few to share, or
// memory too short: the caller scans them itself. Else *span tells what was
// taken; `stuck` also when a part could not be appended, its lines not
// taken.
bool tov_fast_scan_threads(tov_fast_crew* crew, tov_fast* f, const char* src, size_t at,
                           size_t stop, uint64_t max_lines, int threads,
                           tov_fast_span* span);

#endif
