# A query of top-level keys with data_frame = TRUE takes the NDJSON
# scanner, which keeps the queried keys only: its results, warnings and
# errors must be those of the general query path (tovrel.general_path).

query_both <- function(text, query, ...) {
  ndjson_both(function() json_read_ndjson(text, data_frame = TRUE, query = query, ...))
}

test_that("a query of top-level keys reads as the general way does", {
  log <- paste0('{"id":1,"user":"ana","ms":12.5,"ok":true,"tags":["a"],"meta":{"x":1}}\n',
                '{"id":2,"user":null,"ms":7,"extra":"z"}\n',
                '\n',
                '{"id":3,"ms":null,"user":"bo\\u00e9","ok":false}\n')
  cases <- list(
    # text, query, whether the scanner reads it, further arguments
    list('{"a":1,"b":"x"}\n{"a":2.5,"c":"y"}\n{"c":null}', c("/b", "/a"), TRUE),
    list('{"a":1}\n{"b":2}', c(first = "/nothing", "/a"), TRUE),
    list('{"a":1}\n{"a":2}', c("/a", x = "/a"), TRUE),
    list('{"a/b":1,"a~b":2,"":3}', c("/a~1b", "/a~0b", "/"), TRUE),
    list('{"\\u00e9":1,"k":2}', c("/\u00e9", "/k"), FALSE),
    list('{"k":1,"\\u00e9":2}\n{"k":3}', "/k", FALSE),
    list('{"a":1,"big":12345678901234567890}', "/a", TRUE),
    list('{"a":9007199254740993}\n{"a":1.5}', "/a", TRUE),
    list('{"a":12345678901234567890}', "/a", FALSE, list(bigint = "string")),
    list('{"a":12345678901234567890}', "/a", FALSE, list(bigint = "integer64")),
    list('{"a":1}\n{"a":"x"}', "/a", FALSE),
    list('{"a":1}\n{"a":"x"}', "/a", FALSE, list(simplify = "mixed")),
    list('{"a":[1,2]}\n{"a":{"b":1}}', "/a", FALSE),
    list('{"a":1,"n":{"b":[1]}}', "/a", FALSE),
    list('{"a":1,"a":2}', "/a", FALSE),
    list('{"a":1,"b":2,"b":3}', "/a", FALSE),
    list('{"a":1}\n[1,2]\n"x"', c("/a", "/0"), FALSE),
    list('{"a":{"b":1}}', c("/a/b", "/a"), FALSE),
    list('{"a":1}', "", FALSE),
    list('{"a":1}\n{"a":', "/a", FALSE),
    list('{"a":1,"b":01}', "/a", FALSE),
    list('{"a":1,"b":-0.25,"c":123456789012345678.5}\n{"a":2,"b":1.5e3}', "/a", TRUE),
    list('{"a":1,"b":1.}', "/a", FALSE),
    list('{"a":1,"b":2.5.3}', "/a", FALSE),
    list('{"a":1,"b":1.5e400}', "/a", FALSE),
    list('{"a":1}\n{"a":}\n{"a":3}', "/a", FALSE, list(on_error = "skip")),
    list('\xef\xbb\xbf{"a":1}\r\n{"a":2}\r\n', "/a", TRUE),
    list('', c("/a", "/b"), TRUE),
    list(log, c("/user", "/ms"), FALSE),
    list(gsub(',"tags":\\["a"\\],"meta":\\{"x":1\\}', "", log), c("/user", "/ms", "/ok"), TRUE),
    list('{"a":1}', "/a", FALSE, list(col_types = c(a = "double")))
  )
  for (case in cases) {
    text <- case[[1]]
    args <- c(list(text, case[[2]]), if (length(case) > 3) case[[4]])
    both <- do.call(query_both, args)
    expect_identical(both$fast, both$general, info = text)
    extra <- if (length(case) > 3) case[[4]] else list()
    extra$on_error <- NULL
    if (!is.null(extra$col_types)) next
    chunks <- tryCatch(do.call(ndjson_fast_chunks, c(list(charToRaw(text), query = case[[2]]), extra)),
                       error = function(e) 0)
    expect_identical(chunks, as.numeric(case[[3]]), info = text)
  }
})

test_that("a query's errors and warnings are the general way's", {
  expect_error(json_read_ndjson('{"a":1,"z":2}\n{"a":2,"z":tru}', data_frame = TRUE, query = "/a"),
               "invalid JSON on line 2", class = "tovrel_parse_error")
  expect_warning(
    out <- json_read_ndjson('{"a":9007199254740993,"b":9007199254740995}', data_frame = TRUE,
                            query = "/a"),
    "1 integer"
  )
  expect_identical(out$a, 9007199254740992)
  expect_warning(
    skipped <- json_read_ndjson('{"a":1}\n{"a":x}\n{"a":3}', data_frame = TRUE, query = "/a",
                                on_error = "skip"),
    "skipped 1 line"
  )
  expect_identical(skipped$a, c(1L, 3L))
  expect_identical(attr(skipped, "skipped")$line, 2)
})

test_that("the file reader and the stream read a query the fast way as the general way", {
  set.seed(21)
  lines <- sprintf('{"id":%d,"user":"%s","ms":%s,"ok":%s,"note":"%s"}', 1:300,
                   sample(c("ana", "bo", "chen"), 300, TRUE), round(runif(300, 0, 99), 1),
                   sample(c("true", "false", "null"), 300, TRUE), sample(c("x", "y\\n"), 300, TRUE))
  lines[150] <- '{"id":150,"user":7,"ms":1}'  # a type change in the middle chunk
  file <- tempfile(fileext = ".ndjson")
  on.exit(unlink(file))
  writeLines(lines, file)
  query <- c(who = "/user", "/ms", "/absent")
  chunks <- function() {
    out <- list()
    json_stream_ndjson(file, function(df) out[[length(out) + 1L]] <<- df, query = query,
                       chunk_lines = 100, progress = FALSE, simplify = "strict")
    out
  }
  both <- ndjson_both(chunks)
  expect_identical(both$fast, both$general)
  streamed <- chunks()
  expect_identical(names(streamed[[1]]), c("who", "ms", "absent"))
  expect_type(streamed[[2]]$who, "list")
  expect_type(streamed[[3]]$who, "character")
  both <- ndjson_both(function() {
    json_read_ndjson_file(file, data_frame = TRUE, query = query, progress = FALSE)
  })
  expect_identical(both$fast, both$general)
})

test_that("keys left out stay unconverted on every thread", {
  # Rounded integers under a key left out are not warned of, whatever the threads.
  lines <- sprintf('{"id":%d,"big":9007199254740993,"user":"u%d"}', 1:10000, 1:10000 %% 7)
  x <- charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
  reads <- list(
    query = function(threads) json_read_ndjson(x, data_frame = TRUE, query = c("/id", "/user"),
                                               threads = threads),
    col_types = function(threads) {
      json_read_ndjson(x, data_frame = TRUE, col_types = data.frame(id = integer()),
                       threads = threads)
    }
  )
  for (read in names(reads)) {
    two <- ndjson_outcome(reads[[read]](2))
    expect_identical(two, ndjson_outcome(reads[[read]](1)), info = read)
    expect_identical(two$warnings, character(), info = read)
  }
})
