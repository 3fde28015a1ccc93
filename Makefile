# make demo    set up, build, install, and tour the package on sample data
# make test    set up, build, install, and run the whole test suite
# make check   R CMD build + R CMD check --as-cran
# make bench   benchmarks against other R JSON packages, the targets (text
#              not marked UTF-8 among them), files and queries, reformatting,
#              JSON columns and arrays of
#              records, NDJSON on threads, map shapes, record limits (n_max,
#              skip), then scaling (slow)
# make bench-scaling   only the scaling benchmarks
#
# Checks run on demand (slow):
# make fuzz       fuzz the readers and the writers; FUZZ_SECONDS (default 120)
#                 and FUZZ_SEED (default 1); SANITIZE=asan or ubsan runs it
#                 against a sanitizer build. Then fuzz-validate. Both take
#                 the sample documents from TOVREL_DATA, else shared/data or
#                 ../shared/data above this folder, and run without them
#                 (saying so) when there are none.
# make fuzz-validate  json_validate's scanner against yyjson, without R, for
#                 FUZZ_VALIDATE_SECONDS (default 60) per build
# make sanitize   the test suite under AddressSanitizer, then under
#                 UndefinedBehaviorSanitizer; fails on any report
# make memcheck   reads and writes of every shape under valgrind; fails on
#                 invalid accesses and on native memory left behind
# make gctorture  reads and writes under gctorture(TRUE), compared with a
#                 normal run
# make check-yyjson-src  builds with yyjson compiled in from the source tree
#                 YYJSON_SRC (default: ../shared/yyjson-* when there), with
#                 pkg-config unable to find a system yyjson; checks that the
#                 library does not link libyyjson, then runs the test suite
#                 (FILTER) against it, installed in .lib-yyjson-src
#
# The package is installed into LIB (default: .lib in this folder), which is
# put first on R's library path for the demo and the tests.

R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS),)

.PHONY: all bootstrap install demo test check bench bench-scaling clean fuzz fuzz-validate sanitize memcheck gctorture check-yyjson-src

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
	@$(RSCRIPT) bench/targets.R
	@$(RSCRIPT) bench/files.R
	@$(RSCRIPT) bench/format.R
	@$(RSCRIPT) bench/native_text.R
	@$(RSCRIPT) bench/reliability.R
	@$(RSCRIPT) bench/workers.R
	@$(RSCRIPT) bench/records.R
	@$(RSCRIPT) bench/records_any.R
	@$(RSCRIPT) bench/threads.R
	@$(RSCRIPT) bench/shapes.R
	@$(RSCRIPT) bench/col_types.R
	@$(RSCRIPT) bench/limits.R
	@$(RSCRIPT) bench/query.R
	@$(RSCRIPT) bench/scaling.R

bench-scaling: install
	@$(RSCRIPT) bench/scaling.R

clean:
	rm -rf .lib .lib-asan .lib-ubsan .lib-yyjson-src .lib-*.log .sanitize-*.log .check src/*.o src/*.so src/Makevars src/Makevars.win src/yyjson.c src/yyjson.h

FUZZ_SECONDS ?= 120
FUZZ_SEED ?= 1
SANITIZE ?=
export FUZZ_SECONDS FUZZ_SEED

fuzz: $(if $(SANITIZE),bootstrap,install)
ifeq ($(SANITIZE),)
	@$(RSCRIPT) fuzz/run.R
else
	@sh tools/sanitize.sh install $(SANITIZE)
	@sh tools/sanitize.sh run $(SANITIZE) $(RSCRIPT) fuzz/run.R
endif
	@sh fuzz/validate.sh

fuzz-validate: bootstrap
	@sh fuzz/validate.sh

sanitize: bootstrap
	@sh tools/sanitize.sh test

memcheck: install
	@sh tools/memcheck.sh

gctorture: install
	@$(RSCRIPT) tools/gctorture.R

YYJSON_SRC ?= $(lastword $(sort $(wildcard $(CURDIR)/../shared/yyjson-*)))

check-yyjson-src:
	@YYJSON_SRC="$(YYJSON_SRC)" sh tools/bootstrap.sh
	@sh tools/check-yyjson-src.sh "$(YYJSON_SRC)" "$(CURDIR)/.lib-yyjson-src" "$(FILTER)"
