# Reading files natively: json_read_files() and json_read_file() on paths.

write_files <- function(texts, dir = tempfile()) {
  dir.create(dir)
  paths <- file.path(dir, names(texts))
  for (i in seq_along(texts)) {
    bytes <- if (is.raw(texts[[i]])) texts[[i]] else charToRaw(enc2utf8(texts[[i]]))
    writeBin(bytes, paths[[i]])
  }
  paths
}

texts <- list(
  "a.json" = '{"id": 1, "tags": ["x", "y"], "v": null}',
  "b.json" = '[{"id": 1, "v": 1.5}, {"id": 2}]',
  "c.json" = "null",
  "d.json" = '"caf\u00e9"',
  "e.json" = c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("[true]"))  # a byte order mark
)

test_that("json_read_files reads each file as json_read_file does, named by the paths", {
  paths <- write_files(texts)
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  got <- json_read_files(bind = FALSE, paths)
  expect_identical(names(got), paths)
  expect_identical(unname(got), lapply(paths, json_read_file))
  expect_null(got[[3]])
  expect_identical(got[[4]], "caf\u00e9")
  expect_identical(got[[5]], TRUE)
  expect_identical(json_read_files(bind = FALSE, paths, simplify = "none", max_cells = 0, query = "/id"),
                   setNames(list(1L, NULL, NULL, NULL, NULL), paths))
  expect_identical(json_read_files(bind = FALSE, character()), setNames(list(), character()))
  # the same file twice, and a path with ~
  expect_identical(json_read_files(bind = FALSE, paths[c(1, 1)]), setNames(got[c(1, 1)], paths[c(1, 1)]))
  home <- path.expand("~")
  if (startsWith(paths[[1]], home)) {
    tilde <- paste0("~", substring(paths[[1]], nchar(home) + 1L))
    expect_identical(json_read_files(bind = FALSE, tilde)[[1]], got[[1]])
  }
})

test_that("caches made by a later file outlive that file's transient memory", {
  # The first file makes no key and no string, so the caches the files share
  # are made while the second is read; the third must find them intact.
  texts <- c(a.json = "[1, 2]")
  for (i in 1:40) {
    texts[[sprintf("r%02d.json", i)]] <- sprintf(
      '{"alpha": %d, "beta": "b%d", "gamma": [{"k%d": "v"}]}', i, i %% 3L, i %% 5L)
  }
  paths <- write_files(texts)
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  expect_identical(unname(json_read_files(bind = FALSE, paths)), lapply(paths, json_read_file))
})

test_that("json_read_file keeps keys and values from call to call without mixing them up", {
  # The string caches outlive each call: keys and values alike in length
  # and in their first, middle and last bytes, values too long to keep,
  # read one file at a time, in turns, as fields and as vectors.
  alike <- function(mid) paste0(strrep("h", 16), mid, strrep("t", 8))
  keys <- list(c("ab_x_cd", "abxcd", "k", strrep("k", 64)),
               c("ab_y_cd", "abycd", "\u00e9", paste0(strrep("k", 63), "j")),
               sprintf("key%03d", 1:300))
  values <- list(c(alike("a"), "x", strrep("v", 1100), "\u00e9t\u00e9"),
                 c(alike("b"), "y", paste0(strrep("v", 1099), "w"), "\u00e9t\u00e8"),
                 sprintf("value %03d", 1:300))
  doc <- function(k, v) {
    v <- rep_len(v, length(k))
    fields <- paste0('"', k, '":"', v, '"', collapse = ",")
    sprintf('{%s, "all": [%s]}', fields, paste0('"', v, '"', collapse = ","))
  }
  texts <- Map(doc, keys, values)
  names(texts) <- c("a.json", "b.json", "c.json")
  paths <- write_files(texts)
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  expected <- lapply(texts, json_read)
  for (round in 1:3) {
    for (i in c(1, 3, 2, 1)) expect_identical(json_read_file(paths[[i]]), expected[[i]])
  }
  # Options that crossed a process boundary carry empty caches, unused.
  opts <- unserialize(serialize(tovrel:::default_file_options(), NULL))
  expect_identical(.Call(tovrel:::tovrel_read_files, paths, opts), unname(expected))
})

test_that("compressed files and connections go through the file layer", {
  paths <- write_files(texts[1:2])
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  packed <- character()
  for (kind in c("gz", "bz2", "xz")) {
    path <- paste0(paths[[1]], ".", kind)
    con <- switch(kind, gz = gzfile, bz2 = bzfile, xz = xzfile)(path, "wb")
    writeBin(charToRaw(texts[[1]]), con)
    close(con)
    packed[[kind]] <- path
  }
  got <- json_read_files(bind = FALSE, c(paths[[2]], packed, paths[[1]]))
  expect_identical(unname(got), c(list(json_read_file(paths[[2]])),
                                  rep(list(json_read_file(paths[[1]])), 4)))
  expect_identical(json_read_file(packed[["xz"]], query = "/tags/1"), "y")
})

test_that("workers read in processes and give the same value", {
  skip_if(.Platform$OS.type == "windows", "forking is not available")
  many <- setNames(rep(texts, 4), sprintf("f%02d.json", seq_len(4 * length(texts))))
  paths <- write_files(many)
  # small files are read in processes too
  old <- options(tovrel.workers_bytes = 0)
  on.exit({
    options(old)
    unlink(dirname(paths[[1]]), recursive = TRUE)
  })
  expect_identical(json_read_files(bind = FALSE, paths, workers = 2), json_read_files(bind = FALSE, paths))
  # R CMD check allows two processes at most
  expect_identical(json_read_files(bind = FALSE, paths, workers = 2, query = "/0"),
                   json_read_files(bind = FALSE, paths, query = "/0"))
  expect_identical(json_read_files(bind = FALSE, paths[1], workers = 2), json_read_files(bind = FALSE, paths[1]))
  bad <- paths
  writeLines('{"id": 1,}', bad[[9]])
  for (workers in 1:2) {
    err <- expect_error(json_read_files(bind = FALSE, bad, workers = workers), class = "tovrel_parse_error",
                        regexp = sprintf("file '%s': invalid JSON at byte 8", bad[[9]]),
                        fixed = TRUE)
    expect_identical(err$file, bad[[9]])
  }
})

test_that("workers read a small job in this process", {
  paths <- write_files(c(a.json = "[1]", b.json = strrep(" ", 1000)))
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  gone <- file.path(dirname(paths[[1]]), "gone.json")
  cases <- list(
    list(paths = paths, limit = NULL, pays = FALSE),
    list(paths = paths, limit = 0, pays = TRUE),
    list(paths = paths, limit = 500, pays = TRUE),
    # a size not known here may hide a slow read
    list(paths = c(paths, gone), limit = NULL, pays = TRUE),
    list(paths = c(paths, "https://example.org/a.json"), limit = NULL, pays = TRUE),
    # a long list is judged from its first files
    list(paths = rep(paths[[2]], 100), limit = 5e4, pays = TRUE),
    list(paths = rep(paths[[2]], 100), limit = 2e5, pays = FALSE)
  )
  for (case in cases) {
    old <- options(tovrel.workers_bytes = case$limit)
    expect_identical(tovrel:::processes_pay(case$paths), case$pays, info = format(case$limit))
    options(old)
  }
  old <- options(tovrel.workers_bytes = "a lot")
  on.exit(options(old), add = TRUE)
  expect_error(json_read_files(bind = FALSE, paths, workers = 2), class = "tovrel_arg_error",
               regexp = "option `tovrel.workers_bytes` must be a number", fixed = TRUE)
})

test_that("a worker process that dies is a read error naming its files", {
  skip_if(.Platform$OS.type == "windows", "forking is not available")
  skip_if(Sys.which("mkfifo") == "" || Sys.which("ps") == "", "no mkfifo or ps")
  # The files balance as a.json, then b.json and the FIFO (each file weighs
  # what opening it costs): the forked worker waits on the FIFO without a
  # writer until it is killed.
  res <- run_child('
    dir <- tempfile()
    dir.create(dir)
    options(tovrel.workers_bytes = 0)
    paths <- file.path(dir, c("a.json", "b.json", "fifo"))
    for (p in paths[1:2]) writeLines("[1]", p)
    system(paste("mkfifo", paths[[3]]))
    system(sprintf("(sleep 2; kill -9 $(ps -o pid= --ppid %d)) &", Sys.getpid()))
    e <- tryCatch(json_read_files(bind = FALSE, paths, workers = 2), error = identity, warning = identity)
    cat("got:", class(e)[[1]], conditionMessage(e), "\n")', timeout = 60)
  expect_match(child_lines(res, "got: "), paste0(
    "^tovrel_read_error `files\\[\\[2\\]\\]` to `files\\[\\[3\\]\\]`: the process reading them ",
    "stopped without a result \\(was it killed, or out of memory\\?\\) $"))
})

test_that("json_read_files takes the readers' options and warns once per call", {
  paths <- write_files(c(a.json = '{"id": 9007199254740993, "xy": [[1, 2], [3, 4]]}',
                         b.json = '{"id": 9007199254740995, "xy": [[5, 6]]}',
                         c.json = '{"id": 1, "xy": []}'))
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  # a compressed file, read apart from the plain ones, counts in the same warning
  gz <- file.path(dirname(paths[[1]]), "d.json.gz")
  con <- gzfile(gz, "w")
  writeLines('{"id": 9007199254740997, "xy": [[7, 8]]}', con)
  close(con)
  paths <- c(paths, gz)
  old <- options(tovrel.workers_bytes = 0)
  on.exit(options(old), add = TRUE)
  for (workers in 1:2) {
    warnings <- list()
    got <- withCallingHandlers(
      json_read_files(bind = FALSE, paths, matrix = TRUE, workers = workers),
      tovrel_precision_warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }
    )
    expect_length(warnings, 1L)
    expect_identical(warnings[[1]]$rounded, 3)
    expect_identical(got[[1]]$xy, matrix(c(1L, 3L, 2L, 4L), 2))
    expect_identical(json_read_files(bind = FALSE, paths, bigint = "string", query = "/id", workers = workers),
                     setNames(list("9007199254740993", "9007199254740995", 1L, "9007199254740997"), paths))
  }
})

test_that("errors name the file and keep their class", {
  paths <- write_files(c(ok.json = "[1]", bad.json = '{"a": [1, 2,]}',
                         deep.json = paste0(strrep("[", 1001), strrep("]", 1001)),
                         cells.json = '[{"a": 1, "b": 2}, {"a": 3}]'))
  dir <- dirname(paths[[1]])
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(files = paths[1:2], class = "tovrel_parse_error",
         msg = sprintf("file '%s': invalid JSON at byte 11: trailing comma", paths[[2]])),
    list(files = paths[c(1, 3)], class = "tovrel_depth_error",
         msg = sprintf("file '%s': JSON nests deeper than 1000 levels", paths[[3]])),
    list(files = paths[c(1, 4)], class = "tovrel_limit_error", cells = 3,
         msg = sprintf("file '%s': ", paths[[4]])),
    list(files = c(paths[[1]], file.path(dir, "none.json")), class = "tovrel_arg_error",
         msg = sprintf("`files[[2]]`: cannot open '%s': no such file", file.path(dir, "none.json"))),
    list(files = c(paths[[1]], dir), class = "tovrel_arg_error",
         msg = sprintf("`files[[2]]`: '%s' is a folder, not a file", dir))
  )
  for (case in cases) {
    err <- expect_error(json_read_files(bind = FALSE, case$files, max_cells = case$cells %||% 5e7),
                        class = case$class, regexp = case$msg, fixed = TRUE)
    expect_identical(err$file, case$files[[2]], info = case$msg)
  }
  # a parse error shows where, from the file's bytes
  err <- expect_error(json_read_files(bind = FALSE, paths[1:2]), class = "tovrel_parse_error")
  expect_identical(c(err$byte, err$line, err$column), c(11, 1, 12))
  expect_match(conditionMessage(err), "line 1, column 12: {\"a\": [1, 2,]}", fixed = TRUE)
  expect_error(json_read_files(bind = FALSE, c(paths[[1]], NA)), class = "tovrel_arg_error",
               regexp = "`files` must be a character vector of file paths")
  expect_error(json_read_files(bind = FALSE, paths, workers = 0), class = "tovrel_arg_error",
               regexp = "`workers` must be a single whole number")
  expect_error(json_read_files(bind = FALSE, paths, query = "x"), class = "tovrel_arg_error",
               regexp = "`query` must hold JSON Pointers")
})

test_that("json_read_file on a path: errors of the file and of its JSON", {
  paths <- write_files(c(bad.json = "[1,\n2,]", empty.json = "",
                         deep.json = paste0(strrep("[", 1001), strrep("]", 1001))))
  dir <- dirname(paths[[1]])
  on.exit(unlink(dir, recursive = TRUE))
  err <- expect_error(json_read_file(paths[[1]]), class = "tovrel_parse_error",
                      regexp = "^invalid JSON at byte 5: trailing comma is not allowed")
  expect_identical(c(err$byte, err$line, err$column), c(5, 2, 2))
  expect_identical(err$file, paths[[1]])
  err <- expect_error(json_read_file(paths[[3]]), class = "tovrel_depth_error",
                      regexp = "^JSON nests deeper than 1000 levels$")
  expect_identical(err$file, paths[[3]])
  expect_error(json_read_file(paths[[2]]), class = "tovrel_parse_error",
               regexp = "invalid JSON at byte 0: input length is 0", fixed = TRUE)
  expect_error(json_read_file(dir), class = "tovrel_arg_error",
               regexp = sprintf("`file`: '%s' is a folder, not a file", dir), fixed = TRUE)
  expect_error(json_read_file(file.path(dir, "none")), class = "tovrel_arg_error",
               regexp = "`file`: cannot open '.*none': no such file")
  long <- file.path(dir, strrep("x", 250))
  expect_error(json_read_file(long), class = "tovrel_arg_error", regexp = "x{100}\\.\\.\\.': no such")
  # names that R's file() treats specially are plain file names here
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  writeLines("[7]", file.path(dir, "stdin"))
  expect_identical(json_read_file("stdin"), 7L)
  expect_error(json_read_file("file://localhost/x.json"), class = "tovrel_arg_error",
               regexp = "no such file")
})

test_that("running out of memory reading a file is a memory error naming it, at any stage", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # A million distinct strings: 103 MB of text, its parse and its R strings.
  # Under the smaller limits the file's buffer or the parse runs out, under
  # the larger ones R's own allocations; the largest is enough.
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "strings.json")
  writeLines(paste0("[", paste0('"', sprintf("%099d", seq_len(1e6)), '"', collapse = ","), "]"), path)
  outcomes <- character()
  for (limit in c(200, 450, 700, 2000) * 1000) {
    res <- run_child(sprintf('
      for (f in c("json_read_file", "json_read_files")) {
        read <- if (f == "json_read_files") function(x) json_read_files(x, bind = FALSE) else get(f)
        out <- tryCatch({ read(%s); "value" },
                        error = function(e) paste(class(e)[[1]], conditionMessage(e), identical(e$file, %s)))
        cat("outcome:", f, out, "\n")
      }', deparse(path), deparse(path)), limit = sprintf("ulimit -v %d", as.integer(limit)))
    # (R itself may not start under the smallest limit on some systems.)
    outcomes <- c(outcomes, child_lines(res, "outcome: "))
  }
  failed <- outcomes[!endsWith(outcomes, " value ")]
  expect_true(all(grepl(paste0(
    "^json_read_files? tovrel_memory_error `files?(\\[\\[1\\]\\])?`: (cannot read '.*strings.json': ",
    "not enough memory|out of memory reading [0-9]+ bytes).* TRUE $"), failed)), info = paste(failed, collapse = "\n"))
  expect_false(any(grepl("for 0 bytes", failed)))
  expect_gte(length(failed), 2L)
  expect_identical(tail(outcomes, 2L), c("json_read_file value ", "json_read_files value "))
})

test_that("a path that is not a regular file is read through the file layer", {
  skip_if_not(file.exists("/dev/null"), "no /dev/null")
  expect_error(json_read_files(bind = FALSE, c("/dev/null")), class = "tovrel_parse_error",
               regexp = "file '/dev/null': invalid JSON at byte 0: input length is 0", fixed = TRUE)
})

test_that("a budget left to scale grows to the document's byte count, file by file", {
  records <- '[{"a": 1, "b": 2}, {"c": 3}]'  # 2 rows x 3 columns, 28 bytes
  paths <- write_files(list(r.json = records, big.json = paste0(records, strrep(" ", 100))))
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  opts <- list(simplify = 1L, max_cells = 5, max_cells_scale = FALSE)
  expect_error(.Call("tovrel_read", records, opts, PACKAGE = "tovrel"), class = "tovrel_limit_error")
  expect_error(.Call("tovrel_read_files", paths[[1]], opts, PACKAGE = "tovrel"),
               class = "tovrel_limit_error")
  opts$max_cells_scale <- TRUE
  expect_s3_class(.Call("tovrel_read", records, opts, PACKAGE = "tovrel"), "data.frame")
  opts$max_cells <- 2
  got <- .Call("tovrel_read_files", paths, opts, PACKAGE = "tovrel")
  expect_s3_class(got[[1]], "data.frame")
  expect_s3_class(got[[2]], "data.frame")
})

test_that("on_error = \"skip\" leaves out the files that do not read, keeping their places", {
  dir <- tempfile()
  paths <- write_files(list("a.json" = "[1]", "b.json" = '{"a":', "c.json" = "[2,]"), dir)
  on.exit(unlink(dir, recursive = TRUE))
  gz <- file.path(dir, c("d.json.gz", "e.json.gz"))
  for (i in 1:2) {
    con <- gzfile(gz[[i]], "w")
    writeLines(c("[", "[3]")[[i]], con)
    close(con)
  }
  files <- c(paths, gz, file.path(dir, "none.json"))
  expected_skip <- structure(data.frame(
    file = files[c(2, 3, 4, 6)], byte = c(5, 2, 2, NA),
    message = c("unexpected end of data", "trailing comma is not allowed", "unexpected end of data",
                sprintf("cannot open '%s': no such file", files[[6]]))
  ), count = 4)
  expect_error(json_read_files(bind = FALSE, files), class = "tovrel_parse_error", regexp = "b\\.json")
  for (workers in 1:2) {
    expect_warning(got <- json_read_files(bind = FALSE, files, on_error = "skip", workers = workers),
                   "^skipped 4 files that could not be read \\(files '.*b\\.json', '.*c\\.json', '.*d\\.json\\.gz', '.*none\\.json'\\)$",
                   class = "tovrel_skip_warning")
    expect_identical(got, structure(setNames(list(1L, NULL, NULL, NULL, 3L, NULL), files),
                                    skipped = expected_skip), info = workers)
  }
  # what one relaxation reads is not skipped
  expect_identical(suppressWarnings(json_read_files(bind = FALSE, files, on_error = "skip", allow = "trailing_commas"))[[3]], 2L)
})

test_that("bind = TRUE makes one data frame of the records of every file, arrays and NDJSON alike", {
  paths <- write_files(list(
    "a.json" = '[{"id": 1, "gross": 100}, {"id": 2, "name": "b"}]',
    "b.ndjson" = '{"id": 3, "gross": 2767891499}\n{"id": 4, "ok": true}\n',
    "c.json" = '{"id": 5, "geo": {"lat": 1.5}}',
    "d.json" = "[]",
    "e.ndjson.gz" = ""
  ))
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  con <- gzfile(paths[[5]], "wb")
  writeLines(c('{"id": 6}', '{"id": 7}'), con)
  close(con)
  got <- json_read_files(paths)
  expect_identical(names(got), c("file", "id", "gross", "name", "ok", "geo"))
  expect_identical(got$file, paths[c(1, 1, 2, 2, 3, 5, 5)])
  expect_identical(got$id, 1:7)
  expect_identical(got$gross, c(100, NA, 2767891499, NA, NA, NA, NA))
  expect_identical(got$geo, data.frame(lat = c(NA, NA, NA, NA, 1.5, NA, NA)))
  expect_identical(json_read_files(paths, id = NULL), got[-1])
  # Types that do not widen losslessly are read again with the prototype
  # of all the records: numbers among strings keep their exact digits.
  more <- write_files(list("f.json" = '[{"id": 8, "name": 0.1}]', "g.json" = '{"id": 9, "name": "x"}'))
  on.exit(unlink(dirname(more[[1]]), recursive = TRUE), add = TRUE)
  both <- json_read_files(c(paths, more))
  expect_identical(both$name, c(NA, "b", rep(NA, 5), "0.1", "x"))
  expect_identical(json_read_files(paths, col_types = c(id = "double"))$id, as.double(1:7))
  expect_identical(json_read_files(character()), data.frame(file = character()))
})

test_that("bind = TRUE: a file without records is an error naming it, or skipped", {
  paths <- write_files(list("a.json" = '[{"id": 1}]', "b.json" = "3", "c.json" = '[{"id": 2,}]'))
  on.exit(unlink(dirname(paths[[1]]), recursive = TRUE))
  shown <- function(x) gsub(dirname(paths[[1]]), "<dir>", x, fixed = TRUE)
  expect_snapshot(error = TRUE, transform = shown, {
    json_read_files(paths[1:2])
    json_read_files(paths[c(1, 3)])
    json_read_files(paths, query = "/id")
    json_read_files(paths, id = NA)
  })
  got <- expect_warning(json_read_files(paths, on_error = "skip"), class = "tovrel_skip_warning")
  expect_identical(json_read_files(paths[1]), data.frame(file = paths[1], id = 1L))
  skipped <- suppressWarnings(attr(json_read_files(paths, on_error = "skip"), "skipped"))
  expect_identical(skipped$file, paths[2:3])
})
