# The folder with the sample documents (twitter.json, ...): $TOVREL_DATA, or
# shared/data found by walking up from the working directory.
sample_data_dir <- function() {
  env <- Sys.getenv("TOVREL_DATA")
  if (nzchar(env)) return(env)
  dir <- normalizePath(getwd())
  repeat {
    for (cand in file.path(dir, c("shared/data", "../shared/data"))) {
      if (file.exists(file.path(cand, "twitter.json"))) return(cand)
    }
    parent <- dirname(dir)
    if (parent == dir) return("")
    dir <- parent
  }
}
