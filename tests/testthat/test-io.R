# Files and connections: opened once, compressed input checked to its end,
# outputs replaced whole or not at all, every failure classed.

ndjson_lines <- sprintf('{"i":%d,"s":"%s"}', 1:3000, strrep("x", 10))

# A file of `lines` compressed as `format`, written with R's own connections
# so that the package reads what others write.
compressed_file <- function(format, lines = ndjson_lines) {
  path <- tempfile(fileext = paste0(".", format))
  con <- switch(format, gz = gzfile(path, "wb"), bz2 = bzfile(path, "wb"), xz = xzfile(path, "wb"))
  if (length(lines)) writeLines(lines, con)
  close(con)
  path
}

file_bytes <- function(path) readBin(path, "raw", file.size(path))

# The three readers, each reading all of a file.
readers <- list(
  json_read_file = function(path) json_read_file(path),
  json_read_ndjson_file = function(path) json_read_ndjson_file(path, data_frame = TRUE),
  json_stream_ndjson = function(path) json_stream_ndjson(path, function(df) NULL, chunk_lines = 500)
)

run_quietly <- function(code, timeout = 60) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(.libPaths()[1])),
               "suppressMessages(library(tovrel))", code), script)
  on.exit(unlink(script))
  suppressWarnings(system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"), script),
                           stdout = TRUE, stderr = TRUE))
}

test_that("truncated and corrupt compressed files are read errors naming the file", {
  for (format in c("gz", "bz2", "xz")) {
    path <- compressed_file(format)
    bytes <- file_bytes(path)
    n <- length(bytes)
    expect_identical(nrow(json_read_ndjson_file(path, data_frame = TRUE)), 3000L, info = format)
    flip <- function(at) replace(bytes, at, xor(bytes[at], as.raw(0x5a)))
    damaged <- list(
      last_byte = bytes[-n],
      half = bytes[seq_len(n %/% 2)],
      header_only = bytes[1:10],
      middle_flipped = flip(n %/% 2),
      trailer_flipped = flip(n - 5L),
      garbage_after = c(bytes, charToRaw("junk"))
    )
    # R's own connection of the kind, not yet open, is read as its path:
    # R's decompression would stop silently at the cut.
    connection <- switch(format, gz = gzfile, bz2 = bzfile, xz = xzfile)
    for (what in names(damaged)) {
      writeBin(damaged[[what]], path)
      for (reader in names(readers)) {
        for (input in list(path, connection(path))) {
          expect_error(readers[[reader]](input), class = "tovrel_read_error",
                       regexp = sprintf("cannot read '.*%s': (truncated|corrupt) %s data",
                                        basename(path), c(gz = "gzip", bz2 = "bzip2", xz = "xz")[[format]]),
                       info = paste(format, what, reader, class(input)[[1]]))
        }
      }
    }
    unlink(path)
  }
})

test_that("a gzip file cut where its text ends on a line boundary is refused", {
  path <- compressed_file("gz")
  bytes <- file_bytes(path)
  # R's own gzfile() returns such a prefix silently, as whole lines.
  for (cut in seq(length(bytes) %/% 2, length(bytes) - 8L)) {
    con <- gzcon(rawConnection(bytes[seq_len(cut)]))
    text <- readBin(con, "raw", 1e6)
    close(con)
    if (length(text) && text[length(text)] == as.raw(0x0a)) break
  }
  expect_lt(length(text), 3000L * 28L)
  writeBin(bytes[seq_len(cut)], path)
  for (reader in names(readers)) {
    expect_error(readers[[reader]](path), class = "tovrel_read_error",
                 regexp = "truncated gzip data", info = reader)
  }
  unlink(path)
})

test_that("empty, concatenated and padded compressed files read as their text", {
  for (format in c("gz", "bz2", "xz")) {
    empty <- compressed_file(format, character())
    expect_identical(json_read_ndjson_file(empty, data_frame = FALSE), list(), info = format)
    expect_identical(json_stream_ndjson(empty, function(df) NULL), 0, info = format)
    expect_error(json_read_file(empty), class = "tovrel_parse_error", regexp = "input length is 0")
    path <- compressed_file(format, ndjson_lines[1:2])
    more <- compressed_file(format, ndjson_lines[3])
    writeBin(c(file_bytes(path), file_bytes(more), raw(8)), path)
    expect_identical(json_read_ndjson_file(path, data_frame = TRUE)$i, 1:3, info = format)
    unlink(c(empty, path, more))
  }
  blank <- tempfile()
  file.create(blank)
  expect_identical(json_read_ndjson_file(blank, data_frame = FALSE), list())
  unlink(blank)
})

test_that("a FIFO is opened once, plain or compressed", {
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "" || Sys.which("timeout") == "", "no mkfifo or timeout")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  plain <- file.path(dir, "data.ndjson")
  writeLines(ndjson_lines[1:100], plain)
  gz <- compressed_file("gz", ndjson_lines[1:100])
  fifo <- file.path(dir, "fifo")
  # Each read runs in a child bounded in time: a second open would wait for
  # a writer that has gone.
  doc <- file.path(dir, "doc.json")
  writeLines("[1, 2]", doc)
  code <- sprintf('
    fifo <- %s
    feed <- function(src) system(sprintf("timeout 20 sh -c \\"cat %%s > %%s\\" &", src, fifo))
    system(paste("mkfifo", fifo))
    feed(%s); cat(nrow(json_read_ndjson_file(fifo, data_frame = TRUE)), "")
    feed(%s); cat(length(json_read_ndjson_file(fifo, data_frame = FALSE)), "")
    feed(%s); n <- 0; invisible(json_stream_ndjson(fifo, function(df) n <<- n + nrow(df), chunk_lines = 7)); cat(n, "")
    feed(%s); cat(json_read_file(fifo), "")',
    deparse(fifo), deparse(plain), deparse(gz), deparse(gz), deparse(doc))
  out <- run_quietly(code, timeout = 60)
  expect_identical(trimws(paste(out, collapse = " ")), "100 100 100 1 2")
  unlink(gz)
})

test_that("a FIFO's other end is awaited heeding interrupts; its errors show the bytes read", {
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "" || Sys.which("timeout") == "", "no mkfifo or timeout")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bad <- file.path(dir, "bad.json")
  writeLines(c('{"a": 1,', '  "b": [1,,2]}'), bad)
  code <- sprintf('
    fifo <- file.path(%s, "fifo")
    system(paste("mkfifo", fifo))
    feed <- function() system(sprintf("timeout 20 sh -c \\"cat %%s > %%s\\" &", %s, fifo))
    # The one writer has gone once the error is shown: opening the FIFO
    # again for the excerpt would wait for ever.
    for (f in c("json_read_file", "json_read_files")) {
      feed()
      read <- if (f == "json_read_files") function(x) json_read_files(x, bind = FALSE) else get(f)
      e <- tryCatch(read(fifo), error = identity)
      cat("parse:", f, class(e)[[1]], e$line, e$column, grepl("b\\": [1,,2]}", conditionMessage(e), fixed = TRUE), "\n")
    }
    # No writer (or no reader) at all: only the interrupt, a second on, can
    # end the wait (one that missed it would last for ever).
    waits <- list(
      json_read_file = function() json_read_file(fifo),
      json_read_files = function() json_read_files(bind = FALSE, fifo),
      json_read_ndjson_file = function() json_read_ndjson_file(fifo, data_frame = FALSE),
      json_stream_ndjson = function() json_stream_ndjson(fifo, identity),
      json_format_file = function() json_format_file(fifo, tempfile()),
      json_write_file = function() json_write_file(1, fifo),
      json_write_ndjson_file = function() json_write_ndjson_file(list(1), fifo)
    )
    for (f in names(waits)) {
      system(sprintf("(sleep 1; kill -INT %%d) &", Sys.getpid()))
      r <- tryCatch(waits[[f]](), interrupt = function(i) "interrupted")
      cat("wait:", f, r, "\n")
    }', deparse(dir), deparse(bad))
  res <- run_child(code, timeout = 60)
  expect_identical(child_lines(res, "parse: "),
                   paste(c("json_read_file", "json_read_files"), "tovrel_parse_error 2 11 TRUE "))
  expect_identical(child_lines(res, "wait: "),
                   paste(c("json_read_file", "json_read_files", "json_read_ndjson_file", "json_stream_ndjson",
                           "json_format_file", "json_write_file", "json_write_ndjson_file"), "interrupted "))
})

test_that("text-mode connections are read as text in their declared encoding", {
  latin1 <- tempfile()
  on.exit(unlink(latin1))
  writeBin(as.raw(c(0x7b, 0x22, 0x6b, 0x22, 0x3a, 0x22, 0xe9, 0x22, 0x7d, 0x0a)), latin1)
  expected <- list(k = "\u00e9")
  expect_identical(json_read_file(file(latin1, encoding = "latin1")), expected)
  expect_identical(json_read_ndjson_file(file(latin1, encoding = "latin1"), data_frame = FALSE), list(expected))
  con <- file(latin1, "r", encoding = "latin1")
  got <- list()
  json_stream_ndjson(con, function(x) got <<- c(got, x), data_frame = FALSE)
  close(con)
  expect_identical(got, list(expected))

  lines <- c('{"a":1}', "", '{"a":2}')
  got <- NULL
  expect_identical(json_stream_ndjson(textConnection(lines), function(df) got <<- rbind(got, df)), 3)
  expect_identical(got, data.frame(a = 1:2))

  # Text R cannot decode in the declared encoding is refused, not cut short.
  bad <- tempfile()
  writeBin(as.raw(c(0x5b, 0x22, 0xff, 0xfe, 0x22, 0x5d, 0x0a)), bad)
  expect_error(json_read_file(file(bad, encoding = "UTF-8")), class = "tovrel_parse_error",
               regexp = "cannot read .* as text")
  unlink(bad)
})

test_that("big files are read whole in pieces", {
  path <- tempfile()
  on.exit(unlink(path))
  bytes <- charToRaw(paste0("[", paste(rep("1", 250000), collapse = ","), "]"))
  writeBin(bytes, path)
  input <- tovrel:::open_input(path, first = 1000L)
  head <- tovrel:::read_input_block(input, 1000L)
  got <- tovrel:::read_sized(input, head, length(bytes), piece = 4096L)
  tovrel:::close_input(input)
  expect_identical(got, bytes)
  expect_identical(json_read_file(path), rep(1L, 250000))
})

test_that("a plain file over 2^31 bytes is counted in doubles", {
  skip_on_cran()
  skip_on_os("windows")
  # A minute of a busy machine and 5 GB of memory: run on demand.
  skip_if_not(identical(Sys.getenv("TOVREL_BIG_TESTS"), "true"), "TOVREL_BIG_TESTS=true reads files over 2 GB")
  avail <- if (file.exists("/proc/meminfo")) {
    as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE)))
  } else 0
  skip_if(avail < 8e6, "less than 8 GB of memory free")
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "too big for a sanitizer build")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "big.json")
  # "[", 2^31 + 16 spaces, "]": JSON that formats to "[]"
  con <- file(path, "wb")
  writeBin(as.raw(0x5b), con)
  spaces <- rep(as.raw(0x20), 2^24)
  for (i in seq_len(128)) writeBin(spaces, con)
  writeBin(c(rep(as.raw(0x20), 16), as.raw(0x5d)), con)
  close(con)
  res <- run_child(sprintf('
    out <- tempfile()
    json_format_file(%s, out)
    cat("formatted:", readLines(out, warn = FALSE), "\n")', deparse(path)))
  expect_identical(child_lines(res, "formatted: "), "[] ")
})

test_that("reading failures have clear messages", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  long <- strrep("a", 1e6)
  cases <- list(
    list(call = quote(json_read_file(dir)), class = "tovrel_arg_error", msg = "is a folder, not a file"),
    list(call = quote(json_read_ndjson_file(dir, data_frame = FALSE)), class = "tovrel_arg_error", msg = "is a folder, not a file"),
    list(call = quote(json_stream_ndjson(dir, identity)), class = "tovrel_arg_error", msg = "is a folder"),
    list(call = quote(json_read_file(long)), class = "tovrel_arg_error", msg = "the path is too long"),
    list(call = quote(json_stream_ndjson(dir, function() 1)), class = "tovrel_arg_error",
         msg = "`handler` must be a function of one argument"),
    list(call = quote(json_stream_ndjson(dir, function(a, b) 1)), class = "tovrel_arg_error",
         msg = "`handler` must be a function of one argument")
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = case$class, regexp = case$msg, info = deparse(case$call)[1])
    expect_lt(nchar(conditionMessage(err)), 300)
  }
  expect_silent(expect_error(json_read_file(long), class = "tovrel_arg_error"))
  path <- file.path(dir, "x.ndjson")
  writeLines('{"a":1}', path)
  for (handler in list(function(x, ...) NULL, function(...) NULL, function(x, y = 1) NULL, print)) {
    expect_identical(json_stream_ndjson(path, handler), 1)
  }
})

test_that("a path too long to open is named by the argument and in `file`, without R's warning", {
  readers <- list(
    json_read_file = list(f = function(p) json_read_file(p), arg = "file"),
    json_read_file_opts = list(f = function(p) json_read_file(p, simplify = "none"), arg = "file"),
    json_read_files = list(f = function(p) json_read_files(bind = FALSE, p), arg = "files[[1]]"),
    json_read_ndjson_file = list(f = function(p) json_read_ndjson_file(p, data_frame = FALSE), arg = "file"),
    json_stream_ndjson = list(f = function(p) json_stream_ndjson(p, identity), arg = "file"),
    json_format_file = list(f = function(p) json_format_file(p, tempfile()), arg = "input")
  )
  for (long in c(strrep("a", 5000), paste0("~/", strrep("a", 5000)))) {
    for (name in names(readers)) {
      reader <- readers[[name]]
      err <- expect_silent(tryCatch(reader$f(long), error = identity))
      expect_s3_class(err, "tovrel_arg_error")
      expect_match(conditionMessage(err), sprintf("^`%s`: cannot open '(~/)?a+\\.\\.\\.a*': the path is too long$",
                                                  gsub("([][])", "\\\\\\1", reader$arg)), info = name)
      expect_identical(err$file, long, info = name)
    }
  }
})

test_that("a path marked as bytes is an argument error for every reader and writer", {
  path <- paste0(tempdir(), "/caf", rawToChar(as.raw(0xe9)), ".json")
  Encoding(path) <- "bytes"
  calls <- list(
    json_read_file = function(p) json_read_file(p),
    json_read_file_opts = function(p) json_read_file(p, simplify = "none"),
    json_read_files = function(p) json_read_files(bind = FALSE, c(tempfile(), p)),
    json_read_ndjson_file = function(p) json_read_ndjson_file(p, data_frame = FALSE),
    json_stream_ndjson = function(p) json_stream_ndjson(p, identity),
    json_format_file = function(p) json_format_file(p, tempfile()),
    json_write_file = function(p) json_write_file(1, p),
    json_write_ndjson_file = function(p) json_write_ndjson_file(data.frame(a = 1), p)
  )
  for (name in names(calls)) {
    expect_error(calls[[name]](path), class = "tovrel_arg_error",
                 regexp = "marked as bytes (`Encoding()` \"bytes\"), which cannot be made into a file name",
                 fixed = TRUE, info = name)
  }
  # Text marked as bytes that is not JSON is a parse error, not a question
  # put to the file system.
  text <- paste0("caf", rawToChar(as.raw(0xe9)))
  Encoding(text) <- "bytes"
  for (read in list(json_read, json_read_ndjson)) {
    expect_error(read(text), class = "tovrel_parse_error")
  }
})

test_that("a file that may not be read, or sits in a folder that may not be searched, is denied", {
  skip_on_os("windows")
  res <- run_unprivileged('
    dir <- tempfile()
    dir.create(dir)
    path <- file.path(dir, "x.ndjson")
    writeLines("{\\"a\\":1}", path)
    out <- tempfile()
    readers <- list(
      json_read_file = function() json_read_file(path),
      json_read_file_opts = function() json_read_file(path, simplify = "none"),
      json_read_files = function() json_read_files(bind = FALSE, path),
      json_read_ndjson_file = function() json_read_ndjson_file(path, data_frame = FALSE),
      json_stream_ndjson = function() json_stream_ndjson(path, identity),
      json_format_file = function() json_format_file(path, out)
    )
    for (lock in c("file", "folder")) {
      if (lock == "file") Sys.chmod(path, "000") else Sys.chmod(dir, "600")
      for (f in names(readers)) {
        e <- tryCatch(readers[[f]](), error = identity)
        cat("got:", lock, f, class(e)[[1]], conditionMessage(e), "\n")
      }
      Sys.chmod(dir, "700")
      Sys.chmod(path, "600")
    }')
  got <- child_lines(res, "got: ")
  expect_length(got, 12L)
  for (line in got) {
    expect_match(line, paste0("^(file|folder) \\S+ tovrel_read_error `(file|files\\[\\[1\\]\\]|input)`: ",
                              "cannot open '[^']*x.ndjson': Permission denied $"))
  }
})

test_that("the default cell budget refuses sparse records and names max_cells", {
  n <- 7100  # n records with keys of their own make n^2 > 5e7 cells
  sparse <- paste0("[", paste0('{"k', seq_len(n), '":1}', collapse = ","), "]")
  expect_error(json_read(sparse), class = "tovrel_limit_error", regexp = "raise `max_cells`")
  lines <- paste0(sprintf('{"k%d":1}', seq_len(n)), collapse = "\n")
  expect_error(json_read_ndjson(lines, data_frame = TRUE), class = "tovrel_limit_error",
               regexp = "raise `max_cells`")
  expect_error(json_read_each(c('[{"a":1},{"b":1}]'), max_cells = 3), class = "tovrel_limit_error",
               regexp = "^element 1: .*raise `max_cells` to allow more$")
  path <- tempfile()
  writeLines(c('{"a":1}', '{"b":1}'), path)
  expect_error(json_stream_ndjson(path, identity, max_cells = 3), class = "tovrel_limit_error",
               regexp = "raise `max_cells`")
  expect_error(json_read_file(path, max_cells = 3), class = "tovrel_parse_error")
  unlink(path)
  # files, plain or compressed (read apart from the plain ones)
  paths <- c(tempfile(fileext = ".json"), tempfile(fileext = ".json.gz"))
  on.exit(unlink(paths))
  for (p in paths) {
    con <- if (endsWith(p, ".gz")) gzfile(p, "w") else file(p, "w")
    writeLines('[{"a":1},{"b":1}]', con)
    close(con)
    expect_error(json_read_file(p, max_cells = 3), class = "tovrel_limit_error",
                 regexp = "raise `max_cells` to allow more$")
    expect_error(json_read_files(bind = FALSE, p, max_cells = 3), class = "tovrel_limit_error",
                 regexp = "raise `max_cells` to allow more$")
  }
})

# ---- writing ------------------------------------------------------------------

writers <- list(
  json_write_file = function(x, file) json_write_file(x, file),
  json_write_ndjson_file = function(x, file) json_write_ndjson_file(x, file, chunk_rows = 5000)
)
big <- data.frame(a = seq_len(20000), b = stats::runif(20000))

test_that("a file holds the text the text writers give, however many pieces it is written in", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  # About 12 MB of text: written in several pieces.
  rows <- data.frame(id = seq_len(3e5), x = seq_len(3e5) / 7, s = "text of a row")
  file_text <- function() readChar(path, file.size(path), useBytes = TRUE)
  cases <- list(
    list(write = function(x) json_write_file(x, path), text = function(x) paste0(json_write(x), "\n")),
    list(write = function(x) json_write_file(x, path, pretty = TRUE),
         text = function(x) paste0(json_write(x, pretty = TRUE), "\n")),
    list(write = function(x) json_write_ndjson_file(x, path, progress = FALSE),
         text = function(x) json_write_ndjson(x))
  )
  for (i in seq_along(cases)) {
    for (x in list(rows, rows[1, ], list(a = 1, b = list("x", NULL)))) {
      if (i == 3 && !is.data.frame(x)) x <- list(x, x)
      cases[[i]]$write(x)
      expect_identical(file_text(), as.character(cases[[i]]$text(x)), info = i)
    }
  }
})

test_that("a full disk is a write error that leaves the old file as it was", {
  skip_on_os("windows")
  for (writer in names(writers)) {
    err <- expect_error(writers[[writer]](big, "/dev/full"), class = "tovrel_write_error",
                        regexp = "cannot write '/dev/full': .*(No space left on device|disk full)")
    err <- expect_error(writers[[writer]](big, file("/dev/full", raw = TRUE)), class = "tovrel_write_error",
                        regexp = "cannot write to the connection '/dev/full'")
  }
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  link <- file.path(dir, "full.json.gz")
  file.symlink("/dev/full", link)
  expect_error(json_write_file(big, link), class = "tovrel_write_error", regexp = "full.json.gz")

  # A real full disk, where a small file system can be mounted.
  skip_if(Sys.info()[["user"]] != "root" || Sys.which("mount") == "", "mounting needs root")
  mnt <- file.path(dir, "small")
  dir.create(mnt)
  skip_if(system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt),
                  stdout = FALSE, stderr = FALSE) != 0, "cannot mount a tmpfs")
  on.exit(system2("umount", mnt), add = TRUE, after = FALSE)
  for (name in c("out.json", "out.json.gz", "out.json.xz")) {
    path <- file.path(mnt, name)
    writeLines("old", path)
    for (writer in names(writers)) {
      expect_error(writers[[writer]](big, path), class = "tovrel_write_error",
                   regexp = sprintf("cannot write '%s'", path), info = paste(writer, name))
      expect_identical(readLines(path), "old")
      expect_identical(list.files(mnt, all.files = TRUE, no.. = TRUE), name)
    }
    unlink(path)
  }
})

test_that("targets are written by their kind: folder, link, FIFO, device, kept modes", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (writer in names(writers)) {
    expect_error(writers[[writer]](1:3, dir), class = "tovrel_arg_error", regexp = "is a folder")
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())

    # A link is followed; it stays a link.
    real <- file.path(dir, "real.json")
    writeLines("old", real)
    link <- file.path(dir, "link.json")
    file.symlink("real.json", link)
    writers[[writer]](list(1), link)
    expect_identical(Sys.readlink(link), "real.json")
    expect_false(identical(readLines(real, warn = FALSE), "old"))
    unlink(c(real, link))

    # An existing file keeps its permission bits, set-user-ID and
    # set-group-ID included (which a change of owner clears).
    private <- file.path(dir, "private.json")
    for (mode in c("600", "4755", "2750", "6711")) {
      writeLines("old", private)
      Sys.chmod(private, mode, use_umask = FALSE)
      writers[[writer]](list(1), private)
      expect_identical(format(file.mode(private)), mode, info = paste(writer, mode))
      unlink(private)
    }

    # A device is written straight, not replaced.
    writers[[writer]](list(1), "/dev/null")
    expect_identical(.Call("tovrel_file_info", "/dev/null", PACKAGE = "tovrel")[[1]], 4)
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  skip_if(Sys.which("mkfifo") == "" || Sys.which("timeout") == "", "no mkfifo or timeout")
  fifo <- file.path(dir, "fifo")
  out <- file.path(dir, "out")
  system2("mkfifo", fifo)
  system(sprintf("timeout 20 sh -c 'cat %s > %s' &", fifo, out))
  json_write_ndjson_file(data.frame(a = 1:3), fifo)
  # Until the reader has copied it all (it gives up after 20 s).
  for (i in 1:400) if (length(readLines(out)) < 3) Sys.sleep(0.05) else break
  expect_identical(readLines(out), sprintf('{"a":%d}', 1:3))
  expect_identical(.Call("tovrel_file_info", fifo, PACKAGE = "tovrel")[[1]], 3)
})

test_that("unwritable targets are refused before anything is written", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  long <- file.path(dir, strrep("b", 5000), "x.json")
  # Links in a loop, as the system refuses them (ELOOP).
  file.symlink("self.json", file.path(dir, "self.json"))
  file.symlink("two.json", file.path(dir, "one.json"))
  file.symlink("one.json", file.path(dir, "two.json"))
  cases <- list(
    list(file = file.path(dir, "self.json"), msg = "self.json': too many levels of symbolic links"),
    list(file = file.path(dir, "one.json"), msg = "one.json': too many levels of symbolic links"),
    list(file = file.path(dir, "missing", "x.json"), msg = "its folder does not exist"),
    list(file = "/proc/x.json", msg = "cannot write '/proc/x.json': a file cannot be made"),
    list(file = long, msg = "cannot write '.*\\.\\.\\..*': the path is too long")
  )
  for (writer in names(writers)) {
    for (case in cases) {
      err <- expect_error(writers[[writer]](1, case$file), class = "tovrel_write_error",
                          regexp = case$msg, info = paste(writer, case$file))
      expect_lt(nchar(conditionMessage(err)), 300)
    }
  }
  expect_identical(Sys.readlink(file.path(dir, c("self.json", "one.json", "two.json"))),
                   c("self.json", "two.json", "one.json"))
  skip_if(Sys.info()[["user"]] == "root", "root may write any file")
  locked <- file.path(dir, "locked.json")
  writeLines("old", locked)
  Sys.chmod(locked, "444")
  Sys.chmod(dir, "555")
  on.exit(Sys.chmod(dir, "755"), add = TRUE, after = FALSE)
  for (writer in names(writers)) {
    expect_error(writers[[writer]](1, locked), class = "tovrel_write_error", regexp = "permission denied")
    expect_error(writers[[writer]](1, file.path(dir, "new.json")), class = "tovrel_write_error",
                 regexp = "permission denied")
  }
  expect_identical(readLines(locked), "old")
})

test_that("an interrupted write leaves no temporary file", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  res <- run_child(c(child_definitions(), sprintf('
    path <- file.path(%s, "out.ndjson")
    work <- sized_work(function(n) {
      records <- rep(list(list(a = 1)), 1e5 * n)
      function() json_write_ndjson_file(records, path, chunk_rows = 1)
    })
    writeLines("old", path)
    r <- stopped_run(work, by = "signal")
    cat("result:", r$how, readLines(path), list.files(dirname(path), all.files = TRUE, no.. = TRUE), "\n")',
    deparse(dir))), timeout = 120)
  expect_identical(child_lines(res, "result: "), "interrupt old out.ndjson ")
})

test_that("an interrupt stops a compressed write at once", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Text that xz compresses at a few MB a second: the interrupt must not
  # wait for the whole of it.
  res <- run_child(c(child_definitions(), sprintf('
    path <- file.path(%s, "out.json.xz")
    set.seed(1)
    work <- sized_work(function(n) {
      x <- paste(sample(c(letters, 0:9), 1e6 * n, TRUE), collapse = "")
      function() json_write_file(x, path)
    })
    writeLines("old", path)
    r <- stopped_run(work, by = "signal")
    cat("result:", r$how, r$took < 0.8 * r$full + 0.05, readLines(path),
        list.files(dirname(path), all.files = TRUE, no.. = TRUE), "\n")',
    deparse(dir))), timeout = 120)
  expect_identical(child_lines(res, "result: "), "interrupt TRUE old out.json.xz ")
})

test_that("connections get text or bytes by their mode", {
  x <- list(a = 1, b = "\u00e9")
  text <- as.character(json_write(x))
  expect_identical(capture.output(json_write_file(x, stdout())), text)
  out <- textConnection("sink", "w", local = TRUE)
  json_write_ndjson_file(list(x, x), out)
  close(out)
  expect_identical(sink, rep(text, 2))
  raw_out <- rawConnection(raw(), "wb")
  json_write_file(x, raw_out)
  expect_identical(rawConnectionValue(raw_out), c(json_write_raw(x), as.raw(10L)))
  close(raw_out)
  path <- tempfile()
  con <- file(path, "w")
  json_write_file(x, con)
  close(con)
  # A text-mode connection takes text in the native encoding, as R's own
  # writers give it.
  expect_identical(readLines(path, warn = FALSE), enc2native(text))
  unlink(path)
})

test_that("names ending in .gz, .bz2 and .xz are compressed, for both writers", {
  magic <- list(gz = as.raw(c(0x1f, 0x8b)), bz2 = charToRaw("BZh"), xz = as.raw(c(0xfd, 0x37, 0x7a)))
  df <- data.frame(id = 1:50, name = sprintf("n%d", 1:50))
  for (format in names(magic)) {
    path <- tempfile(fileext = paste0(".json.", format))
    json_write_file(df, path)
    expect_identical(readBin(path, "raw", length(magic[[format]])), magic[[format]], info = format)
    expect_identical(json_read_file(path), df)
    json_write_ndjson_file(df, path, chunk_rows = 7)
    expect_identical(readBin(path, "raw", length(magic[[format]])), magic[[format]], info = format)
    expect_identical(readLines(path), json_write_ndjson(df) |> strsplit("\n") |> unlist())
    unlink(path)
  }
})

# ---- URLs ---------------------------------------------------------------------

url_readers <- list(
  json_read_file = function(u) json_read_file(u),
  json_read_files = function(u) json_read_files(bind = FALSE, u)[[1]],
  json_read_ndjson_file = function(u) json_read_ndjson_file(u, data_frame = TRUE),
  json_stream_ndjson = function(u) {
    chunks <- list()
    json_stream_ndjson(u, function(df) chunks[[length(chunks) + 1L]] <<- df, chunk_lines = 700)
    chunks
  }
)

test_that("tovrel.max_inflate bounds what compressed files and URLs inflate to", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # About 10 KB of gzip that inflate to 6 MB: 600 times the compressed size.
  lines <- rep(strrep(" ", 1000), 6000)
  lines[1] <- '{"a": 1}'
  bomb <- file.path(dir, "bomb.ndjson.gz")
  file.copy(compressed_file("gz", lines), bomb)
  server <- start_http_server(dir)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  url <- paste0(server$url, "/bomb.ndjson.gz")
  every <- c(readers, json_read_files = function(path) json_read_files(bind = FALSE, path))
  old <- options(tovrel.max_inflate = NULL)
  on.exit(options(old), add = TRUE)
  for (ratio in list(NULL, 1000)) {
    options(tovrel.max_inflate = ratio)
    expect_identical(json_read_ndjson_file(bomb, data_frame = FALSE), list(list(a = 1L)), info = format(ratio))
  }
  options(tovrel.max_inflate = 100)
  for (name in names(every)) {
    for (path in c(bomb, url)) {
      err <- expect_error(every[[name]](path), class = "tovrel_limit_error", info = paste(name, path))
      expect_match(conditionMessage(err), "tovrel.max_inflate", fixed = TRUE, info = name)
      expect_identical(err$file, path, info = name)
    }
  }
  expect_snapshot(error = TRUE, json_read_file(bomb), transform = function(x) gsub(dir, "<dir>", x, fixed = TRUE))
  options(tovrel.max_inflate = "x")
  expect_snapshot(error = TRUE, json_read_file(bomb), transform = function(x) gsub(dir, "<dir>", x, fixed = TRUE))
})

test_that("URLs are read as paths are, plain or compressed, by every file reader", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  doc <- '{"a": [1, 2], "b": "caf\\u00e9"}'  # ASCII in any locale
  writeLines(doc, file.path(dir, "doc.json"))
  writeLines(ndjson_lines, file.path(dir, "lines.ndjson"))
  file.copy(compressed_file("gz"), file.path(dir, "lines.ndjson.gz"))
  file.copy(compressed_file("xz", doc), file.path(dir, "doc.json.xz"))
  server <- start_http_server(dir)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  docs <- c("doc.json", "doc.json.xz")
  for (name in names(url_readers)) {
    for (file in if (name %in% c("json_read_file", "json_read_files")) docs else c("lines.ndjson", "lines.ndjson.gz")) {
      expect_identical(url_readers[[name]](paste0(server$url, "/", file)),
                       url_readers[[name]](file.path(dir, file)), info = paste(name, file))
    }
  }
  got <- json_read_files(bind = FALSE, c(paste0(server$url, "/", docs), file.path(dir, docs)))
  expect_identical(unname(got), rep(list(list(a = 1:2, b = "caf\u00e9")), 4))
  # a redirection is followed
  expect_identical(json_read_file(paste0(server$url, "/moved/doc.json.xz")), list(a = 1:2, b = "caf\u00e9"))
})

test_that("a URL that cannot be fetched is a read error naming it and its HTTP status", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  server <- start_http_server(dir)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  old <- options(timeout = 1)
  on.exit(options(old), add = TRUE)
  cases <- list(
    list(path = "/missing.json", why = "HTTP status was '404 Not Found'", status = 404L),
    list(path = "/hang/x.json", why = "Timeout of 1 seconds was reached"),
    # half the body, then nothing: given up on in the middle of the read
    list(path = "/stall/x.json", why = "Timeout of 1 seconds was reached", readers = c(1, 4)),
    list(url = "http://127.0.0.1:1/x.json", why = "(Couldn't|Could not|Failed to) connect"),
    # a redirection to itself: given up on after 20, as R's url() does
    list(path = "/loop/x.json", why = "Maximum \\(20\\) redirects followed")
  )
  for (case in cases) {
    u <- case$url %||% paste0(server$url, case$path)
    for (name in names(url_readers)[case$readers %||% 1:4]) {
      err <- expect_error(url_readers[[name]](u), class = "tovrel_read_error", info = paste(name, u))
      expect_match(conditionMessage(err), sprintf("^`(file|files\\[\\[1\\]\\])`: cannot (open|read) '%s': %s",
                                                  gsub(".", "\\.", u, fixed = TRUE), case$why), info = name)
      expect_identical(err$file, u, info = name)
      expect_identical(err$status, case$status, info = name)
    }
  }
})

test_that("an interrupt ends the wait for a server that does not answer or stalls", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  server <- start_http_server(dir)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  # The timeout is a minute: an interrupt sent after a second must end the
  # wait long before it, whether the server sends nothing or stalls after
  # its headers and the first bytes.
  res <- run_child(sprintf('
    options(timeout = 60)
    readers <- list(
      json_read_file = function(u) json_read_file(u),
      json_read_files = function(u) json_read_files(bind = FALSE, u),
      json_read_ndjson_file = function(u) json_read_ndjson_file(u, data_frame = FALSE),
      json_stream_ndjson = function(u) json_stream_ndjson(u, identity)
    )
    urls <- %s
    for (u in urls) for (f in names(readers)) {
      system(sprintf("(sleep 1; kill -INT %%d) &", Sys.getpid()))
      took <- system.time(r <- tryCatch(readers[[f]](u), interrupt = function(i) "interrupted"))
      # Long before the download would have timed out.
      cat("wait:", basename(dirname(u)), f, r, took[["elapsed"]] < getOption("timeout") / 4, "\\n")
    }', paste(deparse(paste0(server$url, c("/hang/x.json", "/stall/x.json"))), collapse = "")),
    timeout = 200)
  expect_identical(child_lines(res, "wait: "),
                   paste(rep(c("hang", "stall"), each = 4), names(url_readers), "interrupted TRUE "),
                   info = paste(res$output, collapse = "\n"))
})

test_that("a time limit that ends a read stays R's time limit, never a read error", {
  # R's own error, raised inside the guard of a read (an endless loop ends
  # only by it).
  stopped <- tryCatch(
    tovrel:::io_guard({
      setTimeLimit(elapsed = 0.05, transient = TRUE)
      repeat NULL
    }, "tovrel_read_error", "`file`: cannot read 'x.gz'", NULL),
    error = identity
  )
  setTimeLimit()
  expect_false(inherits(stopped, "tovrel_error"))
  expect_true(tovrel:::is_time_limit(stopped))
  expect_false(inherits(tryCatch(tovrel:::processes_failed(stopped, NULL), error = identity), "tovrel_error"))
  # A compressed file read on threads, stopped midway.
  skip_on_os("windows")
  run <- limited_run(r"(
    path <- tempfile(fileext = ".ndjson.gz")
    con <- gzfile(path, "wb", compression = 1)
    writeLines(rep('{"id":12345,"x":0.5,"name":"user_1","active":true}', 1e5 * n), con)
    close(con))", "json_read_ndjson_file(path, data_frame = TRUE, threads = 2)")
  expect_stopped_early(run)
})
