test_that("?tovrel links every exported function", {
  rd <- tools::Rd_db("tovrel")[["tovrel-package.Rd"]]
  skip_if(is.null(rd), "the help pages are not installed")
  text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
                collapse = "\n")
  exported <- getNamespaceExports("tovrel")
  missing <- exported[!vapply(exported, function(f) grepl(paste0(f, "()"), text, fixed = TRUE), NA)]
  expect_identical(missing, character(0))
})

# configure, run from the source tree on a copy of what it reads.
run_configure <- function(env) {
  top <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  skip_if_not(file.exists(file.path(top, "configure")), "not in the source tree")
  skip_on_os("windows")
  dir <- tempfile("configure")
  dir.create(file.path(dir, "src"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(file.path(top, "configure"), dir)
  file.copy(file.path(top, "src", "Makevars.in"), file.path(dir, "src"))
  empty <- file.path(dir, "no-pkg-config")
  dir.create(empty)
  env <- c(paste0(c("PKG_CONFIG_PATH=", "PKG_CONFIG_LIBDIR="), empty),
           "INCLUDE_DIR=", "LIB_DIR=", "YYJSON_SRC=", env)
  out <- in_dir(dir, suppressWarnings(
    system2("sh", "configure", env = env, stdout = TRUE, stderr = TRUE)))
  list(status = attr(out, "status") %||% 0L, out = out,
       makevars = if (file.exists(file.path(dir, "src", "Makevars")))
         readLines(file.path(dir, "src", "Makevars")),
       copied = file.exists(file.path(dir, "src", c("yyjson.c", "yyjson.h"))))
}

in_dir <- function(dir, code) {
  old <- setwd(dir)
  on.exit(setwd(old))
  code
}

test_that("configure without yyjson names the install command of each system", {
  res <- run_configure(character())
  expect_identical(res$status, 1L)
  expect_snapshot(writeLines(res$out))
  res <- run_configure("YYJSON_SRC=/nonexistent/yyjson")
  expect_identical(res$status, 1L)
  expect_match(res$out, "YYJSON_SRC=/nonexistent/yyjson holds neither", fixed = TRUE, all = FALSE)
})

test_that("configure compiles a yyjson source tree into the package", {
  src <- rev(sort(Sys.glob(file.path("..", "..", "..", "shared", "yyjson-*"))))
  skip_if(length(src) == 0L, "no yyjson source tree beside the package")
  res <- run_configure(paste0("YYJSON_SRC=", normalizePath(src[[1L]])))
  expect_identical(res$status, 0L)
  expect_identical(res$copied, c(TRUE, TRUE))
  expect_match(res$makevars, "-DTOV_YYJSON_SOURCE", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("-lyyjson", res$makevars, fixed = TRUE)))
})
