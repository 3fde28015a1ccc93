# json_read_files(bind = FALSE, workers = ): batches of files read in other processes.

test_that("files go in contiguous batches of about the same size", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  sized <- function(sizes) {
    paths <- file.path(dir, sprintf("f%d.json", seq_along(sizes)))
    for (i in seq_along(sizes)) writeBin(charToRaw(strrep(" ", sizes[[i]])), paths[[i]])
    paths
  }
  cases <- list(
    list(sizes = rep(10, 4), n = 2, batches = list(1:2, 3:4)),
    list(sizes = rep(10, 5), n = 2, batches = list(1:3, 4:5)),
    # one big file balances many small ones
    list(sizes = c(1e6, rep(10, 6)), n = 2, batches = list(1L, 2:7)),
    list(sizes = c(rep(10, 6), 1e6), n = 2, batches = list(1:6, 7L)),
    list(sizes = rep(1e5, 6), n = 3, batches = list(1:2, 3:4, 5:6)),
    # a file that is not there weighs what opening one costs
    list(sizes = rep(10, 3), n = 3, batches = list(1L, 2L, 3L), missing = 2)
  )
  for (case in cases) {
    paths <- sized(case$sizes)
    if (!is.null(case$missing)) unlink(paths[case$missing])
    expect_identical(tovrel:::file_batches(paths, case$n), case$batches,
                     info = paste(case$sizes, collapse = " "))
    unlink(paths)
  }
})

test_that("a cluster's nodes read one batch each and give the same value", {
  cluster <- parallel::makePSOCKcluster(2L)
  on.exit(try(parallel::stopCluster(cluster), silent = TRUE), add = TRUE)
  # the nodes load the package under test
  parallel::clusterCall(cluster, function(lib) .libPaths(c(lib, .libPaths())),
                        dirname(find.package("tovrel")))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  texts <- c('{"id": 9007199254740993, "v": [1, 2]}', '[{"a": 1}, {"a": 2}]', '"caf\u00e9"',
             '{"id": 9007199254740995}', "null")
  paths <- file.path(dir, sprintf("f%d.json", seq_along(texts)))
  for (i in seq_along(texts)) writeBin(charToRaw(enc2utf8(texts[[i]])), paths[[i]])

  expect_warning(got <- json_read_files(bind = FALSE, paths, workers = cluster), class = "tovrel_precision_warning",
                 regexp = "2 integers")
  expect_identical(got, suppressWarnings(json_read_files(bind = FALSE, paths)))
  expect_identical(json_read_files(bind = FALSE, paths[[2]], workers = cluster, query = "/0/a"),
                   setNames(list(1L), paths[[2]]))

  bad <- c(paths, file.path(dir, "bad.json"))
  writeLines('{"id": 1,}', bad[[6]])
  err <- expect_error(json_read_files(bind = FALSE, bad, workers = cluster), class = "tovrel_parse_error",
                      regexp = sprintf("file '%s': invalid JSON at byte 8", bad[[6]]), fixed = TRUE)
  expect_identical(err$file, bad[[6]])
  expect_warning(skipped <- json_read_files(bind = FALSE, bad, workers = cluster, on_error = "skip", bigint = "string"),
                 class = "tovrel_skip_warning", regexp = "^skipped 1 file")
  expect_null(skipped[[6]])
  expect_identical(skipped[1:5], json_read_files(bind = FALSE, paths, bigint = "string"))

  # a node that is gone is a read error
  try(parallel::clusterCall(cluster[2], function() quit(save = "no")), silent = TRUE)
  expect_error(suppressWarnings(json_read_files(bind = FALSE, paths, workers = cluster)), class = "tovrel_read_error",
               regexp = "^the cluster stopped without a result: ")
})

test_that("a cluster of no nodes, or nodes without tovrel, are told apart", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines("[1]", path)
  cluster <- parallel::makePSOCKcluster(1L)
  on.exit(try(parallel::stopCluster(cluster), silent = TRUE), add = TRUE)
  expect_snapshot(error = TRUE, json_read_files(path, workers = cluster[0]))
  # The node keeps to R's own libraries.
  parallel::clusterEvalQ(cluster, invisible(.libPaths(character())))
  skip_if(any(unlist(parallel::clusterEvalQ(cluster, nzchar(system.file(package = "tovrel"))))),
          "tovrel is installed where every R finds it")
  expect_snapshot(error = TRUE, json_read_files(path, workers = cluster))
})

test_that("an error of forking or collecting the processes is classed", {
  cases <- list(
    list(msg = "memory exhausted (limit reached?)", class = "tovrel_memory_error"),
    list(msg = "vector is too large", class = "tovrel_memory_error"),
    list(msg = "unable to fork, possible reason: Cannot allocate memory", class = "tovrel_memory_error"),
    list(msg = "invalid 'child' argument", class = "tovrel_read_error")
  )
  for (case in cases) {
    expect_error(tovrel:::processes_failed(simpleError(case$msg), NULL), class = case$class,
                 regexp = case$msg, fixed = TRUE)
  }
})

test_that("interrupted, workers give an interrupt and leave no process behind", {
  skip_on_os("windows")
  skip_if(Sys.which("ps") == "", "no ps to list child processes")
  res <- run_child(c(child_definitions(), r"(
    options(tovrel.workers_bytes = 0)
    dir <- tempfile()
    dir.create(dir)
    paths <- file.path(dir, sprintf("%03d.json", 1:32))
    work <- sized_work(function(n) {
      doc <- paste0("[", strrep('{"a":[1,2,3],"b":"xyz"},', 2e3 * n), "0]")
      for (p in paths) writeLines(doc, p)
      function() json_read_files(paths, workers = 3, bind = FALSE)
    })
    # Interrupts that land in the forks, in this process's batch and in
    # the collection of the others' values.
    for (share in c(0.02, 0.1, 0.3, 0.5, 0.7, 0.9)) {
      cat("ended:", stopped_run(work, by = "signal", share = share)$how, "\n")
    }
    left <- system(sprintf("ps --ppid %d -o pid=,stat=,args=", Sys.getpid()), intern = TRUE)
    cat("left:", length(grep("exec/R", left)), "\n")
    cat("after:", identical(json_read_files(paths[1:2], workers = 2, bind = FALSE), json_read_files(paths[1:2], bind = FALSE)), "\n")
  )"))
  ended <- trimws(child_lines(res, "ended: "))
  info <- paste(res$output, collapse = "\n")
  expect_length(ended, 6)
  expect_true(all(ended %in% c("interrupt", "value")), info = info)
  expect_true("interrupt" %in% ended, info = info)
  expect_identical(trimws(child_lines(res, "left: ")), "0", info = info)
  expect_identical(trimws(child_lines(res, "after: ")), "TRUE", info = info)
})
