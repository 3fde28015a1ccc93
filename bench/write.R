# Writing speed: tovrel::json_write() against jsonlite::toJSON(digits = NA)
# (full precision, as tovrel writes) on a data frame of 1e6 rows and on a
# list of 1e5 small records, and json_write_each() against a loop of
# json_write() on 2e4 of those records. Prints the median elapsed time of each (with
# bench::mark) and the median CPU time, and their ratios; on a busy machine
# the CPU times are the steadier comparison.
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

# Runs f `iterations` times under bench::mark; gives the median elapsed and
# the median CPU (user + system) seconds of those runs.
timing <- function(f, iterations) {
  cpu <- numeric(0)
  run <- function() {
    cpu[length(cpu) + 1L] <<- sum(system.time(f(), gcFirst = FALSE)[1:2])
  }
  res <- bench::mark(run(), iterations = iterations, check = FALSE,
                     memory = FALSE, filter_gc = FALSE)
  c(real = as.numeric(res$median), cpu = median(cpu))
}

compare <- function(label, x, auto_unbox, iterations = c(5, 2)) {
  ours <- timing(function() json_write(x, auto_unbox = auto_unbox), iterations[1])
  theirs <- timing(function() {
    jsonlite::toJSON(x, digits = NA, auto_unbox = auto_unbox,
                     POSIXt = "ISO8601", UTC = TRUE)
  }, iterations[2])
  cat(sprintf(
    "%-25s elapsed: tovrel %6.3f s, jsonlite %7.3f s, %5.1fx | CPU: tovrel %6.3f s, jsonlite %7.3f s, %5.1fx\n",
    label, ours[["real"]], theirs[["real"]], theirs[["real"]] / ours[["real"]],
    ours[["cpu"]], theirs[["cpu"]], theirs[["cpu"]] / ours[["cpu"]]
  ))
}

compare("data frame, 1e6 rows x 7", df, auto_unbox = FALSE)
compare("list of 1e5 named lists", records, auto_unbox = TRUE)

# json_write_each(): one text per element, against an R loop over
# json_write() (the way to fill a JSON column without it) and over
# jsonlite::toJSON().
each_records <- records[seq_len(2e4)]
ours <- timing(function() json_write_each(each_records, auto_unbox = TRUE), 5)
loop <- timing(function() vapply(each_records, json_write, "", auto_unbox = TRUE), 2)
theirs <- timing(function() {
  vapply(each_records, function(r) jsonlite::toJSON(r, digits = NA, auto_unbox = TRUE), "")
}, 2)
cat(sprintf(
  "%-25s elapsed: json_write_each %6.3f s, vapply(json_write) %6.3f s (%5.1fx), vapply(toJSON) %6.3f s (%5.1fx)\n",
  "each of 2e4 named lists", ours[["real"]], loop[["real"]], loop[["real"]] / ours[["real"]],
  theirs[["real"]], theirs[["real"]] / ours[["real"]]
))
