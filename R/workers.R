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
    read_forked(batches, function(idx) read_batch_here(paths[idx], files[idx], opts, idx[[1L]]))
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
# are stopped.
read_forked <- function(batches, read) {
  jobs <- lapply(batches[-1L], function(idx) parallel::mcparallel(read(idx)))
  collected <- FALSE
  on.exit(if (!collected) stop_jobs(jobs))
  first <- read(batches[[1L]])
  if (inherits(first, "condition")) stop(first)
  # A process that died is reported below, not by mccollect()'s warning.
  rest <- if (length(jobs)) suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  collected <- TRUE
  c(list(first), unname(rest))
}

stop_jobs <- function(jobs) {
  for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
  if (length(jobs)) suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
}

# One batch per node of the cluster. Options that hold native objects of
# this process (the string cache) stay here.
read_on_cluster <- function(cluster, files, batches, opts, call) {
  opts$string_cache <- NULL
  work <- lapply(batches, function(idx) list(files = files[idx], first = idx[[1L]]))
  tryCatch(
    parallel::clusterApply(cluster, work, read_batch_on_node, opts = opts),
    error = function(e) {
      abort_read(sprintf("the cluster stopped without a result: %s", msg_text(conditionMessage(e))), call)
    }
  )
}

batch_lost <- function(idx, call) {
  which <- if (length(idx) == 1L) sprintf("`files[[%d]]`: the process reading it", idx) else
    sprintf("`files[[%d]]` to `files[[%d]]`: the process reading them", idx[[1L]], idx[[length(idx)]])
  abort_read(paste(which, "stopped without a result (was it killed, or out of memory?)"), call)
}
