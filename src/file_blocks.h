// Plain files read a block at a time into a buffer reused for every block
// (file_blocks.cpp), for the NDJSON block reader.
#ifndef TOVREL_FILE_BLOCKS_H
#define TOVREL_FILE_BLOCKS_H

#include "tovrel.h"

// The bytes of the last block read into `block` when it is a block file
// (false for anything else), and *left: the bytes after them by the size
// the file had when opened (a hint: the file may since have changed).
bool tov_block_bytes(SEXP block, const char** bytes, size_t* len, size_t* left);

#endif
