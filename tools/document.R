# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
roxygen2::roxygenise(load_code = roxygen2::load_source)
