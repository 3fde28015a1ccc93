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
