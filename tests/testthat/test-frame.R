test_that("build information reports yyjson and the fixed limits", {
  info <- json_build_info()
  expect_identical(names(info), c("yyjson", "max_depth", "max_df_cells", "max_xlen"))
  expect_identical(info$yyjson, "0.12.0")
  expect_identical(info$max_depth, 1000L)
  expect_identical(info$max_df_cells, 5e7)
  expect_identical(info$max_xlen, 2^52)
})

test_that("exactly the nine routines are registered, with R checking arity", {
  routines <- getDLLRegisteredRoutines("tovrel")$.Call
  expect_identical(
    unname(vapply(routines, `[[`, "", "name")),
    c("tovrel_parse_str", "tovrel_parse_raw", "tovrel_validate_str",
      "tovrel_validate_raw", "tovrel_write", "tovrel_parse_ndjson_str",
      "tovrel_parse_ndjson_raw", "tovrel_write_lines", "tovrel_build_info")
  )
  expect_identical(
    unname(vapply(routines, `[[`, 0L, "numParameters")),
    c(3L, 3L, 1L, 1L, 4L, 3L, 3L, 3L, 0L)
  )
  expect_error(.Call("tovrel_build_info", 1, PACKAGE = "tovrel"), "arguments")
})
