sample_docs <- function() {
  dir <- Sys.getenv("TOVREL_DATA")
  if (!nzchar(dir)) {
    dir <- normalizePath(getwd())
    repeat {
      if (file.exists(file.path(dir, "shared/data/twitter.json"))) break
      if (dirname(dir) == dir) return(character())
      dir <- dirname(dir)
    }
    dir <- file.path(dir, "shared/data")
  }
  file.path(dir, c("twitter.json", "citm_catalog.json", "canada.json"))
}

# The text of json_format() without the class of JSON text (tested on its
# own below).
fmt <- function(...) {
  out <- json_format(...)
  if (is.character(out)) as.character(out) else out
}

# The leading spaces of each line.
leads <- function(text) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  nchar(lines) - nchar(sub("^ +", "", lines))
}

test_that("compact text keeps numbers, keys and values exactly, and drops only whitespace", {
  cases <- list(
    c(" [ 1.0 , -0, 1e400, 1E+2, 0.10 ] ", "[1.0,-0,1e400,1E+2,0.10]"),
    c("123456789012345678901234567890", "123456789012345678901234567890"),
    c("-99999999999999999999.000e-3", "-99999999999999999999.000e-3"),
    c('{ "b" : 1 , "a" : 2 , "b" : 3 }', '{"b":1,"a":2,"b":3}'),
    c('{"":{"":[]}, "x": {}}', '{"":{"":[]},"x":{}}'),
    c("\t\r\n true \n", "true"),
    c('[null,false,"a b"]', '[null,false,"a b"]'),
    # escapes only where JSON needs them
    c('"\\u00e9\\u4e2d\\ud83d\\ude00"', '"\u00e9\u4e2d\U0001F600"'),
    c('"\\/ \\" \\\\ \\n \\t \\b \\f \\r"', '"/ \\" \\\\ \\n \\t \\b \\f \\r"'),
    c('"\\u0001\\u001f\\u0000 \\u007f"', '"\\u0001\\u001F\\u0000 \u007f"'),
    c('"\u00e9\u2028"', '"\u00e9\u2028"'),
    c('{"\\u0041": "\\u0042"}', '{"A":"B"}')
  )
  for (case in cases) {
    out <- fmt(case[[1]], pretty = FALSE)
    expect_identical(out, case[[2]], info = case[[1]])
    expect_identical(Encoding(out) %in% c("UTF-8", "unknown"), TRUE)
    expect_identical(fmt(charToRaw(case[[1]]), pretty = FALSE),
                     charToRaw(enc2utf8(case[[2]])), info = case[[1]])
    expect_identical(fmt(case[[1]], indent = 0), out)
  }
})

test_that("pretty text puts members on lines of their own, arrays of scalars on one, indent spaces per level", {
  doc <- r"({"a":[1,{"b":null,"c":[]},[2.50, "x\"]"
 ,	"y]"]],"d":{},"a":"x"})"
  expect_identical(fmt(doc), paste(c(
    "{",
    '  "a": [',
    "    1,",
    "    {",
    '      "b": null,',
    '      "c": []',
    "    },",
    r"(    [2.50, "x\"]", "y]"])",
    "  ],",
    '  "d": {},',
    '  "a": "x"',
    "}"
  ), collapse = "\n"))
  two <- fmt(doc)
  for (indent in c(1, 3, 4, 7, 16)) {
    out <- fmt(doc, indent = indent)
    expect_equal(leads(out), leads(two) / 2 * indent, info = indent)
    expect_identical(gsub("\n +", "\n", out), gsub("\n +", "\n", two), info = indent)
    expect_identical(fmt(charToRaw(doc), indent = indent), charToRaw(out))
  }
  # Scalars and empty containers have no layout to change.
  for (x in c("1", '"a"', "[]", "{}", "null")) {
    expect_identical(fmt(x, indent = 3), x)
  }
  # Spaces inside strings are not indentation.
  expect_identical(fmt('["  x", {"  k": "  v"}]', indent = 3),
                   '[\n   "  x",\n   {\n      "  k": "  v"\n   }\n]')
})

test_that("formatting is idempotent and keeps the document's value", {
  docs <- list(
    '{"id": 1, "tags": ["a", "b"], "nested": {"deep": [[1, 2], [3]], "s": "\\u00e9\\n"}}',
    paste0(strrep("[", 900), strrep("]", 900))
  )
  files <- sample_docs()
  for (f in files[file.exists(files)]) docs[[length(docs) + 1L]] <- readBin(f, "raw", file.size(f))
  for (doc in docs) {
    value <- json_read(doc, simplify = "none", bigint = "double")
    for (indent in c(0, 2, 3, 4)) {
      once <- fmt(doc, indent = indent)
      expect_identical(fmt(once, indent = indent), once)
      expect_identical(json_read(once, simplify = "none", bigint = "double"), value)
    }
    expect_identical(fmt(fmt(doc, indent = 3), pretty = FALSE),
                     fmt(doc, pretty = FALSE))
  }
})

test_that("formatted text prints as JSON and composes as JSON text", {
  out <- json_format('{"a":[1,2]}', pretty = FALSE)
  expect_s3_class(out, c("tovrel_json", "json", "character"), exact = TRUE)
  expect_output(print(json_format('{"a":1}')), '^\\{\n  "a": 1\n\\}$')
  expect_identical(as.character(json_write(list(x = out), auto_unbox = TRUE)), '{"x":{"a":[1,2]}}')
})

test_that("formatting takes text in any declared encoding and returns its type", {
  latin <- "[\"caf\xe9\"]"
  Encoding(latin) <- "latin1"
  expect_identical(fmt(latin, pretty = FALSE), "[\"caf\u00e9\"]")
  bytes <- "[\"caf\xc3\xa9\"]"
  Encoding(bytes) <- "bytes"
  out <- fmt(bytes, pretty = FALSE)
  expect_type(out, "character")
  expect_identical(out, "[\"caf\u00e9\"]")
  expect_identical(Encoding(out), "UTF-8")
  # A byte order mark is dropped.
  expect_identical(fmt(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("[1]")), FALSE),
                   charToRaw("[1]"))
})

test_that("compact text has no nesting limit; indented text stops at 1000 levels", {
  deep <- paste0(strrep("[", 1e5), strrep("]", 1e5))
  expect_identical(fmt(deep, pretty = FALSE), deep)
  # Pretty text of n nested arrays: 2n brackets, 2(n - 1) line feeds, levels
  # 1 to n - 2 indented twice each (an opening and a closing line) and the
  # innermost `[]` at level n - 1.
  n <- 1001
  deep <- paste0(strrep("[", n), strrep("]", n))
  levels <- 2 * sum(seq_len(n - 2)) + n - 1
  expect_equal(nchar(fmt(deep, indent = 3)), 2 * n + 2 * (n - 1) + 3 * levels)
  # Deeper text would make output quadratic in its size: 16 KB would give
  # 128 MB of spaces.
  deep <- paste0(strrep("[", 8000), strrep("]", 8000))
  for (x in list(deep, charToRaw(deep))) {
    expect_error(json_format(x), class = "tovrel_depth_error",
                 regexp = "^JSON nests deeper than 1000 levels, too deep to indent; compact text")
  }
  expect_error(json_format(paste0(strrep("[", 1e6), strrep("]", 1e6))), class = "tovrel_depth_error")
})

test_that("invalid input and arguments are refused with classed errors", {
  bad <- list("[1,]", "", "{\"a\" 1}", as.raw(c(0x22, 0xff, 0x22)), "NaN", "[1] [2]")
  for (x in bad) {
    expect_error(json_format(x), class = "tovrel_parse_error", regexp = "^invalid JSON at byte")
  }
  err <- tryCatch(json_format('{\n  "a": [1 2]\n}'), tovrel_parse_error = identity)
  expect_identical(c(err$byte, err$line, err$column), c(12, 2, 11))
  expect_match(conditionMessage(err), '\n  line 2, column 11:   "a": [1 2]\n', fixed = TRUE)

  args <- list(
    list(list(1), "`x` must be a single string or a raw vector"),
    list(NA_character_, "`x` must be JSON text, not NA"),
    list(c("1", NA), "`x` is a vector of lines of text, but line 2 is NA")
  )
  for (a in args) {
    expect_error(json_format(a[[1]]), class = "tovrel_arg_error", regexp = a[[2]], fixed = TRUE)
  }
  for (indent in list(-1, 17, 1.5, NA, "2", c(2, 3))) {
    expect_error(json_format("[1]", indent = indent), class = "tovrel_arg_error",
                 regexp = "`indent` must be a whole number from 0 to 16", fixed = TRUE)
  }
  expect_error(json_format("[1]", pretty = NA), class = "tovrel_arg_error",
               regexp = "`pretty` must be TRUE or FALSE", fixed = TRUE)
})

test_that("running out of memory while formatting is a memory error", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TOVREL_SANITIZER")), "sanitizers reserve more address space than the limit")
  # 720 KB of nested arrays make some 800 MB of indented text: more than the
  # address space left under the limit.
  res <- run_child(r"(
    deep <- paste0(strrep("[", 900), strrep("]", 900))
    x <- paste0("[", paste(rep(deep, 400), collapse = ","), "]")
    for (indent in c(2L, 3L)) {
      out <- tryCatch({ json_format(x, indent = indent); "value" },
                      error = function(e) paste(class(e)[[1]], conditionMessage(e)))
      cat(sprintf("outcome %d: %s
", indent, out))
    }
  )", limit = "ulimit -v 450000")
  expect_identical(child_lines(res, "outcome "),
                   paste(c("2:", "3:"), "tovrel_memory_error out of memory formatting JSON"))
})

test_that("json_format_file formats file to file, within the write guarantees", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  input <- file.path(dir, "in.json")
  writeBin(charToRaw('{"a": [1.0, 2], "a": "\\u00e9"}\n'), input)

  output <- file.path(dir, "out.json")
  expect_identical(json_format_file(input, output), output)
  nl <- as.raw(10L)
  expect_identical(readBin(output, "raw", 100), c(json_format(charToRaw('{"a":[1.0,2],"a":"\u00e9"}')), nl))
  expect_identical(readLines(output, encoding = "UTF-8"), c("{", '  "a": [1.0, 2],', '  "a": "\u00e9"', "}"))

  # compressed in and out, and in place
  gz <- file.path(dir, "out.json.gz")
  json_format_file(input, gz, pretty = FALSE)
  expect_identical(memDecompress(readBin(gz, "raw", 1000), "gzip"),
                   c(charToRaw(enc2utf8('{"a":[1.0,2],"a":"\u00e9"}')), nl))
  expect_identical(json_format_file(gz, input, indent = 4), input)
  expect_identical(readBin(input, "raw", 1000), c(json_format(readBin(output, "raw", 1000), indent = 4), nl))

  # connections
  con <- rawConnection(raw(0), "wb")
  json_format_file(output, con, pretty = FALSE)
  expect_identical(rawConnectionValue(con), c(charToRaw(enc2utf8('{"a":[1.0,2],"a":"\u00e9"}')), nl))
  close(con)

  # An invalid input names the file and leaves the output as it was.
  writeBin(charToRaw("[1,\n2,,3]"), input)
  before <- readBin(output, "raw", 1000)
  err <- tryCatch(json_format_file(input, output), tovrel_parse_error = identity)
  expect_s3_class(err, "tovrel_parse_error")
  expect_identical(err$file, input)
  expect_identical(c(err$line, err$column), c(2, 3))
  expect_identical(readBin(output, "raw", 1000), before)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), c("in.json", "out.json", "out.json.gz"))

  expect_error(json_format_file(file.path(dir, "missing.json"), output),
               class = "tovrel_arg_error", regexp = "`input`: cannot open")
  writeBin(charToRaw("[1]"), input)
  expect_error(json_format_file(input, file.path(dir, "no", "out.json")),
               class = "tovrel_write_error", regexp = "`output`: cannot write '.*out.json': its folder does not exist")
})

test_that("the routine takes the shared options list and refuses what it cannot use", {
  fmt <- function(x, options) .Call(tovrel:::tovrel_format, x, options)
  expect_identical(fmt("[1,2]", list()), "[1,2]")  # compact by default
  expect_identical(fmt("[[1]]", list(pretty = TRUE, indent = 3L)), "[\n   [1]\n]")
  expect_identical(fmt("[1]", list(pretty = FALSE, indent = 3L)), "[1]")
  # A string marked as bytes is read as its bytes and comes back a string.
  bytes <- "[\"\xc3\xa9\"]"
  Encoding(bytes) <- "bytes"
  expect_identical(fmt(bytes, list()), "[\"\u00e9\"]")
  expect_error(fmt("[1]", list(pretty = TRUE, indent = 17L)), class = "tovrel_arg_error",
               regexp = "option `indent` must be a whole number from 0 to 16", fixed = TRUE)
  expect_error(fmt("[1]", NULL), class = "tovrel_arg_error")
  for (x in list(1L, NULL, character(0), list("1"))) {
    expect_error(fmt(x, list()), class = "tovrel_parse_error", regexp = "^`x` must be")
  }
  expect_error(fmt(NA_character_, list()), class = "tovrel_parse_error",
               regexp = "`x` is NA, not JSON text", fixed = TRUE)
})

test_that("a long format stops soon after a time limit, in the writer too", {
  skip_on_os("windows")
  # Relaxed JSON is parsed in one go, never in slices: only the writer and
  # the layout can stop it.
  setup <- 'text <- paste0("[", strrep("[0.5,\\"xy\\",{\\"a\\":null}],", 1e5 * n), "0]")'
  for (pretty in c(FALSE, TRUE)) {
    expect_stopped_early(limited_run(setup, sprintf(
      "json_format(text, pretty = %s, allow = \"comments\")", pretty), max_scale = 128))
  }
})
