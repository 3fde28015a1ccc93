# Compares the fast ways of reading records with the general way on random
# inputs for FUZZ_SECONDS (default 120) from FUZZ_SEED (default 1), with the
# generator of the tests (tests/testthat/helper-ndjson-gen.R): every source
# of records (NDJSON text, files and streams, the same records as one array
# in memory and in files, and as the elements of a vector).
# Inputs whose outcomes differ are saved under fuzz/out/ndjson-fast; the
# status is non-zero when there are any.
#
#   Rscript fuzz/ndjson-fast.R
#   sh tools/sanitize.sh run asan Rscript fuzz/ndjson-fast.R   # under ASan
suppressPackageStartupMessages(library(tovrel))

seed <- as.numeric(Sys.getenv("FUZZ_SEED", "1"))
seconds <- as.numeric(Sys.getenv("FUZZ_SECONDS", "120"))
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
source(file.path(here, "..", "tests", "testthat", "helper-ndjson-gen.R"))
outdir <- file.path(here, "out", "ndjson-fast")
dir.create(outdir, recursive = TRUE, showWarnings = FALSE)

set.seed(seed)
deadline <- Sys.time() + seconds
path <- tempfile(fileext = ".ndjson")
array_path <- tempfile(fileext = ".json")
inputs <- 0
fast <- 0
differ <- 0
while (Sys.time() < deadline) {
  x <- ndjson_input(sample(c(1, 5, 50, 500, 5000), 1), ncol = sample(1:12, 1),
                    mix = sample(c(0, 0, 0.01, 0.2), 1), ws = sample(c(0, 0.05, 0.5), 1),
                    bad = sample(c(0, 0, 0, 0.001, 0.05), 1), blank = sample(c(0, 0.1), 1),
                    dup = sample(c(0, 0, 0.001), 1))
  simplify <- sample(c("strict", "mixed"), 1)
  bigint <- sample(c("double", "string", "integer64"), 1)
  max_cells <- sample(c(5e7, 5e7, 1000, 10), 1)
  chunk_lines <- sample(c(1, 3, 100, 1e4), 1)
  col_types <- ndjson_col_types()
  writeBin(x, path)
  reads <- list(
    memory = function() json_read_ndjson(x, data_frame = TRUE, simplify = simplify,
                                         bigint = bigint, max_cells = max_cells),
    typed = function() json_read_ndjson(x, data_frame = TRUE, simplify = simplify,
                                        bigint = bigint, max_cells = max_cells,
                                        col_types = col_types),
    stream = function() {
      chunks <- list()
      json_stream_ndjson(path, function(d) chunks[[length(chunks) + 1L]] <<- d,
                         chunk_lines = chunk_lines, simplify = simplify, bigint = bigint,
                         progress = FALSE)
      chunks
    }
  )
  # The same records from the other sources, with or without the types.
  sources <- ndjson_source_reads(x, path, array_path,
                                 col_types = if (runif(1) < 0.5) col_types,
                                 simplify = simplify, bigint = bigint, max_cells = max_cells,
                                 threads = sample(c(1, 2, 4), 1))
  reads <- c(reads, sources[setdiff(names(sources), "ndjson")])
  for (what in names(reads)) {
    both <- ndjson_both(reads[[what]])
    if (!identical(both$fast, both$general)) {
      differ <- differ + 1
      saveRDS(list(input = x, read = what, simplify = simplify, bigint = bigint,
                   col_types = col_types,
                   max_cells = max_cells, chunk_lines = chunk_lines, outcomes = both),
              file.path(outdir, sprintf("differ-%.0f-%d.rds", seed, inputs)))
    }
  }
  fast <- fast + (tryCatch(suppressWarnings(ndjson_fast_chunks(x)), error = function(e) 0) > 0)
  inputs <- inputs + 1
}
unlink(c(path, array_path))
cat(sprintf("ndjson-fast: %d inputs (%d read the fast way), %d differ\n", inputs, fast, differ))
if (differ > 0) quit(status = 1)
