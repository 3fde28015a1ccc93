// The bump allocator behind NDJSON chunks.
#include "arena.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Hands out memory by moving top through a malloc'ed block and chains a new block in front when
// the newest is full; single allocations are never freed. The state is in the caller's tov_arena,
// whose blocks, top, end and last have to change together. Sizes stay multiples of 16, which lets
// a reallocation grow in place without passing end. Two helpers ask Linux for huge pages for large
// buffers.
struct tov_arena_block {
  tov_arena_block* prev;
  size_t size;  // usable bytes after the header
};

void tov_huge_pages(void* mem, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t huge = (uintptr_t)1 << 21;
  if (size < 2 * huge) return;
  // Rounded inwards to whole 2 MB pages, so memory beside the buffer is not advised: 5 MB starting
  // at 1 MB gives 2 MB to 6 MB.
  uintptr_t from = ((uintptr_t)mem + huge - 1) & ~(huge - 1);
  uintptr_t to = ((uintptr_t)mem + size) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)mem;
  (void)size;
#endif
}

void* tov_big_realloc(void* old, size_t old_bytes, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t huge = (size_t)1 << 21;
  void* mem = nullptr;
  // Taken when the buffer first reaches 2 MB; old is freed only after the copy, and a failure here
  // falls through to realloc with old intact.
  if (bytes >= huge && old_bytes < huge && posix_memalign(&mem, huge, bytes) == 0) {
    madvise(mem, bytes, MADV_HUGEPAGE);
    if (old_bytes) memcpy(mem, old, old_bytes);
    free(old);
    return mem;
  }
  // Short of memory for the aligned copy, or not yet large: realloc's.
#else
  (void)old_bytes;
  void* mem;
#endif
  mem = realloc(old, bytes);
  if (mem) tov_huge_pages(mem, bytes);
  return mem;
}

namespace {

constexpr size_t TOV_ALIGN = 16;
constexpr size_t TOV_FIRST_BLOCK = (size_t)1 << 16;
constexpr size_t TOV_MAX_GROWTH = (size_t)1 << 28;
constexpr size_t TOV_HEADER =
    (sizeof(tov_arena_block) + TOV_ALIGN - 1) & ~(TOV_ALIGN - 1);

inline size_t tov_align(size_t n) { return (n + TOV_ALIGN - 1) & ~(TOV_ALIGN - 1); }

char* tov_block_data(tov_arena_block* b) {
  return reinterpret_cast<char*>(b) + TOV_HEADER;
}

bool tov_arena_grow(tov_arena* a, size_t need) {
  // Blocks double with the arena (up to a step), so allocation is amortised
  // and few blocks are ever made.
  size_t size = a->total < TOV_FIRST_BLOCK ? TOV_FIRST_BLOCK : a->total;
  // Sizes run 64 KB, 64 KB, 128 KB, 256 KB and so on up to 256 MB; a larger need overrides this
  // cap.
  if (size > TOV_MAX_GROWTH) size = TOV_MAX_GROWTH;
  if (size < need) size = need;
  if (size > SIZE_MAX - TOV_HEADER) return false;
  tov_arena_block* b =
      static_cast<tov_arena_block*>(malloc(TOV_HEADER + size));
  if (!b) return false;
  tov_huge_pages(b, TOV_HEADER + size);
  b->prev = a->blocks;
  b->size = size;
  a->blocks = b;
  a->top = tov_block_data(b);
  a->end = a->top + size;
  a->total += size;
  a->last = nullptr;
  return true;
}

void* tov_alc_malloc(void* ctx, size_t size) {
  return tov_arena_alloc(static_cast<tov_arena*>(ctx), size);
}

void* tov_alc_realloc(void* ctx, void* ptr, size_t old_size, size_t size) {
  tov_arena* a = static_cast<tov_arena*>(ctx);
  char* p = static_cast<char*>(ptr);
  // Only the newest allocation can stretch or shrink in place, as nothing lies after it; another
  // one is copied, and its old bytes stay taken.
  if (p && p == a->last && size <= (size_t)(a->end - p)) {
    a->top = p + tov_align(size);
    return p;
  }
  void* fresh = tov_arena_alloc(a, size);
  if (fresh && p) memcpy(fresh, p, old_size < size ? old_size : size);
  return fresh;
}

void tov_alc_free(void*, void*) {}

}  // namespace

void* tov_arena_alloc(tov_arena* a, size_t size) {
  if (size > SIZE_MAX - TOV_ALIGN) return nullptr;
  size_t need = tov_align(size == 0 ? 1 : size);
  if (!a->top || need > (size_t)(a->end - a->top)) {
    if (!tov_arena_grow(a, need)) return nullptr;
  }
  char* p = a->top;
  a->top += need;
  a->last = p;
  return p;
}

void tov_arena_trim(tov_arena* a, void* ptr, size_t size) {
  char* p = static_cast<char*>(ptr);
  if (p == a->last && tov_align(size) <= (size_t)(a->top - p))
    a->top = p + tov_align(size);
}

void tov_arena_back(tov_arena* a, tov_arena_mark mark) {
  if (!a->blocks) return;
  a->top = a->blocks == mark.block ? mark.top : tov_block_data(a->blocks);
  // The newest allocation may just have been given back, so it must no longer grow in place.
  a->last = nullptr;
}

void tov_arena_reset(tov_arena* a) {
  if (!a->blocks) return;
  if (a->blocks->prev) {
    // Saved first, since tov_arena_free zeroes it. If the new block cannot be had, the arena stays
    // empty and the next allocation starts it again.
    size_t total = a->total;
    tov_arena_free(a);
    if (!tov_arena_grow(a, total)) return;
  }
  a->top = tov_block_data(a->blocks);
  a->last = nullptr;
}

void tov_arena_free(tov_arena* a) {
  tov_arena_block* b = a->blocks;
  while (b) {
    tov_arena_block* prev = b->prev;
    free(b);
    b = prev;
  }
  *a = tov_arena();
}

yyjson_alc tov_arena_alc(tov_arena* a) {
  yyjson_alc alc;
  alc.malloc = tov_alc_malloc;
  alc.realloc = tov_alc_realloc;
  alc.free = tov_alc_free;
  alc.ctx = a;
  return alc;
}
