# Documents from 32 MB are parsed a slice at a time, with a poll for
# interrupts between slices. Their values and errors must be those of a
# read in one go; and a read stopped by an interrupt or a time limit must
# end soon, free its memory and leave the package ready for the next call.

# A 34 MB array of ones, then `tail`.
big_array <- function(tail = "]") paste0("[", strrep("1,", 1.7e7), "1", tail)

test_that("large documents read as small ones do, errors included", {
  ones <- big_array()
  expect_identical(json_read(paste0("\ufeff", ones)), rep(1L, 1.7e7 + 1))
  n <- nchar(ones, "bytes")
  # The byte each error names (counted from 0) and its message.
  cases <- list(
    list(x = paste0(ones, " x"), at = n + 1, msg = "unexpected content after document"),
    # The document closes slices before what follows it arrives.
    list(x = paste0(ones, strrep(" ", 4e7), "x"), at = n + 4e7,
         msg = "unexpected content after document"),
    list(x = big_array(',"\xff"]'), at = n + 1, msg = "invalid UTF-8 encoding in string"),
    list(x = big_array(',"a\\ud83dx"]'), at = n + 2, msg = "no low surrogate in string"),
    list(x = big_array(',"a\\ud83d\\u0041"]'), at = n + 2, msg = "invalid low surrogate in string"),
    list(x = big_array(',"a\\q"]'), at = n + 2, msg = "invalid escaped sequence in string"),
    list(x = big_array(",]"), at = n - 1, msg = "trailing comma is not allowed"),
    list(x = big_array(","), at = n, msg = "unexpected end of data"),
    list(x = paste0("\ufeff", ones, "}"), at = n + 3, msg = "unexpected content after document")
  )
  for (case in cases) {
    x <- case$x
    Encoding(x) <- "bytes"
    expect_error(json_read(charToRaw(x)), class = "tovrel_parse_error",
                 regexp = sprintf("^invalid JSON at byte %.0f: %s", case$at, case$msg))
  }
  # The validator and the formatter read through the same reader.
  bad <- charToRaw(cases[[2]]$x)
  expect_false(json_validate(bad))
  expect_error(json_format(bad), class = "tovrel_parse_error",
               regexp = sprintf("^invalid JSON at byte %.0f: unexpected content", n + 4e7))
})

test_that("a long read stops soon after an interrupt or a time limit, and frees its memory", {
  skip_on_os("windows")
  res <- run_child(c(child_definitions(), r"(
    rss <- function() {
      s <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    invisible(json_read("[1]"))
    # Numbers, 12 MB a step: read in slices.
    read <- sized_work(function(n) {
      bytes <- charToRaw(paste0("[", strrep("0.5,", 3e6 * n), "0.5]"))
      function() json_read(bytes)
    })
    # 2,000 files in a warm cache, of 256 more strings a step (made on R's
    # thread, so as slow on many processors as on two; half a second of
    # them is enough).
    dir <- tempfile()
    dir.create(dir)
    paths <- file.path(dir, sprintf("%04d.json", 1:2000))
    files <- sized_work(function(n) {
      doc <- paste0("[", strrep('"abc",', 256 * n), '"abc"]')
      for (p in paths) writeLines(doc, p)
      function() json_read_files(bind = FALSE, paths)
    }, target = 0.5, max_scale = 256)
    gc()
    base <- rss()
    cases <- list(read_limit = list(read, "limit"), read_sigint = list(read, "signal"),
                  files_limit = list(files, "limit"))
    for (name in names(cases)) {
      r <- stopped_run(cases[[name]][[1]], by = cases[[name]][[2]])
      # The reader works at once after the stopped read.
      if (!identical(json_read("[1]"), 1L)) r$how <- "bad nested read"
      cat(sprintf("case %s: %s %.2f %.2f
", name, r$how, r$took, r$full))
    }
    rm(cases, read, files)
    gc()
    cat(sprintf("grown: %.0f
", rss() - base))
    cat(sprintf("after: %s
", identical(json_read("[0.5,0.5]"), c(0.5, 0.5))))
    cat("done
")
  )"), timeout = 300)
  cases <- child_lines(res, "case ")
  info <- paste(tail(res$output, 20), collapse = "\n")
  expect_length(cases, 3)
  expect_true("done" %in% res$output, info = info)
  for (line in cases) {
    parts <- strsplit(line, " ")[[1]]
    took <- as.numeric(parts[[3]])
    full <- as.numeric(parts[[4]])
    expect_true(parts[[2]] %in% c("interrupt", "limit"), info = line)
    # Stopped well before a whole read would have ended (a read that is
    # not interrupted takes the whole time; slices slow down on a busy
    # machine, so the margin is wide).
    expect_lt(took, 0.8 * full + 0.05, label = line)
  }
  expect_lt(as.numeric(child_lines(res, "grown: ")), 200)
  expect_identical(child_lines(res, "after: "), "TRUE")
})
