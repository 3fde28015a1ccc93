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
    for (what in names(damaged)) {
      writeBin(damaged[[what]], path)
      for (reader in names(readers)) {
        expect_error(readers[[reader]](path), class = "tovrel_read_error",
                     regexp = sprintf("cannot read '.*%s': (truncated|corrupt) %s data",
                                      basename(path), c(gz = "gzip", bz2 = "bzip2", xz = "xz")[[format]]),
                     info = paste(format, what, reader))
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
    expect_identical(json_read_ndjson_file(empty), list(), info = format)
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
  expect_identical(json_read_ndjson_file(blank), list())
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
    feed(%s); cat(length(json_read_ndjson_file(fifo)), "")
    feed(%s); n <- 0; invisible(json_stream_ndjson(fifo, function(df) n <<- n + nrow(df), chunk_lines = 7)); cat(n, "")
    feed(%s); cat(json_read_file(fifo), "")',
    deparse(fifo), deparse(plain), deparse(gz), deparse(gz), deparse(doc))
  out <- run_quietly(code, timeout = 60)
  expect_identical(trimws(paste(out, collapse = " ")), "100 100 100 1 2")
  unlink(gz)
})

test_that("text-mode connections are read as text in their declared encoding", {
  latin1 <- tempfile()
  on.exit(unlink(latin1))
  writeBin(as.raw(c(0x7b, 0x22, 0x6b, 0x22, 0x3a, 0x22, 0xe9, 0x22, 0x7d, 0x0a)), latin1)
  expected <- list(k = "\u00e9")
  expect_identical(json_read_file(file(latin1, encoding = "latin1")), expected)
  expect_identical(json_read_ndjson_file(file(latin1, encoding = "latin1")), list(expected))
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

test_that("reading failures have clear messages", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  long <- strrep("a", 1e6)
  cases <- list(
    list(call = quote(json_read_file(dir)), class = "tovrel_arg_error", msg = "is a folder, not a file"),
    list(call = quote(json_read_ndjson_file(dir)), class = "tovrel_arg_error", msg = "is a folder, not a file"),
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
  if (Sys.info()[["user"]] != "root") {
    Sys.chmod(path, "000")
    expect_error(json_read_file(path), class = "tovrel_read_error", regexp = "permission denied")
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
    expect_error(json_read_files(p, max_cells = 3), class = "tovrel_limit_error",
                 regexp = "raise `max_cells` to allow more$")
  }
})

# ---- writing ------------------------------------------------------------------

writers <- list(
  json_write_file = function(x, file) json_write_file(x, file),
  json_write_ndjson_file = function(x, file) json_write_ndjson_file(x, file, chunk_rows = 5000)
)
big <- data.frame(a = seq_len(20000), b = stats::runif(20000))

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

    # An existing file keeps its permission bits.
    private <- file.path(dir, "private.json")
    writeLines("old", private)
    Sys.chmod(private, "600", use_umask = FALSE)
    writers[[writer]](list(1), private)
    expect_identical(format(file.mode(private)), "600")
    unlink(private)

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
  for (i in 1:100) if (length(readLines(out)) < 3) Sys.sleep(0.05) else break
  expect_identical(readLines(out), sprintf('{"a":%d}', 1:3))
  expect_identical(.Call("tovrel_file_info", fifo, PACKAGE = "tovrel")[[1]], 3)
})

test_that("unwritable targets are refused before anything is written", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  long <- file.path(dir, strrep("b", 5000), "x.json")
  cases <- list(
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
  skip_if(Sys.which("timeout") == "", "no timeout")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  code <- sprintf('
    path <- file.path(%s, "out.ndjson")
    writeLines("old", path)
    records <- rep(list(list(a = 1)), 2e6)
    system(sprintf("(sleep 1; kill -INT %%d) &", Sys.getpid()))
    r <- tryCatch(json_write_ndjson_file(records, path, chunk_rows = 1), interrupt = function(i) "interrupted")
    cat(r, readLines(path), list.files(dirname(path), all.files = TRUE, no.. = TRUE))', deparse(dir))
  out <- run_quietly(code, timeout = 60)
  expect_identical(trimws(paste(out, collapse = " ")), "interrupted old out.ndjson")
})

test_that("an interrupt stops a compressed write at once", {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "no timeout")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # 40 MB of text that xz compresses at a few MB a second: the interrupt,
  # sent after a second, must not wait for the whole of it.
  code <- sprintf('
    path <- file.path(%s, "out.json.xz")
    writeLines("old", path)
    set.seed(1)
    x <- paste(sample(c(letters, 0:9), 4e7, TRUE), collapse = "")
    system(sprintf("(sleep 1; kill -INT %%d) &", Sys.getpid()))
    took <- system.time(r <- tryCatch(json_write_file(x, path), interrupt = function(i) "interrupted"))
    cat(r, took[["elapsed"]] < 4, readLines(path), list.files(dirname(path), all.files = TRUE, no.. = TRUE))',
    deparse(dir))
  out <- run_quietly(code, timeout = 120)
  expect_identical(trimws(paste(out, collapse = " ")), "interrupted TRUE old out.json.xz")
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
  expect_identical(rawConnectionValue(raw_out), json_write_raw(x))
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
