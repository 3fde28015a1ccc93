# Relaxed JSON: each name of `allow` lets through what it names and nothing
# else, the same in every reader, in json_validate() and json_format().

relaxed_cases <- list(
  list(allow = "comments", text = "[1, /* two */ 2] // end\n", value = 1:2),
  list(allow = "trailing_commas", text = '{"a": [1, 2,],}', value = list(a = 1:2)),
  list(allow = "nan_inf", text = "[NaN, Infinity, -Infinity, -inf, 1.5]",
       value = c(NaN, Inf, -Inf, -Inf, 1.5)),
  list(allow = "single_quotes", text = "{'a': 'say \"hi\"'}", value = list(a = 'say "hi"')),
  list(allow = "unquoted_keys", text = '{a: 1, $b_2: "x"}', value = list(a = 1L, `$b_2` = "x")),
  list(allow = "json5",
       text = "{unquoted: 'and you can quote me', hex: 0xdecaf, lead: .5, trail: 5.,\n plus: +1, big: +1e400, list: ['arrays',], // note\n nan: NaN,}",
       value = list(unquoted = "and you can quote me", hex = 912559L, lead = 0.5, trail = 5,
                    plus = 1L, big = Inf, list = "arrays", nan = NaN)),
  list(allow = c("comments", "nan_inf"), text = "/* a */ [-Infinity]", value = -Inf)
)

test_that("each relaxation reads what it names, in every reader", {
  path <- tempfile()
  on.exit(unlink(path))
  for (case in relaxed_cases) {
    info <- paste(case$allow, collapse = ",")
    expect_error(json_read(case$text), class = "tovrel_parse_error", info = info)
    expect_false(json_validate(case$text), info = info)
    expect_identical(json_read(case$text, allow = case$allow), case$value, info = info)
    expect_true(json_validate(case$text, allow = case$allow), info = info)
    expect_identical(json_read(charToRaw(case$text), allow = case$allow), case$value, info = info)
    expect_identical(json_read_each(case$text, allow = case$allow), list(case$value), info = info)
    writeLines(case$text, path)
    expect_identical(json_read_file(path, allow = case$allow), case$value, info = info)
    expect_identical(json_read_files(bind = FALSE, path, allow = case$allow), setNames(list(case$value), path),
                     info = info)
    line <- gsub("\n", " ", sub("//[^\n]*", "", case$text))
    expect_identical(json_read_ndjson(line, allow = case$allow, data_frame = FALSE), list(case$value), info = info)
  }
})

test_that("a relaxation lets through only what it names", {
  cases <- list(
    list(allow = "comments", text = "[1,]", msg = "trailing comma"),
    list(allow = "trailing_commas", text = "[1,,]", msg = "unexpected character"),
    list(allow = "trailing_commas", text = "[1] // c", msg = "unexpected content after document"),
    list(allow = "nan_inf", text = "[nan1]", msg = "byte 4: unexpected character"),
    list(allow = "single_quotes", text = "{a: 1}", msg = "byte 1: .*expected a string key"),
    list(allow = "unquoted_keys", text = "{'a': 1}", msg = "byte 1: .*expected a string key"),
    list(allow = "json5", text = "[1] /* open", msg = "byte 11: unexpected end of data"),
    list(allow = "invalid_unicode", text = '["\\ud800"]', msg = "surrogate")
  )
  for (case in cases) {
    expect_error(json_read(case$text, allow = case$allow), class = "tovrel_parse_error",
                 regexp = case$msg, info = case$text)
    expect_false(json_validate(case$text, allow = case$allow), info = case$text)
  }
  # the reason given is the relaxed reader's
  res <- json_validate("[1,,]", allow = "trailing_commas", reason = TRUE)
  expect_match(conditionMessage(attr(res, "error")), "^invalid JSON at byte 3: ")
})

test_that("json5 takes a byte order mark as white space, as JSON5 does; bom at line starts only", {
  bom <- "\ufeff"
  lines <- paste0(bom, '{"a":', 1:2, "}", collapse = "\n")
  inner <- paste0("[1,", bom, "2", bom, "]")
  # strict JSON skips one at the start of the input only
  expect_error(json_read_ndjson(lines), class = "tovrel_parse_error", regexp = "line 2 at byte 0")
  expect_error(json_read(inner), class = "tovrel_parse_error", regexp = "byte 3")
  expect_identical(json_read_ndjson(lines, allow = "bom", data_frame = FALSE), list(list(a = 1L), list(a = 2L)))
  expect_error(json_read(inner, allow = "bom"), class = "tovrel_parse_error", regexp = "byte 3")
  expect_identical(json_read_ndjson(lines, allow = "json5", data_frame = FALSE), list(list(a = 1L), list(a = 2L)))
  expect_identical(json_read(inner, allow = "json5"), 1:2)
  expect_true(json_validate(inner, allow = "json5"))
})

test_that("invalid UTF-8 becomes U+FFFD, one per bad sequence, in values and keys", {
  fffd <- "\ufffd"
  cases <- list(
    list(bytes = "a\xffb", text = paste0("a", fffd, "b")),
    list(bytes = "\xc3", text = fffd),                                   # cut short at the end
    list(bytes = "\xe2\x82x", text = paste0(fffd, "x")),                 # cut short inside
    list(bytes = "\xf0\x9f\x98", text = fffd),
    list(bytes = "\xed\xa0\x80", text = strrep(fffd, 3)),                # a surrogate
    list(bytes = "\xc0\xaf", text = strrep(fffd, 2)),                    # overlong
    list(bytes = "\x80\x80\xe9t\xc3\xa9", text = paste0(strrep(fffd, 3), "t\u00e9"))
  )
  for (case in cases) {
    doc <- charToRaw(paste0('{"k', case$bytes, '": ["', case$bytes, '", "ok"]}'))
    expect_error(json_read(doc), class = "tovrel_parse_error")
    got <- json_read(doc, allow = "invalid_unicode")
    expected <- setNames(list(c(case$text, "ok")), paste0("k", case$text))
    expect_identical(got, expected, info = case$text)
    expect_true(all(validUTF8(c(names(got), got[[1]]))))
    # NDJSON records: the strings of a chunk's data frame are mended too
    lines <- c(doc, charToRaw("\n"), doc)
    expect_identical(json_read_ndjson(lines, allow = "invalid_unicode", data_frame = TRUE)[[1]],
                     list(expected[[1]], expected[[1]]), info = case$text)
  }
  # a string invalid in its declared encoding is read as its bytes
  x <- "[\"a\xffb\"]"
  Encoding(x) <- "UTF-8"
  expect_error(json_read(x), class = "tovrel_parse_error", regexp = "invalid UTF-8")
  expect_identical(json_read(x, allow = "invalid_unicode"), paste0("a", fffd, "b"))
  expect_true(json_validate(x, allow = "invalid_unicode"))
})

test_that("NaN and infinities take their place among other values", {
  expect_identical(json_read('[{"a": NaN}, {"a": null}, {"a": 1}]', allow = "nan_inf"),
                   data.frame(a = c(NaN, NA, 1)))
  expect_identical(json_read('["x", NaN, -Infinity, 2]', allow = "nan_inf", simplify = "mixed"),
                   c("x", "NaN", "-Inf", "2"))
  expect_identical(json_read("[Infinity, 18446744073709551616]", allow = "nan_inf", bigint = "string"),
                   c("Inf", "18446744073709551616"))
  expect_identical(json_read("[[NaN, 1], [2, Infinity]]", allow = "nan_inf", matrix = TRUE),
                   matrix(c(NaN, 2, 1, Inf), 2))
})

test_that("json_format writes relaxed input as strict JSON", {
  cases <- list(
    list(allow = "json5", text = "{a: 'q\"', /* c */ b: [0x10, +1, .5, 5., 1.0, -0x1F, +123456789012345678901234,],}",
         out = '{"a":"q\\"","b":[16,1,0.5,5.0,1.0,-31,123456789012345678901234]}'),
    list(allow = "nan_inf", text = "[NaN, -Infinity, 1e999, 2.50]", out = "[null,null,1e999,2.50]"),
    list(allow = "json5", text = "[0xFFFFFFFFFFFFFFFFFFFF]", out = "[1.2089258196146292e24]"),
    list(allow = "invalid_unicode", text = "[\"a\xffb\"]", out = "[\"a\ufffdb\"]")
  )
  for (case in cases) {
    raw_in <- charToRaw(case$text)
    expect_error(json_format(raw_in), class = "tovrel_parse_error")
    out <- json_format(raw_in, pretty = FALSE, allow = case$allow)
    expect_identical(out, charToRaw(enc2utf8(case$out)), info = case$text)
    expect_true(json_validate(out), info = case$text)
  }
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  writeLines("// settings\n{debug: true,}", path)
  json_format_file(path, path, pretty = FALSE, allow = "json5")
  expect_identical(readBin(path, "raw", 100), charToRaw('{"debug":true}\n'))
})
