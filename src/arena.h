// A bump allocator for yyjson documents that are freed all at once: the
// lines of an NDJSON chunk are parsed into it one after another and live
// until the chunk is converted, then the arena is reset and reused. It
// belongs to an owner, so its memory is freed on every way out.
#ifndef TOVREL_ARENA_H
#define TOVREL_ARENA_H

#include "tovrel.h"

struct tov_arena_block;

struct tov_arena {
  tov_arena_block* blocks = nullptr;  // the newest first
  char* top = nullptr;                // next free byte of the newest block
  char* end = nullptr;
  char* last = nullptr;  // the newest allocation, which may grow in place
  size_t total = 0;      // bytes of all blocks
};

// nullptr when memory is exhausted (yyjson reports that as its error).
void* tov_arena_alloc(tov_arena* a, size_t size);
// Gives back the tail of the newest allocation, keeping its first `size`
// bytes; other allocations are left as they are.
void tov_arena_trim(tov_arena* a, void* ptr, size_t size);
// A place in the arena, and giving back every allocation made after it
// (those of a parse that failed, say): the newest block is taken back to
// the place, or to its start when it is newer.
struct tov_arena_mark {
  tov_arena_block* block;
  char* top;
};
inline tov_arena_mark tov_arena_place(const tov_arena* a) { return {a->blocks, a->top}; }
void tov_arena_back(tov_arena* a, tov_arena_mark mark);
// Forgets every allocation and keeps the memory as one block, so the next
// chunk of the same size allocates nothing.
void tov_arena_reset(tov_arena* a);
void tov_arena_free(tov_arena* a);

// Asks for huge pages for the whole 2 MB pages within mem[0, size), where
// the system gives them on request: large buffers are faulted in 512 times
// less often. (A chunk's documents take about four times its text, and
// faulting that in 4 KB pages costs a fifth of a large read.)
void tov_huge_pages(void* mem, size_t size);

// realloc() for buffers that may grow large, keeping their first
// `old_bytes`: one that first reaches 2 MB is moved to a 2 MB boundary, so
// that all its whole 2 MB pages can be huge ones (a buffer that malloc
// places at will loses one; for a part's 4 MB column, half of it). Later
// growth, and a buffer too large to have an aligned copy made, are
// realloc's, which moves the pages rather than copying the bytes. Frees
// nothing and returns nullptr when memory is short.
void* tov_big_realloc(void* old, size_t old_bytes, size_t bytes);

// A yyjson allocator drawing on `a`; yyjson's frees are no-ops.
yyjson_alc tov_arena_alc(tov_arena* a);

// The bytes of a parsed document's value block that the parse used, from
// the document header to its last value.
inline size_t tov_doc_used(yyjson_doc* doc) {
  return (size_t)(reinterpret_cast<char*>(doc->root + doc->val_read) -
                  reinterpret_cast<char*>(doc));
}

#endif
