# JSON Pointer queries on documents: json_read(), json_read_each() and
# json_read_file() with `query`.

doc <- '{"a": {"b": [10, 20, {"c~d": 1, "e/f": 2, "": 3}]},
         "": "empty key", "s": "text", "n": 7, "t": true,
         "recs": [{"id": 1, "v": "x"}, {"id": 2, "v": "y"}]}'

test_that("pointers select values as RFC 6901 says", {
  cases <- list(
    list(ptr = "/a/b/1", value = 20L),
    list(ptr = "/a/b/2/c~0d", value = 1L),     # ~0 is ~
    list(ptr = "/a/b/2/e~1f", value = 2L),     # ~1 is /
    list(ptr = "/a/b/2/", value = 3L),         # the empty key
    list(ptr = "/", value = "empty key"),
    list(ptr = "/a/b", value = list(10L, 20L, list("c~d" = 1L, "e/f" = 2L, 3L))),
    list(ptr = "/a/b/3", value = NULL),        # past the end
    list(ptr = "/a/b/-", value = NULL),        # the RFC's "after the last"
    list(ptr = "/a/b/01", value = NULL),       # leading zeros are no index
    list(ptr = "/s/0", value = NULL),          # into a scalar
    list(ptr = "/n/x", value = NULL),
    list(ptr = "/missing", value = NULL),
    list(ptr = "/A", value = NULL)             # keys are case-sensitive
  )
  for (case in cases) {
    got <- json_read(doc, query = case$ptr)
    if (case$ptr == "/a/b") names(case$value[[3]]) <- c("c~d", "e/f", "")
    expect_identical(got, case$value, info = case$ptr)
  }
})

test_that("the root pointer gives the whole document", {
  expect_identical(json_read(doc, query = ""), json_read(doc))
  expect_identical(json_read("[1, 2]", query = ""), 1:2)
  expect_identical(json_read("3", query = ""), 3L)
  expect_null(json_read("3", query = "/0"))
})

test_that("many pointers give a list in their order, named by the pointers or their names", {
  got <- json_read(doc, query = c("/t", "/nope", "/a/b/0", "/t"))
  expect_identical(got, list("/t" = TRUE, "/nope" = NULL, "/a/b/0" = 10L, "/t" = TRUE))
  got <- json_read(doc, query = c(flag = "/t", "/recs/0/id", none = "/x"))
  expect_identical(got, list(flag = TRUE, "/recs/0/id" = 1L, none = NULL))
  # one pointer is its value, named or not, as in the NDJSON readers
  expect_identical(json_read(doc, query = c(n = "/n")), 7L)
})

test_that("selected values are converted with the call's options", {
  expect_identical(json_read(doc, query = "/recs"),
                   data.frame(id = 1:2, v = c("x", "y")))
  expect_identical(json_read(doc, query = "/recs", max_cells = 0),
                   list(list(id = 1L, v = "x"), list(id = 2L, v = "y")))
  expect_identical(json_read(doc, query = "/a/b", simplify = "none")[[1]], 10L)
  expect_identical(json_read('[[1, 2], [3]]', query = "/0", simplify = "none"),
                   list(1L, 2L))
  expect_identical(json_read(charToRaw(doc), query = "/s"), "text")
})

test_that("keys are matched as UTF-8 whatever the pointer's declared encoding", {
  text <- '{"caf\u00e9": {"\u00fc": 1}}'
  ptr <- "/caf\u00e9/\u00fc"
  expect_identical(json_read(text, query = ptr), 1L)
  expect_identical(json_read(text, query = iconv(ptr, "UTF-8", "latin1")), 1L)
})

test_that("the option routine checks the pointers itself", {
  opts <- list(simplify = 1L, max_cells = 5e7, query = c("/a", "b"))
  expect_error(.Call("tovrel_read", "{", opts, PACKAGE = "tovrel"), class = "tovrel_arg_error",
               regexp = "`query` must hold JSON Pointers (empty, or \"/\" before each token, with \"~\" only in \"~0\" and \"~1\"); element 2 is not one",
               fixed = TRUE)
  opts$query <- NA_character_
  expect_error(.Call("tovrel_read", "1", opts, PACKAGE = "tovrel"), class = "tovrel_arg_error",
               regexp = "element 1 is not one", fixed = TRUE)
})

test_that("malformed pointers are argument errors before any work", {
  cases <- list(
    list(ptr = "a", msg = '"a" is not one'),
    list(ptr = c("/ok", "/a~2"), msg = '"/a~2" is not one'),
    list(ptr = "/a~", msg = '"/a~" is not one'),
    list(ptr = "~0", msg = '"~0" is not one')
  )
  for (case in cases) {
    # the input is not JSON: the pointer is refused before it is read
    expect_error(json_read("{", query = case$ptr), class = "tovrel_arg_error",
                 regexp = case$msg, fixed = TRUE)
  }
  expect_error(json_read(doc, query = NA_character_), class = "tovrel_arg_error",
               regexp = "`query` must be NULL or a character vector of JSON Pointers", fixed = TRUE)
  expect_error(json_read(doc, query = 1), class = "tovrel_arg_error",
               regexp = "`query` must be NULL or a character vector", fixed = TRUE)
  expect_error(json_read_file(tempfile(), query = "x"), class = "tovrel_arg_error",
               regexp = "`query` must hold JSON Pointers", fixed = TRUE)
})

test_that("json_read_each and json_read_file take the same query", {
  expect_identical(json_read_each(c(a = '{"x": 1}', b = '{"y": 2}', c = "[5]"), query = "/x"),
                   list(a = 1L, b = NULL, c = NULL))
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines(doc, path)
  expect_identical(json_read_file(path, query = c("/n", "/s")), list("/n" = 7L, "/s" = "text"))
  con <- file(path)
  expect_identical(json_read_file(con, query = "/a/b/0"), 10L)
  # parse errors come first: a query does not hide invalid JSON
  expect_error(json_read('{"n": 1,}', query = "/n"), class = "tovrel_parse_error",
               regexp = "invalid JSON at byte", fixed = TRUE)
})

test_that("a query reads the part of a sample document", {
  path <- file.path(sample_data_dir(), "twitter.json")
  skip_if_not(file.exists(path), "sample documents not found")
  whole <- json_read_file(path, bigint = "string")
  read <- function(query) json_read_file(path, bigint = "string", query = query)
  expect_identical(read("/statuses/3/text"), whole$statuses$text[[4]])
  expect_identical(read("/search_metadata"), whole$search_metadata)
  expect_identical(read(c(id = "/statuses/99/id", over = "/statuses/100")),
                   list(id = whole$statuses$id[[100]], over = NULL))
  # the other options apply to what a query selects
  expect_identical(read("/statuses/99/id"), "505874847260352500")
  expect_warning(json_read_file(path, query = "/statuses/99/id"), class = "tovrel_precision_warning")
})
