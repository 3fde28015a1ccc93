as_json <- function(x) structure(x, class = "json")

test_that("a json vector is written as its documents, not as strings", {
  cases <- list(
    # One document is the document itself, whatever auto_unbox says.
    list(as_json('{"a":[1,2]}'), '{"a":[1,2]}', '{"a":[1,2]}'),
    list(as_json(c("1", '"x"', "null", "[]")), '[1,"x",null,[]]', '[1,"x",null,[]]'),
    list(as_json(character(0)), "[]", "[]"),
    list(I(as_json("true")), "[true]", "[true]"),
    list(as_json(c(a = "1", b = "{}")), '{"a":1,"b":{}}', '{"a":1,"b":{}}'),
    list(list(a = as_json("[1]"), b = 2), '{"a":[1],"b":[2]}', '{"a":[1],"b":2}'),
    # The text goes in as it is: numbers, escapes and spaces unchanged.
    list(as_json(c("1.50", "-0", "1e400", '"caf\\u00e9 \\/"', '{"k" : [ 1 ]}')),
         '[1.50,-0,1e400,"caf\\u00e9 \\/",{"k" : [ 1 ]}]', NULL),
    # A byte order mark may start a document, but is not carried into one.
    list(as_json("\ufeff[1]"), "[1]", "[1]")
  )
  for (case in cases) {
    expect_identical(json_write(case[[1]]), json_text(case[[2]]))
    if (!is.null(case[[3]])) {
      expect_identical(json_write(case[[1]], auto_unbox = TRUE), json_text(case[[3]]))
    }
  }
  # json_write() output composes; an R string in another encoding is converted.
  parts <- list(a = json_write(list(x = 1:2)), b = json_write("caf\u00e9"))
  expect_identical(json_write(parts), json_write(list(a = list(x = 1:2), b = "caf\u00e9")))
  latin1 <- as_json(iconv('"caf\u00e9"', "UTF-8", "latin1"))
  expect_identical(Encoding(unclass(latin1)), "latin1")
  expect_identical(json_write(list(latin1)), json_text('["caf\u00e9"]'))
})

test_that("json cells of a data frame and NDJSON records are inserted too", {
  df <- data.frame(id = 1:2)
  df$doc <- as_json(c('{"x":1}', "[true]"))
  expect_identical(json_write(df), json_text('[{"id":1,"doc":{"x":1}},{"id":2,"doc":[true]}]'))
  expect_identical(json_write_ndjson(df), '{"id":1,"doc":{"x":1}}\n{"id":2,"doc":[true]}\n')
  expect_identical(json_write_ndjson(list(json_write(list(a = 1)), as_json("2"))), '{"a":[1]}\n2\n')
})

test_that("documents are laid out by the writer when the output is indented or has lines", {
  x <- list(a = list(b = 1:2, c = "d"), e = list())
  inner <- json_write(x$a, pretty = TRUE)
  expect_match(inner, "\n", fixed = TRUE)
  pieces <- list(a = inner, e = json_write(x$e))
  expect_identical(json_write(pieces, pretty = TRUE), json_write(x, pretty = TRUE))
  # Its line breaks would split an NDJSON record or break compact text.
  expect_identical(json_write(pieces), json_write(x))
  expect_identical(json_write_ndjson(list(inner)), '{"b":[1,2],"c":["d"]}\n')
  # The numbers keep their text when laid out anew.
  expect_identical(json_write(list(as_json("[1.50,\n1e400]")), pretty = TRUE),
                   json_text("[\n  [1.50, 1e400]\n]"))
})

test_that("an element that is not one JSON document is refused", {
  bad <- list(
    list("", "input length is 0"), list("[1,", "unexpected end of data"), list("1 2", "unexpected content after document"),
    list("{a:1}", ""), list("NaN", ""), list("[1] // note", ""), list('"\\x"', "")
  )
  for (case in bad) {
    expect_error(json_write(as_json(c("1", case[[1]]))), class = "tovrel_write_error",
                 regexp = paste0('^element 2 of a "json" vector is not one valid JSON document: .*', case[[2]]),
                 info = case[[1]])
  }
  expect_error(json_write(as_json(c("1", NA))), class = "tovrel_write_error",
               regexp = 'element 2 of a "json" vector is NA, not a JSON document', fixed = TRUE)
  bad_utf8 <- "\"\xff\""
  Encoding(bad_utf8) <- "UTF-8"
  expect_error(json_write(as_json(bad_utf8)), class = "tovrel_write_error",
               regexp = 'element 1 of a "json" vector is not one valid JSON document', fixed = TRUE)
  bytes <- as_json("\"caf\xc3\xa9\"")
  Encoding(bytes) <- "bytes"
  expect_error(json_write(bytes), class = "tovrel_write_error", regexp = "marked \"bytes\"", fixed = TRUE)
  # A bad cell of an NDJSON record names the record.
  df <- data.frame(id = 1:2)
  df$d <- as_json(c("1", "{"))
  expect_error(json_write_ndjson(df), class = "tovrel_write_error",
               regexp = '^record 2: element 2 of a "json" vector')
  # Only character vectors are documents; another json value is written as usual.
  expect_identical(json_write(structure(1:2, class = "json")), json_text("[1,2]"))
})

test_that("a document's levels count toward the depth limit, wherever it is inserted", {
  nested <- function(n) as_json(paste0(strrep("[", n), strrep("]", n)))
  frame <- function(col) structure(list(x = col), class = "data.frame", row.names = .set_row_names(1L))
  # At the top a document stands at level 1, in a list at level 2, in a
  # data-frame cell at level 3 (array of rows, row object, cell).
  fits <- list(list(nested(1000)), list(list(nested(999))), list(frame(nested(998))))
  for (x in fits) {
    text <- json_write(x[[1]])
    expect_silent(json_read(text))
  }
  too_deep <- list(nested(1001), list(nested(1000)), frame(nested(999)),
                   nested(5000), list(a = list(b = nested(2e5))))
  for (x in too_deep) {
    expect_error(json_write(x), class = "tovrel_depth_error", regexp = "R object nests deeper than 1000 levels")
    expect_error(json_write(x, pretty = TRUE), class = "tovrel_depth_error")
  }
  # A record is a document of its own.
  expect_identical(json_write_ndjson(list(nested(1000))), paste0(nested(1000), "\n"))
  expect_error(json_write_ndjson(list(1, list(nested(1000)))), class = "tovrel_depth_error",
               regexp = "^record 2: R object nests deeper than 1000 levels")
  # Indenting the deepest document allowed stays linear in its lines.
  text <- json_write(nested(1000), pretty = TRUE, indent = 16)
  expect_equal(nchar(text), 2 * 1000 + 2 * 999 + 16 * (2 * sum(seq_len(998)) + 999))
})
