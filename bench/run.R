# tovrel against jsonlite and RcppSimdJson on the same inputs: reading the
# sample documents and a large array of records, writing a data frame and
# a list of records, NDJSON both ways, validation, and what conversion
# costs over a bare parse. Writes its tables to bench/RESULTS.md.
#
# Run with `make bench` (which installs tovrel into .lib first). Set
# TOVREL_BENCH_N to use fewer records than 1e6 for a quick look.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers()
suppressPackageStartupMessages(library(tovrel))

n <- bench_n()
data <- data_dir()
packages <- c("tovrel", "jsonlite", "RcppSimdJson")

# ---- inputs ----------------------------------------------------------------

# The sample documents stay loaded throughout. The large inputs are made
# when a workload first needs them and dropped once no later workload does:
# a large live heap makes every garbage collection dearer, for every package.
inputs <- new.env()
for (doc in c("twitter", "citm_catalog", "canada")) {
  bytes <- read_bytes(file.path(data, paste0(doc, ".json")))
  assign(paste0(doc, "_raw"), bytes, inputs)
  assign(paste0(doc, "_text"), as_text(bytes), inputs)
}
n_list <- max(1L, n %/% 10L)
makers <- list(
  records_text = function() records_json(records_lines(n)),
  records_raw = function() charToRaw(records_json(records_lines(n))),
  ndjson_in = function() {
    path <- tempfile(fileext = ".ndjson")
    writeLines(records_lines(n), path, useBytes = TRUE)
    path
  },
  ndjson_out = function() tempfile(fileext = ".ndjson"),
  frame = function() write_frame(n),
  record_list = function() write_records(n_list)
)

# Makes the large inputs that `needs` names, and drops those that no case
# from `later` on needs.
prepare_inputs <- function(needs, later) {
  for (name in setdiff(names(makers), unlist(lapply(later, `[[`, "needs")))) {
    if (!exists(name, inputs, inherits = FALSE)) next
    value <- get(name, inputs)
    if (name %in% c("ndjson_in", "ndjson_out")) unlink(value)
    rm(list = name, envir = inputs)
  }
  for (name in needs) {
    if (exists(name, inputs, inherits = FALSE)) next
    message("  making ", name)
    assign(name, makers[[name]](), inputs)
  }
  invisible(gc())
}

# ---- cases -----------------------------------------------------------------

# One row per workload: its section, its name, and the expression of each
# package (NULL where the package has no counterpart).
case <- function(section, workload, tovrel, jsonlite = NULL, simdjson = NULL) {
  exprs <- list(tovrel = tovrel, jsonlite = jsonlite, RcppSimdJson = simdjson)
  used <- unique(unlist(lapply(exprs, all.vars)))
  list(section = section, workload = workload, exprs = exprs,
       needs = intersect(names(makers), used))
}

doc_cases <- function(doc) {
  text <- as.name(paste0(doc, "_text"))
  raw <- as.name(paste0(doc, "_raw"))
  list(
    case("read", sprintf("%s.json, text", doc),
         bquote(json_read(.(text))), bquote(jsonlite::fromJSON(.(text))),
         bquote(RcppSimdJson::fparse(.(text)))),
    case("read", sprintf("%s.json, raw", doc),
         bquote(json_read(.(raw))), bquote(jsonlite::fromJSON(rawToChar(.(raw)))),
         bquote(RcppSimdJson::fparse(.(raw))))
  )
}

valid_cases <- function(doc) {
  text <- as.name(paste0(doc, "_text"))
  raw <- as.name(paste0(doc, "_raw"))
  label <- if (doc == "records") sprintf("%s records", format(n, big.mark = ",")) else paste0(doc, ".json")
  list(
    case("validate", sprintf("%s, text", label),
         bquote(json_validate(.(text))), bquote(jsonlite::validate(.(text))),
         bquote(RcppSimdJson::is_valid_json(.(text)))),
    case("validate", sprintf("%s, raw", label),
         bquote(json_validate(.(raw))), bquote(jsonlite::validate(rawToChar(.(raw)))),
         bquote(RcppSimdJson::is_valid_json(.(raw))))
  )
}

records <- format(n, big.mark = ",")
cases <- c(
  doc_cases("twitter"), doc_cases("citm_catalog"), doc_cases("canada"),
  list(
    case("read", sprintf("%s records to a data frame, text", records),
         quote(json_read(records_text)), quote(jsonlite::fromJSON(records_text)),
         quote(RcppSimdJson::fparse(records_text))),
    case("read", sprintf("%s records to a data frame, raw", records),
         quote(json_read(records_raw)), NULL,
         quote(RcppSimdJson::fparse(records_raw)))
  ),
  valid_cases("twitter"), valid_cases("citm_catalog"), valid_cases("canada"),
  valid_cases("records"),
  list(
    case("write", sprintf("data frame of %s rows", records),
         quote(json_write(frame)),
         quote(jsonlite::toJSON(frame, digits = NA, POSIXt = "ISO8601", UTC = TRUE, na = "null"))),
    case("write", sprintf("list of %s named lists, auto_unbox", format(n_list, big.mark = ",")),
         quote(json_write(record_list, auto_unbox = TRUE)),
         quote(jsonlite::toJSON(record_list, digits = NA, auto_unbox = TRUE))),
    case("ndjson", sprintf("read %s lines from a file to a data frame", records),
         quote(json_read_ndjson_file(ndjson_in, data_frame = TRUE)),
         quote(jsonlite::stream_in(file(ndjson_in), verbose = FALSE))),
    case("ndjson", sprintf("read %s lines from a file to a list", records),
         quote(json_read_ndjson_file(ndjson_in))),
    case("ndjson", sprintf("write a data frame of %s rows to a file", records),
         quote(json_write_ndjson_file(frame, ndjson_out)),
         quote(jsonlite::stream_out(frame, file(ndjson_out), verbose = FALSE, digits = NA,
                                    POSIXt = "ISO8601", UTC = TRUE, na = "null")))
  )
)

# ---- measure -----------------------------------------------------------------

# The packages should agree on the shape of the records' data frame.
check_shapes <- function() {
  ours <- tryCatch(dim(json_read(inputs$records_text)), error = function(e) conditionMessage(e))
  theirs <- dim(RcppSimdJson::fparse(inputs$records_text))
  if (!identical(ours, theirs)) {
    warning("records: tovrel gives ", paste(ours, collapse = " x "),
            ", RcppSimdJson ", paste(theirs, collapse = " x "), call. = FALSE)
  }
}

started <- Sys.time()
rows <- list()
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  prepare_inputs(cs$needs, cases[k:length(cases)])
  if ("records_text" %in% cs$needs && cs$section == "read") check_shapes()
  exprs <- Filter(Negate(is.null), cs$exprs)
  message(sprintf("%-8s %s", cs$section, cs$workload))
  t <- time_workload(exprs, inputs)
  rows[[length(rows) + 1L]] <- cbind(section = cs$section, workload = cs$workload, t)
}
prepare_inputs(character(), list())
results <- do.call(rbind, rows)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# ---- report --------------------------------------------------------------------

cell <- function(section, workload, package, what = "median") {
  hit <- results[results$section == section & results$workload == workload &
                   results$package == package, what]
  if (length(hit)) hit[[1L]] else NA
}

section_table <- function(section) {
  workloads <- unique(results$workload[results$section == section])
  med <- function(p) vapply(workloads, function(w) cell(section, w, p), 0)
  mem <- function(p) vapply(workloads, function(w) cell(section, w, p, "mem"), 0)
  runs <- function(p) vapply(workloads, function(w) cell(section, w, p, "runs"), 0)
  ours <- med("tovrel")
  jl <- med("jsonlite")
  sj <- med("RcppSimdJson")
  table <- data.frame(
    Workload = workloads,
    tovrel = fmt_time(ours), jsonlite = fmt_time(jl), RcppSimdJson = fmt_time(sj),
    "jsonlite ÷ tovrel" = fmt_ratio(jl / ours),
    "RcppSimdJson ÷ tovrel" = fmt_ratio(sj / ours),
    "R memory: tovrel / jsonlite / RcppSimdJson" = paste(
      fmt_bytes(mem("tovrel")), fmt_bytes(mem("jsonlite")), fmt_bytes(mem("RcppSimdJson")),
      sep = " / "
    ),
    "runs" = paste(runs("tovrel"), runs("jsonlite"), runs("RcppSimdJson"), sep = "/"),
    check.names = FALSE
  )
  md_table(table)
}

# json_read over json_validate on the same input.
conversion <- function() {
  docs <- c("twitter.json", "citm_catalog.json", "canada.json", sprintf("%s records", records))
  out <- list()
  for (doc in docs) {
    for (form in c("text", "raw")) {
      read_w <- if (grepl("records", doc)) sprintf("%s to a data frame, %s", doc, form) else sprintf("%s, %s", doc, form)
      read <- cell("read", read_w, "tovrel")
      valid <- cell("validate", sprintf("%s, %s", doc, form), "tovrel")
      out[[length(out) + 1L]] <- data.frame(
        Input = sprintf("%s, %s", doc, form), json_read = fmt_time(read),
        json_validate = fmt_time(valid), "read ÷ validate" = fmt_ratio(read / valid),
        check.names = FALSE, ratio = read / valid
      )
    }
  }
  do.call(rbind, out)
}

targets <- function(conv) {
  verdict <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "met", "MISSED"))
  rw <- results[results$section %in% c("read", "write", "ndjson"), ]
  lines <- character()
  for (w in unique(rw$workload)) {
    s <- rw$section[rw$workload == w][[1L]]
    jl <- cell(s, w, "jsonlite") / cell(s, w, "tovrel")
    if (!is.na(cell(s, w, "jsonlite"))) {
      lines <- c(lines, sprintf("| 10x jsonlite | %s | %s | %s |", w, fmt_ratio(jl), verdict(jl >= 10)))
    }
  }
  for (w in unique(results$workload[results$section == "read"])) {
    sj <- cell("read", w, "RcppSimdJson") / cell("read", w, "tovrel")
    lines <- c(lines, sprintf("| as fast as RcppSimdJson::fparse | %s | %s | %s |", w, fmt_ratio(sj), verdict(sj >= 1)))
  }
  for (form in c("text", "raw")) {
    r <- conv$ratio[conv$Input == sprintf("twitter.json, %s", form)]
    lines <- c(lines, sprintf("| conversion at most 3x the parse | twitter.json, %s | %s | %s |", form, fmt_ratio(r), verdict(r <= 3)))
  }
  c("| Target | Workload | Figure | Verdict |", "|---|---|---|---|", lines)
}

conv <- conversion()
failures <- results[!is.na(results$error), ]
report <- c(
  "## Against jsonlite and RcppSimdJson",
  "",
  machine_lines(c("tovrel", "jsonlite", "RcppSimdJson", "bench")),
  sprintf("- The measurements took %.0f minutes, most of them jsonlite's", minutes),
  "",
  "Medians of `bench::mark` runs in one R process (garbage collections",
  "included), the R memory that one call allocates as `bench` counts it (native",
  "memory, such as yyjson's documents or simdjson's buffers, is not counted),",
  "and how many times slower each peer is than tovrel (above 1x: tovrel is",
  "faster). Fast calls are timed in interleaved rounds; a call slower than",
  "2 s runs three times, one slower than 10 s once (`runs` counts the timed",
  "runs per package). Memory comes from a separate, untimed run.",
  "Text inputs are character strings marked UTF-8; raw inputs are the same",
  "bytes as a raw vector (jsonlite reads text only, so its raw figure includes",
  "`rawToChar()`). Writers get the same data and make the same JSON text:",
  "jsonlite with `digits = NA, POSIXt = \"ISO8601\", UTC = TRUE, na = \"null\"`.",
  "",
  "### Reading", "", section_table("read"), "",
  "### Writing", "", section_table("write"), "",
  "### NDJSON (jsonlite::stream_in and stream_out)", "", section_table("ndjson"), "",
  "### Validation", "", section_table("validate"), "",
  "### Conversion over the bare parse (tovrel: json_read ÷ json_validate)", "",
  md_table(conv[, c("Input", "json_read", "json_validate", "read ÷ validate")]), "",
  "### Targets", "", targets(conv),
  if (nrow(failures)) c("", "### Failures", "",
                        sprintf("- %s, %s: %s", failures$workload, failures$package, failures$error))
)
write_section("main", report)
message("wrote ", file.path(bench_dir(), "RESULTS.md"))
