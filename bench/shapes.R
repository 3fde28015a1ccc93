# Reading map shapes: a TopoJSON document shaped like world-atlas's
# countries-10m.json (477,295 quantized points in about 9,000 arcs, 258
# countries whose arcs are index lists), read by tovrel with `matrix = TRUE`
# (every arc an integer matrix of n x 2), by tovrel without it (every point
# a vector of two), by RcppSimdJson::fparse (matrices) and by
# jsonlite::fromJSON (matrices). Also canada.json, GeoJSON of one large
# country. Reports the median time, the R memory allocated by one read and
# the size of the result, and writes them to the "shapes" section of
# RESULTS.md.
#
#   Rscript bench/shapes.R
#   TOVREL_SHAPE_POINTS=1e5 Rscript bench/shapes.R   # a smaller document

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(file)) dirname(file[[1L]]) else "bench", "common.R"))
})
ensure_peers()
suppressPackageStartupMessages(library(tovrel))

# ---- the document ---------------------------------------------------------

# A topology of `points` points: arcs of 2 to about 400 points (delta-coded
# after the first, as quantized TopoJSON is), countries made of one polygon
# or of several, a "land" object over all arcs, a bounding box and a
# transform. Made with sprintf, so it does not depend on any writer.
topology_json <- function(points = 477295L, countries = 258L, seed = 11L) {
  set.seed(seed)
  lengths <- pmax(2L, as.integer(round(stats::rgeom(points %/% 40L, 1 / 52))))
  lengths <- lengths[cumsum(lengths) <= points]
  lengths[[length(lengths)]] <- lengths[[length(lengths)]] + points - sum(lengths)
  n_arcs <- length(lengths)

  x <- sample.int(99999L, n_arcs, replace = TRUE)
  y <- sample.int(99999L, n_arcs, replace = TRUE)
  steps <- sample(-300:300, 2L * (points - n_arcs), replace = TRUE)
  first <- cumsum(c(1L, lengths[-n_arcs]))
  is_first <- seq_len(points) %in% first
  px <- py <- integer(points)
  px[is_first] <- x
  py[is_first] <- y
  px[!is_first] <- steps[c(TRUE, FALSE)]
  py[!is_first] <- steps[c(FALSE, TRUE)]
  pts <- sprintf("[%d,%d]", px, py)
  arcs <- vapply(split(pts, rep.int(seq_len(n_arcs), lengths)),
                 function(p) paste0("[", paste(p, collapse = ","), "]"), "")

  # Each country takes a run of arcs: one ring, or several polygons.
  owner <- sort(sample.int(countries, n_arcs, replace = TRUE))
  geometries <- vapply(seq_len(countries), function(k) {
    ids <- which(owner == k) - 1L
    if (length(ids) == 0L) ids <- sample.int(n_arcs, 1L) - 1L
    ring <- function(i) paste0("[", paste(i, collapse = ","), "]")
    multi <- length(ids) > 3L && k %% 3L == 0L
    if (multi) {
      parts <- split(ids, cut(seq_along(ids), 3L, labels = FALSE))
      arcs_json <- paste0("[", paste(sprintf("[%s]", vapply(parts, ring, "")), collapse = ","), "]")
    } else {
      arcs_json <- sprintf("[%s]", ring(ids))
    }
    sprintf('{"type":"%s","arcs":%s,"id":"%03d","properties":{"name":"Country %d"}}',
            if (multi) "MultiPolygon" else "Polygon", arcs_json, k, k)
  }, "")
  land <- sprintf('{"type":"MultiPolygon","arcs":[%s]}', paste(sprintf("[[%d]]", seq_len(n_arcs) - 1L), collapse = ","))

  paste0(
    '{"type":"Topology","objects":{"countries":{"type":"GeometryCollection","geometries":[',
    paste(geometries, collapse = ","), ']},"land":{"type":"GeometryCollection","geometries":[', land, ']}},',
    '"arcs":[', paste(arcs, collapse = ","), '],',
    '"bbox":[-180,-85.609038,180,83.645130],',
    '"transform":{"scale":[0.003600036000360004,0.0016925586033320105],"translate":[-180,-85.609038]}}'
  )
}

# ---- the runs -------------------------------------------------------------

points <- as.integer(as.numeric(Sys.getenv("TOVREL_SHAPE_POINTS", "477295")))
env <- new.env()
env$topo <- charToRaw(topology_json(points))
env$canada <- read_bytes(file.path(data_dir(), "canada.json"))

workload <- function(input) {
  list(
    `tovrel, matrix = TRUE` = bquote(json_read(.(as.name(input)), matrix = TRUE)),
    `tovrel, matrix = FALSE` = bquote(json_read(.(as.name(input)), matrix = FALSE)),
    RcppSimdJson = bquote(RcppSimdJson::fparse(.(as.name(input)))),
    jsonlite = bquote(jsonlite::fromJSON(rawToChar(.(as.name(input)))))
  )
}

# The same arcs and coordinates from tovrel and RcppSimdJson.
stopifnot(
  identical(json_read(env$topo, matrix = TRUE)$arcs, RcppSimdJson::fparse(env$topo)$arcs),
  identical(json_read(env$canada, matrix = TRUE, nested = "list")$features$geometry,
            RcppSimdJson::fparse(env$canada)$features$geometry)
)

rows <- list()
for (input in c("topo", "canada")) {
  exprs <- workload(input)
  res <- time_workload(exprs, env)
  res$size <- vapply(exprs, function(e) as.numeric(utils::object.size(eval(e, env))), 0)
  label <- if (input == "topo") {
    sprintf("TopoJSON, %s points (%s)", format(points, big.mark = ","), fmt_bytes(length(env$topo)))
  } else {
    sprintf("canada.json (%s)", fmt_bytes(length(env$canada)))
  }
  base <- res[res$package == "RcppSimdJson", ]
  rows[[input]] <- data.frame(
    input = label,
    reader = res$package,
    median = fmt_time(res$median),
    `time / RcppSimdJson` = fmt_ratio(res$median / base$median),
    `R memory` = fmt_bytes(res$mem),
    `memory / RcppSimdJson` = fmt_ratio(res$mem / base$mem),
    `result size` = fmt_bytes(res$size),
    check.names = FALSE
  )
}
table <- do.call(rbind, rows)
lines <- c(
  "## Map shapes: arrays of coordinates as matrices", "",
  machine_lines(c("tovrel", "jsonlite", "RcppSimdJson")), "",
  "R memory: the bytes of R vectors one read allocates; result size: object.size() of what it returns.", "",
  md_table(table)
)
writeLines(lines)
write_section("shapes", lines)
