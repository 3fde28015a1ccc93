// The parse arena: one buffer, kept across calls, that yyjson parses small
// documents into instead of asking malloc for fresh memory every time.
#ifndef TOVREL_PARSE_ARENA_H
#define TOVREL_PARSE_ARENA_H

#include "route.h"  // TOV_PARSE_ARENA_MAX

// The arena holds at most TOV_PARSE_ARENA_MAX bytes. A document that may
// need more (an input above about 100 KB) is parsed with malloc: for those
// the parse outweighs fresh pages, and yyjson grows its blocks faster with
// realloc than inside one fixed pool (measured on twitter.json,
// citm_catalog.json and canada.json), so the arena only serves small
// documents, where the saving counts.

// Parses the len bytes at `bytes` with `flags` into the arena when it is
// free, else with malloc, and puts the document under `owner` (from
// tov_owner_parsed(), protected by the caller). The arena is taken until the
// owner is released, which the routine's guard does on every way out, so a
// nested call (from an R handler run by an interrupt poll) finds it taken
// and uses malloc: it is never shared. nullptr (with `err` set) when the
// input is not JSON.
yyjson_doc* tov_parse_into(SEXP owner, const char* bytes, size_t len,
                           yyjson_read_flag flags, yyjson_read_err* err);

// Frees a document from tov_parse_into, giving the arena back if it is there
// (what the owner's release does).
void tov_parse_free(yyjson_doc* doc);

// Whether the bytes parse, using the arena when it is free; nothing between
// the parse and the free can raise an R error.
bool tov_parse_valid(const char* bytes, size_t len, yyjson_read_flag flags,
                     yyjson_read_err* err);

// Frees the arena's buffer unless a document holds it (when the library is
// unloaded).
void tov_parse_arena_release(void);

#endif
