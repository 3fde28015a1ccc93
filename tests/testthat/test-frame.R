test_that("build information reports yyjson, the fixed limits and the processors", {
  info <- json_build_info()
  expect_identical(names(info), c("yyjson", "linked", "max_depth", "max_df_cells", "max_xlen", "cpus", "threads"))
  expect_true(numeric_version(info$yyjson) >= "0.12.0")
  # `make check-yyjson-src` says which way it built the package.
  expect_identical(info$linked, Sys.getenv("TOVREL_YYJSON_LINK", info$linked))
  expect_true(info$linked %in% c("system", "source"))
  expect_identical(names(.Call("tovrel_build_info", PACKAGE = "tovrel")),
                   c("yyjson", "max_depth", "max_df_cells", "max_xlen"))
  expect_identical(info$max_depth, 1000L)
  expect_identical(info$max_df_cells, 5e7)
  expect_identical(info$max_xlen, 2^52)
  expect_true(is.integer(info$cpus) && info$cpus >= 1L)
  expect_identical(info$threads, tovrel:::default_threads())
})

test_that("the nine original routines keep their arity, with R checking it", {
  routines <- getDLLRegisteredRoutines("tovrel")$.Call
  arity <- vapply(routines, `[[`, 0L, "numParameters")
  names(arity) <- vapply(routines, `[[`, "", "name")
  nine <- c(tovrel_parse_str = 3L, tovrel_parse_raw = 3L, tovrel_validate_str = 1L,
            tovrel_validate_raw = 1L, tovrel_write = 4L, tovrel_parse_ndjson_str = 3L,
            tovrel_parse_ndjson_raw = 3L, tovrel_write_lines = 3L, tovrel_build_info = 0L)
  expect_identical(arity[names(nine)], nine)
  expect_true(all(startsWith(names(arity), "tovrel_")))
  expect_error(.Call("tovrel_build_info", 1, PACKAGE = "tovrel"), "arguments")
})

test_that("the option routines read every reader option from one list", {
  expect_identical(.Call("tovrel_read", "[1,2]", list(simplify = 0L), PACKAGE = "tovrel"),
                   list(1L, 2L))
  expect_identical(.Call("tovrel_read", charToRaw("[1,2]"), list(), PACKAGE = "tovrel"), 1:2)
  expect_error(.Call("tovrel_read", "[1]", list(simplify = 7L), PACKAGE = "tovrel"),
               class = "tovrel_arg_error", "simplify")
  expect_identical(.Call("tovrel_read_ndjson", "1\n\n[2]", list(simplify = 1L), PACKAGE = "tovrel"),
                   list(1L, 2L))
})

test_that("a failed or interrupted write frees its native memory before the handler runs", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to measure memory")
  skip_if(Sys.getenv("TOVREL_SANITIZER") == "asan", "freed memory is quarantined")
  res <- run_child(c(child_definitions(), r"(
    rss <- function() as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE))) / 1024
    invisible(json_write_raw(data.frame(a = 1)))
    df <- NULL
    work <- sized_work(function(n) {
      rows <- 2e5 * n
      df <<- data.frame(a = seq_len(rows), b = sprintf("text %d", seq_len(rows)), c = seq_len(rows) / 7)
      function() json_write_raw(df)
    }, max_scale = 32)
    bad <- df
    bad$b[nrow(df)] <- rawToChar(as.raw(0x81))
    Encoding(bad$b) <- "latin1"  # 0x81 has no character: the last row fails
    invisible(gc())
    base <- rss()
    seen <- function(cls) function(e) cat(sprintf("%s: %.0f\n", cls, rss() - base))
    for (f in list(json_write_raw, json_write_ndjson_raw)) {
      tryCatch(withCallingHandlers(f(bad), tovrel_write_error = seen("calling")),
               tovrel_write_error = seen("exiting"))
    }
    # Interrupted midway by R itself (the elapsed-time limit is checked in
    # the interrupt polls): only an exiting handler runs after the unwind.
    r <- stopped_run(work)
    cat(sprintf("%s: %.0f\n", r$how, rss() - base))
  )"))
  mb <- function(tag) as.numeric(child_lines(res, paste0(tag, ": ")))
  info <- paste(res$output, collapse = "\n")
  expect_identical(res$status, 0L, info = info)
  # Kept until the next collection, the documents took 200 MB and more.
  for (tag in c("calling", "exiting", "limit")) expect_true(length(mb(tag)) > 0 && all(mb(tag) < 40), info = info)
})
