# Front door: `make test` sets up, builds, checks the C++ format and runs every test.
PY       := /usr/bin/python3
BUILD    := build
ROOT     := $(CURDIR)
DEB_PKGS := python3-dev pybind11-dev python3-pybind11 python3-yaml python3-jinja2 \
            python3-psutil python3-junit.xml python3-pytest python3-pytest-forked python3-pytest-xdist \
            python3-aiosmtpd ninja-build ccache cmake g++ tini chromium clang-format

export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test run bench clean

all: build

# Installs missing Debian packages when run as root, else names them.
deps:
	@missing=$$(for p in $(DEB_PKGS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null \
	    | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	  else \
	    echo "missing Debian packages, install them with: sudo apt-get install $$missing"; exit 1; \
	  fi; \
	fi

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Release >/dev/null

configure: $(BUILD)/build.ninja

build: configure $(if $(wildcard bin/kovra.in),bin/kovra)
	cmake --build $(BUILD)

bin/kovra: bin/kovra.in
	sed -e 's|@PYTHON3@|$(PY)|g' -e 's|@ROOT@|$(ROOT)|g' $< > $@
	chmod +x $@

# The C++ sources, in the format of .clang-format.
CXX_SOURCES = $(shell find src tests/core -name '*.cpp' -o -name '*.hpp' | sort)

test: build
	clang-format --dry-run -Werror $(CXX_SOURCES)
	$(PY) -m pytest

# The demo job of examples/ on the demo testbed, with the JUnit-XML file and the HTML log page,
# no mail sent; prints the job's result and where its run directory and result files are.
# The demo fails and errors on purpose, so a run that ends with status 1 succeeds here.
run: build
	@rundir="$(ROOT)/runinfo/demo_job.$$(date +%Y%m%d_%H%M%S_%N)"; \
	seen=$$(mktemp -d); \
	{ bin/kovra run job examples/demo_job.py --testbed-file examples/testbed.yaml \
	  --grelt --html-logs --no-mail --calbo-dir "$$rundir" 2>&1; echo $$? >"$$seen/status"; } \
	  | tee "$$seen/output"; \
	status=$$(cat "$$seen/status"); \
	result=$$(sed -n 's/^ *Result *: //p' "$$seen/output" | tail -n 1); \
	rm -rf "$$seen"; echo; \
	echo "Job result:    $${result:-none (exit status $$status)}"; \
	echo "Run directory: $$rundir"; \
	echo "JUnit XML:     $$rundir/grelt.xml"; \
	echo "HTML log page: $$rundir/TaskLog.demo_job.html"; \
	case $$status in 0|1) exit 0;; *) exit $$status;; esac

bench: build
	@for b in bench/*.py; do [ -e "$$b" ] || continue; echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf $(BUILD) bin/kovra
	find kovra -name '*.so' -delete
