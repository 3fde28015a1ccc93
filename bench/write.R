# Writing speed: tovrel::json_write() against jsonlite::toJSON(digits = NA)
# (full precision, as tovrel writes) on a data frame of 1e6 rows and on a
# list of 1e5 small records.
#
#   Rscript bench/write.R          (after make install; uses ./.lib)
suppressPackageStartupMessages({
  if (dir.exists(".lib")) .libPaths(c(normalizePath(".lib"), .libPaths()))
  library(tovrel)
  library(bench)
  library(jsonlite)
})

set.seed(1)
n <- 1e6
df <- data.frame(
  id = seq_len(n),
  value = rnorm(n),
  name = sample(c("alpha", "beta", "gamma", "delta", NA), n, TRUE),
  flag = sample(c(TRUE, FALSE, NA), n, TRUE),
  group = factor(sample(letters[1:5], n, TRUE)),
  day = as.Date("2000-01-01") + sample.int(9000, n, TRUE),
  time = as.POSIXct("2020-01-01", tz = "UTC") + runif(n, 0, 1e8),
  stringsAsFactors = FALSE
)

records <- lapply(seq_len(1e5), function(i) {
  list(id = i, name = paste0("user", i), score = i / 7, active = i %% 2 == 0,
       tags = c("a", "b"))
})

compare <- function(label, x, auto_unbox) {
  res <- bench::mark(
    tovrel = json_write(x, auto_unbox = auto_unbox),
    jsonlite = jsonlite::toJSON(x, digits = NA, auto_unbox = auto_unbox,
                                POSIXt = "ISO8601", UTC = TRUE),
    check = FALSE, iterations = 3, memory = FALSE, filter_gc = FALSE
  )
  med <- as.numeric(res$median)
  cat(sprintf("%-28s tovrel %8.3f s   jsonlite %8.3f s   ratio %6.1fx\n",
              label, med[1], med[2], med[2] / med[1]))
  invisible(res)
}

compare("data frame, 1e6 rows x 7", df, auto_unbox = FALSE)
compare("list of 1e5 named lists", records, auto_unbox = TRUE)
