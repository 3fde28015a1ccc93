# Arrays of flat records take the record scanner of NDJSON; whatever they
# read must come out as the general read of the document makes it, errors
# and warnings included (the option tovrel.general_path turns the scanner
# off). Arrays are made large enough for the scanner to be tried.

# An array of `records` (strings of JSON objects), repeated to at least
# 20000 bytes, then `tail` elements, with `sep` between elements.
records_array <- function(records, tail = character(), sep = ",", open = "[", close = "]") {
  times <- ceiling(20000 / sum(nchar(records, "bytes") + 1))
  paste0(open, paste(c(rep(records, times), tail), collapse = sep), close)
}

test_that("arrays of records read as the general way reads them", {
  flat <- c('{"id":1,"name":"ann","score":2.5,"ok":true}',
            '{"id":2,"name":"b\\u00e9\\n\\ud83d\\ude00","score":null,"ok":false}',
            '{"name":"caf\u00e9","id":-3,"extra":1e3}', "{}")
  cases <- list(
    list(flat),
    list(flat, sep = " ,\n\t", open = "\ufeff \n[\r\n", close = "\n]\n "),
    list(flat, tail = '{"id":4.5,"name":"d"}'),
    list(flat, tail = '{"id":"text"}'),                       # strings among numbers
    list(flat, tail = '{"id":{"nested":1}}'),
    list(flat, tail = '{"id":[1,2]}'),
    list(flat, tail = "1"),                                   # not all records
    list(flat, tail = "null"),
    list(flat, tail = '{"id":1,"id":2}'),                     # a key twice
    list(flat, tail = '{"i\\u0064":7}'),                      # an escaped key
    list(flat, tail = '{"s":"\\u0000"}'),
    list(flat, tail = '{"s":"a\nb"}'),                        # a line feed in a string
    list(flat, tail = '{"big":9007199254740993}'),
    list(flat, tail = '{"big":123456789012345678901234567890}'),
    list(flat, tail = '{"r":1e400}'),
    list(flat, tail = '{"id":1'),                             # invalid
    list(flat, tail = '{"id":1},'),                           # a trailing comma
    list(flat, close = "] x"),
    list(flat, close = "]]")
  )
  settings <- list(list(), list(simplify = "mixed"), list(simplify = "none"),
                   list(bigint = "string"), list(bigint = "integer64"), list(max_cells = 30),
                   list(max_cells = 0), list(nested = "flatten"), list(allow = "json5"),
                   # col_types: by name, a full prototype, two of the columns
                   list(col_types = c(id = "integer", name = "character", extra = "json")),
                   list(col_types = data.frame(id = double(), name = character(),
                                               score = double(), ok = logical())),
                   list(col_types = data.frame(ok = logical(), name = factor()),
                        threads = 2))
  for (case in cases) {
    x <- do.call(records_array, case)
    for (s in settings) {
      expect_same_ways(function() do.call(json_read, c(list(x), s)),
                       info = paste(deparse(s), substr(x, nchar(x) - 60, nchar(x))))
    }
  }
})

test_that("an array of records reads as the same records as NDJSON", {
  records <- c('{"a":1,"b":"x"}', '{"b":"y","c":2.5}', '{"a":null,"c":true}')
  x <- records_array(records, sep = ",\n")
  lines <- strsplit(substr(x, 2, nchar(x) - 1), ",\n", fixed = TRUE)[[1]]
  expected <- json_read_ndjson(paste(lines, collapse = "\n"), data_frame = TRUE)
  expect_identical(json_read(x), expected)
  expect_identical(json_read(charToRaw(x)), expected)
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines(x, path, useBytes = TRUE)
  expect_identical(json_read_file(path), expected)
  expect_identical(unname(json_read_files(bind = FALSE, c(path, path))), list(expected, expected))
})

test_that("an array of records that fails gives the general way's error", {
  x <- records_array('{"a":1,"b":"x"}', tail = '{"a":1,"b":}')
  expect_error(json_read(x), class = "tovrel_parse_error",
               regexp = sprintf("invalid JSON at byte %d", nchar(x) - 2))
  x <- records_array('{"a":1,"b":"x"}')
  expect_error(json_read(x, max_cells = 10), class = "tovrel_limit_error", regexp = "cells")
})
