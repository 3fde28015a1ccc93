# A short tour of tovrel on the sample data in inst/extdata.
library(tovrel)
cat("tovrel", format(packageVersion("tovrel")), "on yyjson", json_build_info()$yyjson, "\n")
