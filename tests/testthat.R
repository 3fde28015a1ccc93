library(testthat)
library(tovrel)

test_check("tovrel")
