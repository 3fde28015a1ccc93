# json_read_files(workers = ): files read in other R processes, one batch of
# files per process, and the values gathered here in file order.

# Reads `files` in processes: `workers` is a number of processes or a
# cluster of parallel::makeCluster(). Each process hands back its values or
# its first error, which is raised here with its class, so that the first
# failing file in order is reported; the precision warnings of all the
# processes make one warning here, and so do their type warnings.
read_paths_parallel <- function(paths, files, opts, workers) {
  call <- sys.call(-1)
  cluster <- if (inherits(workers, "cluster")) workers
  count <- if (is.null(cluster)) workers else length(cluster)
  batches <- file_batches(paths, min(count, length(paths)))
  parts <- if (!is.null(cluster)) {
    read_on_cluster(cluster, files, batches, opts, call)
  } else if (.Platform$OS.type == "windows") {
    cluster <- parallel::makePSOCKcluster(length(batches))
    on.exit(parallel::stopCluster(cluster))
    read_on_cluster(cluster, files, batches, opts, call)
  } else {
    read_forked(batches, function(idx) read_batch_here(paths[idx], files[idx], opts, idx[[1L]]), call)
  }
  for (i in seq_along(parts)) {
    part <- parts[[i]]
    if (inherits(part, "condition")) stop(part)
    if (!is.list(part) || is.null(part$values)) batch_lost(batches[[i]], call)
  }
  tally <- precision_tally()
  types <- type_tally()
  for (part in parts) {
    tally$add(part$counts)
    types$add(part$types)
  }
  tally$report()
  types$report()
  out <- unlist(lapply(unname(parts), `[[`, "values"), recursive = FALSE, use.names = FALSE)
  skipped <- Reduce(skipped_join, lapply(unname(parts), `[[`, "skipped"), NULL)
  if (!is.null(skipped)) attr(out, "skipped") <- skipped
  out
}

# Whether reading `paths` in other processes may pay: a fork costs about
# what reading 8 MB here does (and the values still come back serialized),
# so files of fewer bytes in all are read here, unless the size of one is
# unknown (a URL, a FIFO or device, a file not found), whose reading may
# wait on more than this machine's disk. Judged from the first files.
processes_pay <- function(paths) {
  limit <- session_setting("workers_bytes")
  if (limit == 0) return(TRUE)
  # The first files stand for the rest of a long list: a stat per file
  # costs as much as reading a small one.
  probe <- if (length(paths) > 64L) paths[seq_len(32L)] else paths
  size <- suppressWarnings(file.size(probe))
  anyNA(size) || any(size == 0) || mean(size) * length(paths) >= limit
}

# The positions of `paths` in at most `n` contiguous batches, the heaviest
# as light as can be: a file weighs its size plus a fixed cost for opening
# it (sizes that cannot be had here, of URLs or of files only a cluster's
# nodes see, weigh that cost alone). The least bound on a batch's weight
# that n batches filled in turn can meet is found by bisection.
file_batches <- function(paths, n) {
  size <- suppressWarnings(file.size(paths))
  ends <- cumsum(ifelse(is.na(size), 0, size) + 4096)
  fill <- function(bound) {
    last <- 0L
    for (k in seq_len(n)) {
      last <- c(last, findInterval((if (last[[k]]) ends[[last[[k]]]] else 0) + bound, ends))
      if (last[[k + 1L]] == length(ends)) break
    }
    last
  }
  low <- max(diff(c(0, ends)), ends[[length(ends)]] / n)
  high <- ends[[length(ends)]]
  for (i in 1:40) {
    mid <- (low + high) / 2
    last <- fill(mid)
    if (last[[length(last)]] == length(ends)) high <- mid else low <- mid
  }
  last <- fill(high)
  lapply(seq_len(length(last) - 1L), function(k) seq.int(last[[k]] + 1L, last[[k + 1L]]))
}

# Reads the files of a batch: their values, the precision warnings' counts
# and the files skipped, or the error that stopped the batch.
read_batch_here <- function(paths, shown, opts, first) {
  tally <- precision_tally()
  types <- type_tally()
  tryCatch({
    values <- withCallingHandlers(
      read_paths(paths, shown, opts, first = first),
      tovrel_precision_warning = tally$handler,
      tovrel_type_warning = types$handler
    )
    list(values = values, counts = tally$counts(), types = types$state(),
         skipped = attr(values, "skipped"))
  }, error = function(e) e)
}

# The same in a cluster's node: the paths are expanded there, as the node
# sees them.
read_batch_on_node <- function(batch, opts) {
  read_batch_here(expand_tilde(batch$files), batch$files, opts, batch$first)
}

# This process reads the first batch while forked processes read the
# others: one fork fewer, and the values of that batch need no copy. A
# process that dies (killed, or out of memory) leaves its value NULL. Should
# this process stop first (an error in its batch, an interrupt), the others
# are stopped; on every way out, none outlives the call.
read_forked <- function(batches, read, call = NULL) {
  jobs <- list()
  collected <- FALSE
  parent <- Sys.getpid()
  # Collected, the processes are ending: they are waited for all the same.
  # Else what this process read is let go first: reading what the others
  # sent before they were stopped needs memory, which may be short.
  on.exit(if (collected) .Call(tovrel_processes, job_pids(jobs), FALSE) else {
    first <- rest <- NULL
    stop_jobs(jobs)
  })
  for (idx in batches[-1L]) {
    # The fork and the record of its process, with no interrupt between.
    suspendInterrupts(jobs[[length(jobs) + 1L]] <- tryCatch(
      parallel::mcparallel(read(idx)),
      error = function(e) {
        # A forked process that failed to send its value (short of memory)
        # ends here: it must not go on as a copy of this one.
        if (Sys.getpid() != parent) .Call(tovrel_exit_child)
        processes_failed(e, call)
      }
    ))
  }
  first <- read(batches[[1L]])
  if (inherits(first, "condition")) stop(first)
  rest <- tryCatch(collect_jobs(jobs), error = function(e) processes_failed(e, call))
  collected <- TRUE
  c(list(first), rest)
}

# The values the processes of `jobs` send, in order; NULL for one that
# ended without sending (reported by the caller, not by mccollect()'s
# warning). A value is read whole before an interrupt may land: one cut
# short would leave its pipe half read, and what is read next from it
# would be taken for a length.
collect_jobs <- function(jobs) {
  pids <- as.character(job_pids(jobs))
  out <- vector("list", length(jobs))
  waiting <- rep(TRUE, length(jobs))
  while (any(waiting)) {
    got <- suspendInterrupts(suppressWarnings(
      parallel::mccollect(jobs[waiting], wait = FALSE, timeout = 0.1)
    ))
    at <- match(names(got), pids)
    out[at] <- got
    waiting[at] <- FALSE
  }
  out
}

# Kills the processes of `jobs` and waits for them, whatever happens
# meanwhile: an interrupt waits until they are gone, and an error of
# parallel's reading what they sent (after an interrupt cut it short) is
# passed over. The error or interrupt that stopped the call goes on.
stop_jobs <- function(jobs) {
  if (!length(jobs)) return(invisible())
  pids <- job_pids(jobs)
  suspendInterrupts({
    # Killed natively: short of memory, R may fail to load tools.
    .Call(tovrel_processes, pids, TRUE)
    invisible(gc())
    # Reading to the end closes the pipes, and parallel waits for the
    # processes; here too, should that fail.
    tryCatch(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)), error = function(e) NULL)
    .Call(tovrel_processes, pids, FALSE)
  })
  invisible()
}

job_pids <- function(jobs) vapply(jobs, function(job) as.integer(job$pid), 0L)

# An error of R's, or of parallel's, while forking the processes or
# collecting their values (their own failures come back as values): short
# of memory it is a "tovrel_memory_error", else a "tovrel_read_error".
processes_failed <- function(e, call) {
  msg <- conditionMessage(e)
  if (inherits(e, "tovrel_error") || is_time_limit(e)) stop(e)
  # Fixed strings: a regular expression needs memory, which is short.
  short <- c("cannot allocate", "memory exhausted", "vector is too large", "unable to fork")
  if (any(vapply(short, grepl, NA, msg, fixed = TRUE))) {
    abort_io("tovrel_memory_error",
             sprintf("`files`: cannot read the files in processes: not enough memory (%s)", msg_text(msg)), call)
  }
  abort_read(sprintf("`files`: the processes reading the files failed: %s", msg_text(msg)), call)
}

# One batch per node of the cluster. Options that hold native objects of
# this process (the string cache) stay here.
read_on_cluster <- function(cluster, files, batches, opts, call) {
  opts$string_cache <- NULL
  work <- lapply(batches, function(idx) list(files = files[idx], first = idx[[1L]]))
  tryCatch(
    parallel::clusterApply(cluster, work, read_batch_on_node, opts = opts),
    error = function(e) {
      msg <- conditionMessage(e)
      # A node lacking the package gets the work without its functions.
      hint <- if (grepl("no package called .tovrel.|could not find function \"read_batch", msg)) {
        paste0("; is tovrel installed on every node? Install it there (install.packages(\"tovrel\")",
               " in each node's R, or R CMD INSTALL of its source)")
      } else ""
      abort_read(sprintf("the cluster stopped without a result: %s%s", msg_text(msg), hint), call)
    }
  )
}

batch_lost <- function(idx, call) {
  which <- if (length(idx) == 1L) sprintf("`files[[%d]]`: the process reading it", idx) else
    sprintf("`files[[%d]]` to `files[[%d]]`: the process reading them", idx[[1L]], idx[[length(idx)]])
  abort_read(paste(which, "stopped without a result (was it killed, or out of memory?)"), call)
}
