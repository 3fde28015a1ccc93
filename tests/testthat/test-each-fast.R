# json_read_each() reads scalars and flat objects of scalars straight from
# the elements' bytes; everything must come out as the general way makes
# it, values, names, errors and skipped elements alike.

each_elements <- c(
  int = "1", neg = " -7 ", wide = "2147483648", big = "9007199254740993",
  huge = "123456789012345678901234567890", real = "1.5e3", inf = "1e400", zero = "-0",
  lead = "01", yes = "true", no = "false\n", nothing = "null", str = '"a b"',
  esc = '"\\u00e9\\n\\ud83d\\ude00\\"\\\\"', nul = '"\\u0000"', lone = '"\\ud800"',
  ctrl = '"a\tb"', utf8 = '"caf\u00e9"', bom = '\ufeff{"a":1}', obj = '{"a":1,"b":"x","c":null}',
  spaced = '\n{ "a" : 1 ,\r\n "b" : [1, 2] }\n', empty = "{}", dup = '{"a":1,"a":2}',
  esc_key = '{"\\u0061":1}', nested = '{"a":{"b":1}}', arr = "[1,2]", two = "1 2",
  open = '{"a":1', blank = " ", none = "", na = NA, trail = '{"a":1}x', word = "tru"
)

test_that("elements read the same both ways, one by one and all at once", {
  for (on_error in c("stop", "skip")) {
    for (i in seq_along(each_elements)) {
      x <- each_elements[i]
      expect_same_ways(function() json_read_each(x, on_error = on_error),
                       info = paste(on_error, names(x)))
    }
    expect_same_ways(function() json_read_each(each_elements, on_error = "skip"))
  }
  good <- each_elements[c("int", "real", "yes", "nothing", "str", "esc", "utf8", "obj", "empty",
                          "dup", "na", "arr", "nested")]
  for (s in list(list(), list(simplify = "none"), list(bigint = "string"), list(query = "/a"),
                 list(allow = "json5"))) {
    expect_same_ways(function() do.call(json_read_each, c(list(good), s)), info = deparse(s))
  }
  expect_identical(json_read_each(good[c("obj", "na", "str")]),
                   list(obj = list(a = 1L, b = "x", c = NULL), na = NULL, str = "a b"))
  # Records of one kind may share their names: changing one changes no other.
  out <- json_read_each(c('{"a":1,"b":2}', '{"a":3,"b":4}'))
  names(out[[1]])[2] <- "z"
  expect_identical(lapply(out, names), list(c("a", "z"), c("a", "b")))
  # A list of strings and raw vectors reads as the same character vector.
  mixed <- list(a = charToRaw(good[["obj"]]), b = good[["str"]], c = charToRaw(good[["esc"]]))
  expect_identical(json_read_each(mixed),
                   setNames(json_read_each(good[c("obj", "str", "esc")]), c("a", "b", "c")))
})

test_that("an element that fails names itself", {
  expect_error(json_read_each(c("1", '"x"', "{\"a\":1")), class = "tovrel_parse_error",
               regexp = "^element 3: invalid JSON at byte 6")
  expect_error(json_read_each(c("1", '"\\u0000"')), class = "tovrel_parse_error",
               regexp = "^element 2: .*embedded NUL")
  out <- suppressWarnings(json_read_each(c(a = "1", b = "tru", c = "2"), on_error = "skip"))
  expect_identical(unclass(out)[c("a", "b", "c")], list(a = 1L, b = NULL, c = 2L))
  expect_identical(attr(out, "skipped")$element, 2)
})

test_that("elements in other encodings and as bytes read as their UTF-8 text", {
  latin1 <- "\"caf\xe9\""
  Encoding(latin1) <- "latin1"
  bytes <- "\"caf\xc3\xa9\""
  Encoding(bytes) <- "bytes"
  bad <- "\"caf\xe9\""
  Encoding(bad) <- "UTF-8"
  x <- c(latin1, bytes, "\"caf\u00e9\"")
  expect_identical(json_read_each(x), rep(list("caf\u00e9"), 3))
  expect_same_ways(function() json_read_each(x))
  expect_same_ways(function() json_read_each(c("1", bad)))
  expect_error(json_read_each(c("1", bad)), class = "tovrel_parse_error", regexp = "^element 2: ")
})
