# A short tour of tovrel on the sample data in inst/extdata.
library(tovrel)

section <- function(title) cat("\n==", title, "==\n")
sample_file <- function(name) system.file("extdata", name, package = "tovrel")

cat("tovrel", format(packageVersion("tovrel")), "on yyjson", json_build_info()$yyjson, "\n")

section("An array of records becomes a data frame")
stations <- json_read_file(sample_file("stations.json"))
print(stations[, c("id", "name", "elevation_m", "active", "opened")])
str(stations$sensors[1:2])

section("gzip is read transparently")
print(identical(json_read_file(sample_file("stations.json.gz")), stations))

section("NDJSON, one record per line, as a data frame")
events <- json_read_ndjson_file(sample_file("events.ndjson"), data_frame = TRUE)
print(head(events))

section("JSON Pointers pull a few fields out of every line")
print(json_read_ndjson_file(sample_file("events.ndjson"), data_frame = TRUE,
                            query = c("/id", "/user", "/ms")))

section("Big integers kept exactly, coordinates as matrices")
print(json_read('{"id": 505874924095815681}', bigint = "string"))
print(json_read("[[1.5, 2], [3, 4.25]]"))

section("Objects inside records: data-frame columns, a list column, or flattened")
users <- '[{"id": 1, "geo": {"lat": 48.1, "lon": 11.6}}, {"id": 2}]'
str(json_read(users))
str(json_read(users, nested = "list"))
print(json_read(users, nested = "flatten"))

section("Defaults for the session: options(tovrel.<argument> = value)")
old <- options(tovrel.simplify = "mixed", tovrel.matrix = FALSE)
print(json_read('[[1, "a"], [2, "b"]]'))
print(json_read('[[1, "a"], [2, "b"]]', matrix = TRUE))  # an argument wins
options(old)

section("Writing: names become keys, doubles keep every digit")
cat(json_write(list(id = 7L, ratio = 1 / 3, when = as.Date("2024-02-29")), auto_unbox = TRUE), "\n")
cat(json_write(stations[1:2, c("id", "lat", "lon")], pretty = TRUE), "\n")
cat(json_write_ndjson(stations[1:3, c("id", "active")]))

section("Errors are classed conditions a program can catch")
bad <- '{"id": 1, "tags": ["a", "b",]}'
err <- tryCatch(json_read(bad), tovrel_error = function(e) e)
cat("class:  ", paste(class(err), collapse = ", "), "\n")
cat("message:", conditionMessage(err), "\n")
cat("where:  ", "line", err$line, "column", err$column, "\n")
err <- tryCatch(json_write(new.env()), tovrel_error = function(e) e)
cat("class:  ", class(err)[1], "\nmessage:", conditionMessage(err), "\n")
