// The elements of one JSON array, found in blocks of the input without
// parsing them: an incremental scanner that keeps the string, escape and
// nesting state across blocks and gathers the bytes of `chunk` elements at
// a time. It finds the array at a JSON Pointer (only the structure of the
// members around it is looked at, their values are never converted), or,
// in sequence mode, takes the top-level values of NDJSON as its elements.
// The chunks it hands on are parsed by the usual readers. R-free: plain C
// memory, no R call; the caller owns the state and frees it.
#ifndef TOVREL_ARRAY_SCAN_H
#define TOVREL_ARRAY_SCAN_H

#include <cstddef>
#include <cstdint>

constexpr int TOV_ASCAN_RING = 64;  // bytes kept before a position, for excerpts
constexpr size_t TOV_ASCAN_VALUE_MAX = (size_t)1 << 20;  // longer values beside the path go unchecked

enum tov_ascan_status {
  TOV_ASCAN_MORE = 0,   // the block is used up: feed the next one
  TOV_ASCAN_CHUNK = 1,  // a chunk is ready (tov_ascan_chunk)
  TOV_ASCAN_END = 2,    // the input ended; the last chunk, if any, was handed on
  TOV_ASCAN_FAULT = 3   // see `fault`
};

enum tov_ascan_fault {
  TOV_AFAULT_NONE = 0,
  TOV_AFAULT_SYNTAX = 1,     // invalid JSON in the elements: the chunk holds them up to the fault, for a parser to tell
  TOV_AFAULT_OUTSIDE = 2,    // invalid JSON around the array: `message` at `place`
  TOV_AFAULT_DEPTH = 3,      // nesting beyond the depth limit
  TOV_AFAULT_NOT_ARRAY = 4,  // the pointer selects a value that is not an array (`kind`)
  TOV_AFAULT_NOTHING = 5,    // the pointer selects nothing
  TOV_AFAULT_MEMORY = 6,     // no memory for the chunk
  TOV_AFAULT_VALUE = 7       // a value beside the pointer's path is not JSON: `value` holds it from `value_at` on
};

// Where a position is: its byte in the input, its line (from 1), the
// characters before it on that line, and up to TOV_ASCAN_RING bytes of that
// line before it.
struct tov_ascan_place {
  uint64_t byte;
  uint64_t line;
  uint64_t column;
  char before[TOV_ASCAN_RING];
  int before_len;
};

struct tov_ascan {
  // ---- set by tov_ascan_init
  char** tokens;          // the pointer's tokens, unescaped
  size_t* token_lens;
  int ntok;
  bool sequence;          // elements are the top-level values (NDJSON)
  bool automatic;         // sequence unless the document is an array
  bool comments;          // `//` and `/* */` are whitespace
  bool single_quotes;     // '...' is a string
  bool trailing_commas;   // `[1, 2,]`
  uint64_t chunk;         // elements per chunk
  uint64_t skip;          // elements passed over first
  uint64_t limit;         // the last element read (0: all)
  // ---- the position: the byte scanned next
  uint64_t pos;
  tov_ascan_place at;     // of `pos`, up to the last block's end or chunk's start
  // ---- lexical state
  char quote;             // the quote of the string being scanned, or 0
  bool escape;            // after a backslash in a string
  int comment;            // 0, '/' after a slash, 'l' in a line comment, 'b' in a block, '*' a star in a block
  bool in_scalar;         // inside a bare value (number, literal)
  int depth;
  unsigned char kinds[1001 + 2];  // '[' or '{' per level
  // ---- where the array is
  int phase;              // 0 on the way to it (or back from it), 1 inside it, 3 after the document
  int matched;            // levels whose keys (indices) the pointer named so far
  int nav;                // what comes next at level `matched`
  bool want;              // the value next at level `matched` is on the pointer's path
  uint64_t index;         // of that value, in an array
  char* key;              // the key being read, at level `matched`
  size_t key_len, key_cap;
  bool key_escaped;
  int target;             // the array's level (the depth inside it)
  bool found;             // the array was read: the rest is scanned
  bool element;           // the element being scanned has begun
  bool root_seen;         // sequence: a top-level value was met
  // ---- a value beside the path, kept (up to TOV_ASCAN_VALUE_MAX bytes)
  // to be validated once it ends
  bool validate;          // strict JSON: values beside the path are checked
  bool value_on;
  char* value;
  size_t value_len, value_cap;
  tov_ascan_place value_at;
  // ---- the chunk: "[" and the bytes of its elements (sequence: the bytes)
  char* buf;
  size_t len, cap;
  uint64_t count;         // elements in the chunk
  size_t* starts;         // sequence: where each of them starts in `buf`
  size_t starts_cap;
  uint64_t total;         // elements met so far, those passed over included
  uint64_t handed;        // elements handed on in chunks
  tov_ascan_place start;  // of the chunk's first byte
  bool chunk_open;        // a chunk has begun and is not handed on yet
  bool ended;             // the input ended
  bool done;              // nothing more is wanted (`limit`)
  // ---- a fault
  int fault;
  const char* message;
  tov_ascan_place fault_at;
  size_t fault_off;       // its offset in the block fed last
  int shift;              // syntax fault: bytes put before the chunk's own
  const char* kind;       // what the pointer selects, for TOV_AFAULT_NOT_ARRAY
};

// Sets up `s` (zeroed by the caller): the pointer's `ntok` tokens (copied),
// the mode and the counts. False when memory runs out.
bool tov_ascan_init(tov_ascan* s, const char* const* tokens, const size_t* lens, int ntok,
                    bool sequence, uint64_t chunk, uint64_t skip, uint64_t limit);
void tov_ascan_free(tov_ascan* s);

// Scans bytes[*from, len) (len 0 with bytes nullptr: the input ended) and
// moves *from past what it took. TOV_ASCAN_CHUNK: a chunk is ready; call
// again with the same block from *from once it has been taken.
int tov_ascan_feed(tov_ascan* s, const char* bytes, size_t len, size_t* from);

// The chunk ready, as bytes to parse: "[" elements "]" (sequence: the
// values as they stand). Valid until the next feed.
const char* tov_ascan_chunk(tov_ascan* s, size_t* len);

#endif
