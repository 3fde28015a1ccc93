# A call may be entered again while it runs: R handlers run from the
# interrupt polls inside a read or write (a handler that reads JSON and
# resumes, a GUI event loop). The nested call must not disturb the state of
# the outer one: its string caches, its error context, its native buffers.
# A child R sends itself SIGINT before each outer call; each interrupt is
# handled by nested reads, a collection and fresh strings (which reuse
# whatever the collection freed), then resumed, and while the outer call runs
# the handler has the next signal sent (six in all), so that later interrupt
# polls of the outer call enter the handler too. The strings of the nested calls
# appear nowhere else in the child, so a collection frees them.

test_that("calls nested in interrupt handlers leave the outer call intact", {
  skip_on_os("windows")
  res <- run_child(r"(
    hits <- 0
    sent <- 0
    armed <- 0  # signals still to send during the current outer call
    interrupt_me <- function() {
      sent <<- sent + 1
      tools::pskill(Sys.getpid(), tools::SIGINT)
    }
    # The next signal comes from outside a little later, once the handler
    # that sends it has resumed the outer call.
    interrupt_me_soon <- function() {
      sent <<- sent + 1
      system(sprintf("sh -c 'sleep 0.02; kill -INT %d' &", Sys.getpid()))
    }
    nested <- function() {
      invisible(json_write_ndjson(list(list(q = 1))))
      invisible(json_read_ndjson('1\n2', data_frame = FALSE))
      invisible(json_read_ndjson('{"zqk":1,"s":"n"}\n{"zqk":2.5,"s":"m"}', data_frame = TRUE))
      invisible(json_read('[{"zqk":1},{"zqk":2}]'))
      invisible(json_read('{"zqk":1}'))
      invisible(gc())
      junk <<- paste0("Q", 100:999)
    }
    outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
    run <- function(expr) {
      armed <<- 6
      h <- hits
      interrupt_me()
      v <- outcome(expr)
      armed <<- 0
      # A signal still on its way is handled here, however busy the machine.
      for (i in 1:600) if (hits < sent) Sys.sleep(0.05) else break
      during <<- c(during, hits - h)
      v
    }
    deep <- paste0(strrep("[", 1001), strrep("]", 1001))
    keys <- paste0("[", strrep('{"a":1},', 3e5), strrep('{"zqk":2},', 2e4), '{"zqk":2}]')
    ndjson <- paste0('1\n[', strrep("1,", 3e5), deep, "]\n")
    records <- list(list(a = 1), c(as.list(rep(1, 3e5)), list(new.env())))
    flat <- paste(rep('{"a":1,"s":"x"}', 3e5), collapse = "\n")
    # Functions are loaded on first use; a handler that met one half loaded
    # would fail, so every function is used once first.
    nested()
    invisible(list(json_read("[1]", simplify = "none"), json_read_ndjson("1", simplify = "none", data_frame = FALSE),
                   json_write_ndjson(list(1))))
    during <- integer()
    out <- withCallingHandlers({
      r <- list(
        keys = run(unique(vapply(json_read(keys, simplify = "none"), names, ""))),
        keys_df = run(names(json_read(keys, simplify = "strict"))),
        ndjson = run(json_read_ndjson(ndjson, simplify = "none", data_frame = FALSE)),
        records = run(json_write_ndjson(records)),
        flat = run({
          df <- json_read_ndjson(flat, data_frame = TRUE)
          c(names(df), nrow(df), class(df$a), unique(df$s))
        })
      )
      r
    }, interrupt = function(c) {
      hits <<- hits + 1
      nested()
      if (armed > 0) {
        armed <<- armed - 1
        interrupt_me_soon()
      }
      invokeRestart("resume")
    })
    cat(sprintf("during: %s\n", paste(during, collapse = " ")))
    for (n in names(out)) cat(sprintf("result %s: %s\n", n, paste(out[[n]], collapse = " ")))
    cat("done\n")
  )", timeout = 300)
  expect_true("done" %in% res$output, info = paste(tail(res$output, 20), collapse = "\n"))
  during <- as.integer(strsplit(child_lines(res, "during: "), " ")[[1]])
  expect_true(all(during >= 2), info = paste(during, collapse = " "))
  expect_identical(child_lines(res, "result "), c(
    "keys: a zqk",
    "keys_df: a zqk",
    "ndjson: error: line 2: JSON nests deeper than 1000 levels",
    "records: error: record 2: cannot serialize an R object of type 'environment'",
    "flat: a s 300000 integer x"
  ))
})
