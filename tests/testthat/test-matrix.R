# matrix = TRUE: arrays of equal arrays as matrices and arrays, as
# jsonlite's simplifyMatrix makes them.

test_that("arrays of equal arrays become matrices, one row per inner array", {
  cases <- list(
    list(json = "[[1, 2], [3, 4]]", expected = matrix(c(1L, 3L, 2L, 4L), 2)),
    list(json = "[[1], [2]]", expected = matrix(1:2, 2, 1)),
    list(json = "[[1, 2]]", expected = matrix(1:2, 1, 2)),
    list(json = "[[1, null], [2.5, 3]]", expected = matrix(c(1, 2.5, NA, 3), 2)),
    list(json = "[[true, false], [1, 2]]", expected = matrix(c(1L, 1L, 0L, 2L), 2)),
    list(json = "[[null, null]]", expected = matrix(NA, 1, 2)),
    list(json = '[["a", "b"], ["c", null]]', expected = matrix(c("a", "c", "b", NA), 2)),
    list(json = "[[0.5, 1.5], [2.5, 3.5], [4.5, 5.5]]", expected = matrix(c(0.5, 2.5, 4.5, 1.5, 3.5, 5.5), 3)),
    # deeper nesting of equal shapes: arrays, x[i, j, k] being [i][j][k]
    list(json = "[[[1, 2], [3, 4]], [[5, 6], [7, 8]]]",
         expected = array(c(1L, 5L, 3L, 7L, 2L, 6L, 4L, 8L), c(2, 2, 2))),
    list(json = "[[[1, 2]], [[3, 4]]]", expected = array(c(1L, 3L, 2L, 4L), c(2, 1, 2))),
    # anything else stays a list, whose elements are tried on their own
    list(json = "[[1, 2], [3]]", expected = list(1:2, 3L)),
    list(json = "[[], []]", expected = list(list(), list())),
    list(json = "[[1, 2], 3]", expected = list(1:2, 3L)),
    list(json = "[[[1, 2], [3]], [[5, 6], [7, 8]]]",
         expected = list(list(1:2, 3L), matrix(c(5L, 7L, 6L, 8L), 2))),
    list(json = "[[[1, 2], [3, 4]], [5, 6]]", expected = list(matrix(c(1L, 3L, 2L, 4L), 2), 5:6)),
    list(json = "[[1, [2]], [3, [4]]]", expected = list(list(1L, 2L), list(3L, 4L))),
    list(json = '[[{"a": 1}], [{"a": 2}]]',
         expected = list(data.frame(a = 1L), data.frame(a = 2L))),
    list(json = '[[1, "a"], [2, "b"]]', expected = list(list(1L, "a"), list(2L, "b")),
         mixed = matrix(c("1", "2", "a", "b"), 2))
  )
  for (case in cases) {
    expect_identical(json_read(case$json, matrix = TRUE, simplify = "strict"), case$expected,
                     info = case$json)
    mixed <- if (is.null(case$mixed)) case$expected else case$mixed
    expect_identical(json_read(case$json, matrix = TRUE, simplify = "mixed"), mixed, info = case$json)
  }
})

test_that("matrices are made wherever arrays are read, unless matrix = FALSE", {
  expect_identical(json_read("[[1, 2], [3, 4]]"), matrix(c(1L, 3L, 2L, 4L), 2))
  expect_identical(json_read("[[1, 2], [3, 4]]", matrix = FALSE), list(1:2, 3:4))
  expect_identical(json_read("[[1, 2], [3, 4]]", matrix = TRUE, simplify = "none"),
                   list(list(1L, 2L), list(3L, 4L)))
  df <- json_read('[{"id": 1, "xy": [[1, 2], [3, 4]]}, {"id": 2, "xy": [[5, 6]]}]', matrix = TRUE)
  expect_identical(df$xy, list(matrix(c(1L, 3L, 2L, 4L), 2), matrix(5:6, 1)))
  geo <- json_read('{"type": "Polygon", "coordinates": [[[0.5, 1], [2, 3.5], [0.5, 1]]]}', matrix = TRUE)
  expect_identical(geo$coordinates, array(c(0.5, 2, 0.5, 1, 3.5, 1), c(1, 3, 2)))
  lines <- json_read_ndjson("[[1, 2], [3, 4]]\n[[true]]\n", matrix = TRUE, data_frame = FALSE)
  expect_identical(lines, list(matrix(c(1L, 3L, 2L, 4L), 2), matrix(TRUE, 1, 1)))
})

test_that("large matrices fill every cell in place", {
  set.seed(5)
  m <- matrix(round(runif(140000, -180, 180), 6), ncol = 2)
  json <- paste0("[", paste(sprintf("[%s,%s]", format(m[, 1], digits = 15), format(m[, 2], digits = 15)),
                            collapse = ","), "]")
  expect_identical(json_read(json, matrix = TRUE), m)
  ints <- matrix(sample.int(1e5, 3 * 4 * 5), 3 * 4)
  a <- array(ints, c(3, 4, 5))
  nested <- paste0("[", paste(apply(a, 1, function(plane) {
    paste0("[", paste(apply(plane, 1, function(row) paste0("[", paste(row, collapse = ","), "]")),
                      collapse = ","), "]")
  }), collapse = ","), "]")
  expect_identical(json_read(nested, matrix = TRUE), a)
})

test_that("nesting limits hold for matrices as for lists", {
  nest <- function(k, inner = "1") paste0(strrep("[", k), inner, strrep("]", k))
  # 1000 levels: the innermost 32 make an array, the others lists
  value <- json_read(nest(1000), matrix = TRUE)
  for (i in seq_len(1000 - 32)) value <- value[[1L]]
  expect_identical(dim(value), rep(1L, 32))
  expect_error(json_read(nest(1001), matrix = TRUE), class = "tovrel_depth_error",
               regexp = "JSON nests deeper than 1000 levels")
  expect_error(json_read(nest(1001, "1,2"), matrix = TRUE), class = "tovrel_depth_error")
})
