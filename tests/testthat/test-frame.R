test_that("build information reports yyjson and the fixed limits", {
  info <- json_build_info()
  expect_identical(names(info), c("yyjson", "max_depth", "max_df_cells", "max_xlen"))
  expect_identical(info$yyjson, "0.12.0")
  expect_identical(info$max_depth, 1000L)
  expect_identical(info$max_df_cells, 5e7)
  expect_identical(info$max_xlen, 2^52)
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
