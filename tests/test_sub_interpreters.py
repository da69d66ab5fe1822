"""The modules in sub-interpreters: each interpreter imports its own module objects with their own
state, calls and errors work there as in the main interpreter, and what an interpreter kept is not
used by another. Each case runs in a child process with a time limit (a hang fails it)."""

import json

import pytest

from fresh import run_fresh
from module_calls import CALLS, snippet

CHILD = r'''
import _xxsubinterpreters as interpreters, json, os, sys, tempfile

code = sys.argv[1]
folder = tempfile.mkdtemp()

def in_sub_interpreter(name):
    path = os.path.join(folder, name)
    sub = interpreters.create()
    interpreters.run_string(sub, "outcome = []\n" + code + "\nimport json\n"
                            "with open(path, 'w') as out: json.dump(outcome, out, default=lambda e: type(e).__name__)\n",
                            shared={"path": path})
    interpreters.destroy(sub)
    with open(path) as found:
        return json.load(found)

first = in_sub_interpreter("first")       # the first import in the process is a sub-interpreter's
outcome = []
exec(code, {"outcome": outcome})          # the main interpreter's own
again = in_sub_interpreter("again")       # another one, with the main interpreter's copy loaded
print(json.dumps([first, outcome, again], default=lambda error: type(error).__name__))
'''


@pytest.mark.parametrize("module", sorted(CALLS))
def test_a_module_imported_first_in_a_sub_interpreter_works_there_and_in_the_main_one(module):
    first, main, again = json.loads(run_fresh(CHILD, snippet(module), timeout=60).stdout)
    assert first == main == again


def test_a_value_kept_for_one_interpreter_is_not_used_by_another():
    # email.utils.getaddresses is kept per interpreter: the copy of a sub-interpreter that has ended
    # (whose module namespace the interpreter cleared) is never called by the main one
    code = ("from quarv.utils.email import EmailMsg\n"
            "msg = EmailMsg('a@x.org', ', ;', 's', 'body', default_domain='x.org')\n"
            "try:\n    msg.send(host='127.0.0.1', port=1, timeout=0.5)\n"
            "except Exception as error:\n    outcome.append(f'{type(error).__name__}: {error}')\n")
    first, main, again = json.loads(run_fresh(CHILD, code, timeout=60).stdout)
    assert first == main == again
    assert main and main[0].startswith("ValueError")
