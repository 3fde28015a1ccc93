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
  res <- run_child(r"(
    rss <- function() {
      s <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    # Processor time: a busy machine stretches both reads alike.
    elapsed <- function(expr) { t <- system.time(expr); t[["user.self"]] + t[["sys.self"]] }
    sigint_soon <- function(after) {
      system(sprintf("sh -c 'sleep %s; kill -INT %d' &", after, Sys.getpid()))
    }
    ended_by <- function(expr) {
      tryCatch({ expr; "value" }, interrupt = function(e) {
        # A handler that reads JSON right after the stopped read.
        if (identical(json_read("[1]"), 1L)) "interrupt" else "bad nested read"
      }, error = function(e) {
        if (grepl("elapsed time limit", conditionMessage(e))) "limit" else conditionMessage(e)
      })
    }
    # 120 MB of numbers: a second or more to read.
    text <- paste0("[", strrep("0.5,", 3e7), "0.5]")
    bytes <- charToRaw(text)
    dir <- tempfile()
    dir.create(dir)
    paths <- file.path(dir, sprintf("%05d.json", 1:10000))
    for (p in paths) writeLines('{"a":[1,2,3],"b":"x"}', p)
    invisible(json_read("[1]"))
    base <- rss()
    full <- c(read = elapsed(json_read(bytes)), files = elapsed(json_read_files(bind = FALSE, paths)))
    gc()
    cases <- list(
      read_limit = function() { setTimeLimit(elapsed = 0.3); on.exit(setTimeLimit()); json_read(bytes) },
      read_sigint = function() { sigint_soon(0.3); json_read(bytes) },
      # Small files in a warm cache read fast: the limit is a share of
      # the whole read, so it falls well inside it.
      files_limit = function() {
        setTimeLimit(elapsed = min(0.1, full[["files"]] / 4)); on.exit(setTimeLimit())
        json_read_files(bind = FALSE, paths)
      }
    )
    for (name in names(cases)) {
      how <- NULL
      took <- elapsed(how <- ended_by(cases[[name]]()))
      Sys.sleep(0.5)  # a signal still on its way lands here
      kind <- if (startsWith(name, "files")) "files" else "read"
      cat(sprintf("case %s: %s %.2f %.2f\n", name, how, took, full[[kind]]))
    }
    gc()
    cat(sprintf("grown: %.0f\n", rss() - base))
    cat(sprintf("after: %s\n", identical(json_read("[0.5,0.5]"), c(0.5, 0.5))))
    cat("done\n")
  )", timeout = 300)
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
