# Reads a valgrind log written by tools/memcheck.sh, prints its summary
# lines and every finding, and exits non-zero when there is one (see there).
log <- readLines(commandArgs(TRUE)[[1L]], warn = FALSE)
body <- sub("^==[0-9]+== ?", "", log)

# Records are separated by blank lines; each starts with its headline.
starts <- which(body != "" & c(TRUE, head(body, -1L) == ""))
ends <- c(starts[-1L] - 1L, length(body))
records <- Map(function(a, b) body[a:b], starts, ends)

ours <- "tovrel\\.so|libyyjson|\\btov_[a-z_0-9]+|\\btovrel_[a-z_0-9]+|yyjson_[a-z_0-9]+|\\([a-z_]+\\.(cpp|h):[0-9]+\\)"
allocators <- "\\b(malloc|calloc|realloc|memalign|posix_memalign|aligned_alloc|operator new(\\[\\])?)\\b"
frames <- function(rec) grep("^\\s+(at|by) 0x", rec, value = TRUE)

# The frame that asked for the memory: the first one below the allocator.
caller <- function(rec) {
  f <- frames(rec)
  f <- f[!grepl(allocators, f) | grepl(ours, f)]
  if (length(f)) f[[1L]] else ""
}

is_error <- function(rec) {
  grepl("^(Invalid (read|write|free)|Mismatched free|Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .* uninitialised|Source and destination overlap|Argument .* of function .* has a fishy)", rec[[1L]])
}
is_leak <- function(rec) grepl("are (definitely|indirectly|possibly) lost|are still reachable", rec[[1L]])

findings <- list()
for (rec in records) {
  if (is_error(rec)) {
    findings[[length(findings) + 1L]] <- rec
  } else if (is_leak(rec)) {
    definite <- grepl("definitely lost", rec[[1L]]) && any(grepl(ours, frames(rec)))
    native <- grepl(ours, caller(rec))
    if (definite || native) findings[[length(findings) + 1L]] <- rec
  }
}

summary_lines <- grep("(ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:|in use at exit|total heap usage)", body, value = TRUE)
cat("valgrind summary:\n", paste0("  ", trimws(summary_lines), "\n"), sep = "")
if (length(findings)) {
  cat(sprintf("\nmemcheck: %d finding(s) in tovrel or yyjson:\n\n", length(findings)))
  for (f in findings) cat(head(f, 30L), "", sep = "\n")
  quit(status = 1L)
}
cat("memcheck: no invalid accesses, and no native memory of tovrel or yyjson left or lost\n")
