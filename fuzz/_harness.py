"""Shared start-up of the fuzz targets: each target is run as
``python fuzz/<target>.py [libFuzzer/atheris options]``."""

import contextlib
import os
import sys

import atheris

NATIVE = bool(os.environ.get("QUARV_FUZZ_NATIVE"))

# Without native coverage feedback the corpus does not grow, so libFuzzer's
# length control would keep inputs tiny; let every input use the full length.
# Under the native-coverage build (tools/fuzz --native) the corpus grows and
# libFuzzer's own defaults serve.
DEFAULTS = [] if NATIVE else ["-len_control=0", "-max_len=1024"]


def instrument_imports():
    """Python coverage of the modules imported in the block, in the plain mode only. Under the
    native-coverage build the modules' own edges guide the fuzzer, and instrumented Python is many
    times slower there, as the address sanitizer records a stack for each of its allocations: 200
    inputs of locations_loader, whose pure YAML parser was instrumented, took 64 s, and take 1 s
    uninstrumented (the full allocation stacks kept)."""
    return contextlib.nullcontext() if NATIVE else atheris.instrument_imports()


def run(test_one_input):
    argv = sys.argv[:1] + [d for d in DEFAULTS if not any(a.startswith(d.split("=")[0] + "=") for a in sys.argv[1:])]
    atheris.Setup(argv + sys.argv[1:], test_one_input)
    atheris.Fuzz()


def text(data, limit=512):
    return atheris.FuzzedDataProvider(data).ConsumeUnicodeNoSurrogates(limit)


def run_twice(outcome):
    """Runs a target whose `outcome(data)` must come out the same when the same input is given again
    (nothing kept from one run leaks into the next)."""
    def test_one_input(data):
        first = outcome(data)
        second = outcome(data)
        assert first == second, (first, second)

    run(test_one_input)
