// The parse arena: one buffer, kept across calls, that yyjson parses
// documents into instead of asking malloc for fresh pages every time.
#ifndef TOVREL_PARSE_ARENA_H
#define TOVREL_PARSE_ARENA_H

#include "tovrel.h"

// The most memory the arena holds. A document that may need more (an input
// above about 100 KB) is parsed with malloc: for those the parse outweighs
// fresh pages, and yyjson grows its blocks faster with realloc than inside
// one fixed pool (measured on twitter.json, citm_catalog.json and
// canada.json), so the arena only serves small documents, where the saving
// counts.
constexpr size_t TOV_PARSE_ARENA_MAX = (size_t)1 << 20;

// An owner for one parsed document (see tov_parse_into): its finalizer
// frees the document and gives the arena back if the document is in it.
SEXP tov_parse_owner(void);

// Parses the len bytes at `bytes` with `flags` into the arena when it is
// free, else with malloc, and puts the document under `owner` (protected by
// the caller). An R error while the owner holds the arena leaves it taken
// until R collects the owner; meanwhile other parses, nested ones too, use
// malloc, so the arena is never shared. Returns nullptr (with `err` set)
// when the input is not JSON.
yyjson_doc* tov_parse_into(SEXP owner, const char* bytes, size_t len,
                           yyjson_read_flag flags, yyjson_read_err* err);

// Frees the owner's document now and gives the arena back.
void tov_parse_release(SEXP owner);

// Whether the bytes parse, using the arena when it is free; nothing between
// the parse and the free can raise an R error.
bool tov_parse_valid(const char* bytes, size_t len, yyjson_read_flag flags);

#endif
