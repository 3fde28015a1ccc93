test_that("?tovrel links every exported function", {
  rd <- tools::Rd_db("tovrel")[["tovrel-package.Rd"]]
  skip_if(is.null(rd), "the help pages are not installed")
  text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
                collapse = "\n")
  exported <- getNamespaceExports("tovrel")
  missing <- exported[!vapply(exported, function(f) grepl(paste0(f, "()"), text, fixed = TRUE), NA)]
  expect_identical(missing, character(0))
})
