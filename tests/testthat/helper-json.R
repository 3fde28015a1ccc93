# json_write() returns its text with the class "tovrel_json": what the writer tests
# expect, from the plain text.
json_text <- function(text) structure(text, class = c("tovrel_json", "json", "character"))
