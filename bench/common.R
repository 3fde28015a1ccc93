# Set-up shared by the benchmark scripts: the peer packages, the sample
# data, the machine's description, the timing helper and the sections of
# RESULTS.md. Sourced by run.R and scaling.R, which `make bench` runs from
# the repository root with tovrel installed in .lib.

bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 0L) return(normalizePath("bench"))
  dirname(normalizePath(file[[1L]]))
}

# The number of records of the large workloads; TOVREL_BENCH_N makes a
# quick run possible (the figures in RESULTS.md are for 1e6).
bench_n <- function() {
  n <- as.numeric(Sys.getenv("TOVREL_BENCH_N", "1e6"))
  if (is.na(n) || n < 1) stop("TOVREL_BENCH_N must be a positive number")
  as.integer(n)
}

# ---- peers ---------------------------------------------------------------

# The library that peers go to: the site library when it is writable (so
# `make clean` does not throw them away), else the first on the path.
peer_lib <- function() {
  libs <- unique(c(.Library.site, .libPaths()))
  libs <- libs[dir.exists(libs) & file.access(libs, 2L) == 0L]
  libs[[1L]]
}

# Another R process may be installing the package right now; its lock
# folder says so. Wait for it (at most `limit` seconds) instead of racing it.
wait_for_install <- function(pkg, limit = 1800) {
  locks <- file.path(.libPaths(), paste0("00LOCK-", pkg))
  waited <- 0
  while (any(dir.exists(locks)) && waited < limit) {
    if (waited == 0) message("waiting for another installation of ", pkg, " to finish")
    Sys.sleep(10)
    waited <- waited + 10
  }
}

ensure_peers <- function(pkgs = c("jsonlite", "RcppSimdJson", "bench")) {
  for (pkg in pkgs) {
    if (requireNamespace(pkg, quietly = TRUE)) next
    wait_for_install(pkg)
    if (requireNamespace(pkg, quietly = TRUE)) next
    message("installing ", pkg, " for the benchmarks")
    utils::install.packages(pkg, lib = peer_lib(), quiet = TRUE, Ncpus = 2L)
    if (!requireNamespace(pkg, quietly = TRUE)) stop("could not install ", pkg)
  }
}

# ---- data ----------------------------------------------------------------

# The folder of twitter.json and friends: TOVREL_DATA, else shared/data in
# the repository's folder or one of its parents.
data_dir <- function(from = dirname(bench_dir())) {
  env <- Sys.getenv("TOVREL_DATA")
  if (nzchar(env)) return(normalizePath(env))
  dir <- normalizePath(from)
  repeat {
    candidate <- file.path(dir, "shared", "data")
    if (dir.exists(candidate)) return(candidate)
    parent <- dirname(dir)
    if (parent == dir) stop("cannot find shared/data; set TOVREL_DATA")
    dir <- parent
  }
}

read_bytes <- function(path) readBin(path, "raw", file.size(path))

as_text <- function(bytes) {
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  text
}

# JSON text of `n` records: integer, double, string, logical and nullable
# columns, the key "tag" missing from about one record in five. Made with
# sprintf so it does not depend on the writer being measured.
records_lines <- function(n, seed = 42L) {
  set.seed(seed)
  score <- sprintf("%.15g", round(rnorm(n, 50, 15), 4))
  score[sample.int(n, n %/% 10)] <- "null"
  count <- as.character(sample.int(1000L, n, replace = TRUE))
  count[sample.int(n, n %/% 10)] <- "null"
  tag <- sprintf(',"tag":"t%d"', sample.int(50L, n, replace = TRUE))
  tag[sample.int(n, n %/% 5)] <- ""
  sprintf(
    '{"id":%d,"x":%.15g,"name":"user_%d","active":%s,"score":%s,"count":%s%s}',
    seq_len(n), runif(n, -1e3, 1e3), sample.int(1e4, n, replace = TRUE),
    sample(c("true", "false"), n, replace = TRUE), score, count, tag
  )
}

records_json <- function(lines) paste0("[", paste(lines, collapse = ","), "]")

# A data frame of `n` rows with one column of each kind the writer knows.
write_frame <- function(n, seed = 7L) {
  set.seed(seed)
  with_na <- function(x) {
    x[sample.int(n, n %/% 20)] <- NA
    x
  }
  data.frame(
    int = with_na(sample.int(1e6L, n, replace = TRUE)),
    dbl = with_na(rnorm(n, 0, 1e4)),
    chr = with_na(sprintf("item %d", sample.int(1e5L, n, replace = TRUE))),
    lgl = with_na(sample(c(TRUE, FALSE), n, replace = TRUE)),
    fct = with_na(factor(sample(c("red", "green", "blue", "grey"), n, replace = TRUE))),
    date = with_na(as.Date("1990-01-01") + sample.int(15000L, n, replace = TRUE)),
    time = with_na(as.POSIXct(1.6e9 + runif(n, 0, 1e8), origin = "1970-01-01", tz = "UTC")),
    stringsAsFactors = FALSE
  )
}

# A list of `n` small named lists, as an API client would build them.
write_records <- function(n, seed = 9L) {
  set.seed(seed)
  ids <- seq_len(n)
  names <- sprintf("user %d", sample.int(1e4L, n, replace = TRUE))
  scores <- round(runif(n, 0, 100), 2)
  flags <- sample(c(TRUE, FALSE), n, replace = TRUE)
  lapply(ids, function(i) {
    list(id = ids[[i]], name = names[[i]], score = scores[[i]], ok = flags[[i]],
         tags = c("a", "b"))
  })
}

# ---- many small files ------------------------------------------------------

# 766 files of 5 to 50 KB in `dir`, shaped like CLDR's: objects of objects
# of strings.
cldr_files <- function(dir, n = 766L, seed = 3L) {
  set.seed(seed)
  words <- c("January", "February", "March", "Monday", "Tuesday", "narrow",
             "abbreviated", "wide", "format", "stand-alone", "era", "AM", "PM")
  paths <- file.path(dir, sprintf("cldr-%03d.json", seq_len(n)))
  for (i in seq_len(n)) {
    target <- runif(1L, 5e3, 5e4)
    sections <- list()
    size <- 0
    while (size < target) {
      m <- sample(5:30, 1L)
      section <- as.list(sprintf("%s %d", sample(words, m, TRUE), sample.int(99L, m, TRUE)))
      names(section) <- sprintf("k%d_%s", seq_len(m), sample(words, m, TRUE))
      sections[[sprintf("section%d", length(sections) + 1L)]] <- section
      size <- size + sum(nchar(names(section))) + sum(nchar(unlist(section))) + 8 * m
    }
    doc <- list(main = list(xx = list(
      identity = list(version = list(cldrVersion = "44"), language = "xx"),
      dates = sections
    )))
    writeLines(jsonlite::toJSON(doc, auto_unbox = TRUE), paths[[i]])
  }
  paths
}

# 300 files of one tweet each, from twitter.json in `data`.
tweet_files <- function(dir, data, n = 300L) {
  statuses <- jsonlite::fromJSON(file.path(data, "twitter.json"), simplifyVector = FALSE)$statuses
  paths <- file.path(dir, sprintf("tweet-%03d.json", seq_len(n)))
  for (i in seq_len(n)) {
    status <- statuses[[(i - 1L) %% length(statuses) + 1L]]
    writeLines(jsonlite::toJSON(status, auto_unbox = TRUE, null = "null", digits = NA), paths[[i]])
  }
  paths
}

# `n` files of `lo` to `hi` bytes, each an array of tweets from
# twitter.json in `data`.
tweet_array_files <- function(dir, data, n, lo, hi, seed = 5L) {
  statuses <- jsonlite::fromJSON(file.path(data, "twitter.json"), simplifyVector = FALSE)$statuses
  texts <- vapply(statuses, function(s) {
    as.character(jsonlite::toJSON(s, auto_unbox = TRUE, null = "null", digits = NA))
  }, "")
  set.seed(seed)
  paths <- file.path(dir, sprintf("tweets-%04d.json", seq_len(n)))
  for (i in seq_len(n)) {
    target <- stats::runif(1L, lo, hi)
    picked <- character()
    while (sum(nchar(picked, "bytes")) + length(picked) + 2 < target) {
      picked <- c(picked, texts[[sample.int(length(texts), 1L)]])
    }
    # The last tweet is cut back to what fits, as a shorter record.
    text <- paste0("[", paste(picked, collapse = ","), "]")
    if (length(picked) > 1L && nchar(text, "bytes") > hi) {
      text <- paste0("[", paste(picked[-length(picked)], collapse = ","), "]")
    }
    writeLines(text, paths[[i]])
  }
  paths
}

# `n` copies of the file at `path` in `dir`.
file_copies <- function(dir, path, n) {
  paths <- file.path(dir, sprintf("copy-%04d-%s", seq_len(n), basename(path)))
  file.copy(rep(path, n), paths)
  paths
}

# The same 4-column records (an integer id, a double, a name among 10,000,
# a boolean) as NDJSON and as one JSON array written by tovrel, and as CSV
# written by data.table::fwrite: a list of the three paths.
records4_files <- function(n, seed = 1L) {
  set.seed(seed)
  df <- data.frame(id = seq_len(n), x = round(runif(n, -1e3, 1e3), 6),
                   name = sprintf("user_%d", sample.int(1e4, n, TRUE)),
                   active = sample(c(TRUE, FALSE), n, TRUE))
  paths <- list(ndjson = tempfile(fileext = ".ndjson"), array = tempfile(fileext = ".json"),
                csv = tempfile(fileext = ".csv"))
  tovrel::json_write_ndjson_file(df, paths$ndjson, auto_unbox = TRUE, progress = FALSE)
  tovrel::json_write_file(df, paths$array)
  data.table::fwrite(df, paths$csv)
  paths
}

# ---- machine -------------------------------------------------------------

machine_lines <- function(pkgs) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[[1L]]) else "unknown CPU"
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  mem <- as.numeric(gsub("[^0-9]", "", mem)) * 1024
  versions <- vapply(pkgs, function(p) as.character(utils::packageVersion(p)), "")
  info <- tovrel::json_build_info()
  c(
    sprintf("- Date: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    sprintf("- CPU: %s, %d cores, %s of memory", cpu, parallel::detectCores(), fmt_bytes(mem)),
    sprintf("- %s on %s", R.version.string, utils::sessionInfo()$running),
    sprintf("- Packages: %s", paste(sprintf("%s %s", pkgs, versions), collapse = ", ")),
    sprintf("- tovrel built with yyjson %s, -O2", info$yyjson),
    sprintf("- Load average when the run began: %s (other processes share this machine)", load_at_start)
  )
}

# ---- timing --------------------------------------------------------------

# One timed call: its wall time, or its error.
first_run <- function(expr, env) {
  start <- bench::hires_time()
  err <- tryCatch({
    eval(expr, env)
    NA_character_
  }, error = function(e) conditionMessage(e))
  elapsed <- as.numeric(bench::hires_time() - start)
  if (!is.na(err)) message("  failed: ", err)
  list(elapsed = if (is.na(err)) elapsed else NA_real_, error = err)
}

# One untimed call under R's memory profiling: the bytes of the R vectors it
# allocates, as bench counts them (pages of small vectors are not counted).
# Profiling slows a call that makes many vectors, so no timing comes from
# this run. The profile is read here rather than with bench's parser, which
# is slow on the million entries that a large call leaves.
r_alloc_bytes <- function(expr, env) {
  file <- tempfile()
  on.exit(unlink(file))
  gc()
  utils::Rprofmem(file, threshold = 1)
  tryCatch(eval(expr, env), finally = utils::Rprofmem(NULL))
  if (!file.exists(file)) return(0)
  sizes <- sub(" :.*", "", grep("^[0-9]+ :", readLines(file), value = TRUE))
  sum(as.numeric(sizes))
}

# Times the expressions of one workload (a named list, one per package).
# Each runs once first, which catches its errors and, for a call slower
# than `slow` seconds, is its timing (with two more runs below 10 s). The others are then timed with
# bench::mark in interleaved rounds, so that load from other processes on
# this machine falls on every package alike; the median is over all timed
# runs, garbage collections included. A last, untimed run of each measures
# its R memory, as bench::mark does apart from its timed runs.
time_workload <- function(exprs, env, rounds = 5L, round_time = 0.2, slow = 2) {
  first <- lapply(exprs, first_run, env = env)
  times <- lapply(first, function(f) if (!is.na(f$elapsed) && f$elapsed >= slow) f$elapsed else numeric())
  fast <- names(exprs)[vapply(first, function(f) !is.na(f$elapsed) && f$elapsed < slow, NA)]
  for (round in seq_len(rounds)) {
    for (pkg in fast) {
      typical <- if (length(times[[pkg]])) stats::median(times[[pkg]]) else first[[pkg]]$elapsed
      k <- as.integer(max(1, min(50, round_time / max(typical, 1e-6))))
      m <- bench::mark(exprs = list(exprs[[pkg]]), env = env, iterations = k,
                       memory = FALSE, check = FALSE, filter_gc = FALSE)
      times[[pkg]] <- c(times[[pkg]], as.numeric(m$time[[1L]]))
    }
  }
  # A call of a few seconds gets two more runs, for a median of three.
  medium <- names(exprs)[vapply(first, function(f) isTRUE(f$elapsed >= slow && f$elapsed < 10), NA)]
  for (pkg in medium) {
    for (i in 1:2) times[[pkg]] <- c(times[[pkg]], first_run(exprs[[pkg]], env)$elapsed)
  }
  memory <- function(pkg) {
    if (is.na(first[[pkg]]$error)) r_alloc_bytes(exprs[[pkg]], env) else NA_real_
  }
  data.frame(
    package = names(exprs),
    median = vapply(times, function(t) if (length(t)) stats::median(t) else NA_real_, 0),
    best = vapply(times, function(t) if (length(t)) min(t) else NA_real_, 0),
    mem = vapply(names(exprs), memory, 0),
    runs = lengths(times),
    error = vapply(first, `[[`, "", "error"),
    row.names = NULL
  )
}

# ---- targets ---------------------------------------------------------------

# A target: its label, the goal, tovrel's call, the reference's call and the
# bound on the ratio. `faster` targets are reference time / tovrel time of
# at least `bound`; the others are tovrel time / reference time of at most
# `bound`.
target <- function(label, goal, tovrel, reference, bound, faster) {
  list(label = label, goal = goal, tovrel = tovrel, reference = reference,
       bound = bound, faster = faster)
}

# Times each target beside its reference (`tag` prefixes the progress
# messages) and gives the table of their ratios and verdicts.
target_table <- function(cases, inputs, tag) {
  rows <- list()
  for (cs in cases) {
    message(tag, "  ", cs$label, ": ", cs$goal)
    t <- suppressWarnings(time_workload(list(tovrel = cs$tovrel, reference = cs$reference), inputs))
    ratio <- if (cs$faster) t$median[[2L]] / t$median[[1L]] else t$median[[1L]] / t$median[[2L]]
    best <- if (cs$faster) t$best[[2L]] / t$best[[1L]] else t$best[[1L]] / t$best[[2L]]
    met <- if (cs$faster) ratio >= cs$bound else ratio <= cs$bound
    rows[[length(rows) + 1L]] <- target_row(cs$label, cs$goal, fmt_time(t$median), ratio, best,
                                            met, t$runs, load_average())
  }
  do.call(rbind, rows)
}

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
}
load_at_start <- load_average()

# ---- formatting ------------------------------------------------------------

fmt_time <- function(s) {
  ifelse(is.na(s), "–",
    ifelse(s >= 1, sprintf("%.2f s", s),
      ifelse(s >= 1e-3, sprintf("%.1f ms", s * 1e3), sprintf("%.0f µs", s * 1e6))))
}

fmt_bytes <- function(b) {
  units <- c("B", "KB", "MB", "GB")
  out <- character(length(b))
  for (i in seq_along(b)) {
    if (is.na(b[[i]])) {
      out[[i]] <- "–"
      next
    }
    k <- if (b[[i]] < 1024) 1L else min(4L, floor(log(b[[i]], 1024)) + 1L)
    out[[i]] <- if (k == 1L) sprintf("%.0f B", b[[i]]) else sprintf("%.1f %s", b[[i]] / 1024^(k - 1L), units[[k]])
  }
  out
}

fmt_ratio <- function(r) {
  ifelse(is.na(r), "–", ifelse(r < 10, sprintf("%.2fx", r), sprintf("%.1fx", r)))
}

# A row of a table of targets: the workload, its target, tovrel's and the
# reference's figures as shown, the ratio, that of the best runs, whether
# the target is met (NA: no verdict) and the runs of each.
target_row <- function(label, goal, shown, ratio, best, met, runs, load = NULL) {
  row <- data.frame(
    Workload = label, Target = goal, tovrel = shown[[1L]], reference = shown[[2L]],
    Ratio = fmt_ratio(ratio), "Ratio of the best runs" = fmt_ratio(best),
    Verdict = if (is.na(met)) "–" else if (met) "met" else "MISSED",
    runs = paste(runs, collapse = "/"), check.names = FALSE
  )
  # The load average when the row was measured: both sides share it.
  if (!is.null(load)) row$`load (1, 5, 15 min)` <- load
  row
}

md_table <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  rows <- apply(as.matrix(df), 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, rows)
}

# ---- wide logs ---------------------------------------------------------------

# n log lines of 12 fields, as a web server writes them.
wide_log_lines <- function(n) {
  set.seed(1)
  data.frame(
    id = seq_len(n), time = format(as.POSIXct("2024-03-01", tz = "UTC") + seq_len(n), "%Y-%m-%dT%H:%M:%SZ"),
    user = sample(c("ana", "bo", "chen", "dee"), n, TRUE),
    page = sample(c("/home", "/orders", "/cart"), n, TRUE), ms = round(runif(n, 1, 500), 1),
    ok = sample(c(TRUE, FALSE), n, TRUE),
    agent = sample(c("Mozilla/5.0 (X11; Linux x86_64)", "curl/8.1"), n, TRUE),
    ip = sprintf("10.%d.%d.%d", sample(255, n, TRUE), sample(255, n, TRUE), sample(255, n, TRUE)),
    bytes = sample(1e6, n, TRUE), referrer = sample(c("https://example.org/a", "https://example.org/b"), n, TRUE),
    status = sample(c(200L, 404L, 500L), n, TRUE), region = sample(c("eu", "us", "ap"), n, TRUE)
  )
}

# ---- RESULTS.md ------------------------------------------------------------

# Replaces the named section of RESULTS.md (between two HTML comments), or
# appends it, so that run.R and scaling.R can each be run alone.
write_section <- function(name, lines, file = file.path(bench_dir(), "RESULTS.md")) {
  begin <- sprintf("<!-- begin %s -->", name)
  end <- sprintf("<!-- end %s -->", name)
  old <- if (file.exists(file)) {
    readLines(file, encoding = "UTF-8")
  } else {
    c("# tovrel benchmarks", "", "<!-- begin main -->", "<!-- end main -->", "",
      "<!-- begin scaling -->", "<!-- end scaling -->")
  }
  block <- c(begin, lines, end)
  from <- match(begin, old)
  to <- match(end, old)
  new <- if (!is.na(from) && !is.na(to) && to > from) {
    c(old[seq_len(from - 1L)], block, old[-seq_len(to)])
  } else {
    c(old, "", block)
  }
  writeLines(enc2utf8(new), file, useBytes = TRUE)
}
