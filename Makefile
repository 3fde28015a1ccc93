# make demo    set up, build, install, and tour the package on sample data
# make test    set up, build, install, and run the whole test suite
# make check   R CMD build + R CMD check --as-cran
# make bench   benchmarks against other R JSON packages, then scaling (slow)
# make bench-scaling   only the scaling benchmarks
#
# The package is installed into LIB (default: .lib in this folder), which is
# put first on R's library path for the demo and the tests.

R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS),)

.PHONY: all bootstrap install demo test check bench bench-scaling clean

all: install

bootstrap:
	@sh tools/bootstrap.sh

install: bootstrap
	@sh tools/install.sh "$(LIB)"

demo: install
	@$(RSCRIPT) tools/demo.R

test: install
	@$(RSCRIPT) tools/run-tests.R "$(LIB)" "$(FILTER)"

check: bootstrap
	@sh tools/check.sh

bench: install
	@$(RSCRIPT) bench/run.R
	@$(RSCRIPT) bench/scaling.R

bench-scaling: install
	@$(RSCRIPT) bench/scaling.R

clean:
	rm -rf .lib .check src/*.o src/*.so src/Makevars
