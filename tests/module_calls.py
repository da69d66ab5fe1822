"""One ordinary call of each extension module, and one that fails: what the tests that run the modules
in unusual situations (a sub-interpreter, allocations that fail) exercise. Each snippet imports what it
uses, leaves its outcome in `outcome` (texts that do not depend on the process, and the exception
instance each failing call raised), and needs nothing outside the process."""

import textwrap


def failing(expression):
    """A line that runs `expression` and records what it raises."""
    return (f"try:\n    {expression}\n    outcome.append('no error')\n"
            f"except Exception as error:\n    outcome.append(error)\n")


CALLS = {
    "quarv.utils.__zendrel__": "import quarv.utils.__zendrel__ as m\n"
                               "outcome.append(m.LEGACY_IMPORT_ENTRYPOINT)\n" + failing("m._initialize(1)"),
    "quarv.utils.ansi": "from quarv.utils.ansi import escape\n"
                        "outcome.append(escape('\\x1b[31mred\\x1b[0m'))\n" + failing("escape(None)"),
    "quarv.utils.dicts": "from quarv.utils.dicts import load_dict_from_json_string, recursive_update\n"
                         "outcome.append(repr(recursive_update({'a': {'b': 1}}, {'a': {'c': 2}})))\n"
                         + failing("load_dict_from_json_string('{')"),
    "quarv.utils.dorvex.plugins.localhost.ftp.dorvex":
        "from quarv.utils.dorvex.plugins.localhost.ftp.dorvex import filemode_to_mode\n"
        "outcome.append(str(filemode_to_mode('-rw-r--r--')))\n" + failing("filemode_to_mode(None)"),
    "quarv.utils.email": "from quarv.utils.email import EmailMsg\n"
                         "outcome.append(repr(EmailMsg('a@x.org', 'b@x.org; c', 's', 'body', default_domain='x.org')"
                         ".recipients()))\n" + failing("EmailMsg('a@x.org', ';', default_domain='x.org').send()"),
    "quarv.utils.import_utils.flex": "from quarv.utils.import_utils.flex import FlexImporter\n"
                                     "outcome.append(FlexImporter().load('os.path').__name__)\n"
                                     + failing("FlexImporter().load('no.such.module.here')"),
    "quarv.utils.import_utils.legacy": "from quarv.utils.import_utils.legacy import LegacyImporter\n"
                                       "outcome.append(repr(LegacyImporter.translate('x.y')))\n"
                                       + failing("LegacyImporter.translate()"),
    "quarv.utils.locations": "import yaml\nfrom quarv.utils.locations import LocSafeLoader\n"
                             "outcome.append(repr(yaml.load('a: [1, {b: 2}]', Loader=LocSafeLoader)))\n"
                             + failing("yaml.load('a: [1', Loader=LocSafeLoader)"),
    "quarv.utils.mirrane": "from quarv.utils.mirrane import BaseSecretStringContainer, to_plaintext\n"
                           "outcome.append(to_plaintext('x'))\n" + failing("BaseSecretStringContainer(5).encode()"),
    "quarv.utils.objects": "from quarv.utils.objects import R, find\n"
                           "outcome.append(repr(find([{'name': 'x'}, {'name': 'y'}], name='x')))\n"
                           + failing("find([{'a': 1}], R('a', '[unclosed'))"),
    "quarv.utils.parvix": "from quarv.utils.parvix import expand_nargs_list\n"
                          "outcome.append(repr(sorted(expand_nargs_list(['\"1', '2\"', 'x']))))\n"
                          + failing("expand_nargs_list(5)"),
    # signal handlers belong to the main interpreter: a sub-interpreter's signal module refuses them
    "quarv.utils.tomblet": "import signal, _xxsubinterpreters as interpreters\n"
                           "from quarv.utils.tomblet import enable_double_ctrl_c, restore_sigint_handler\n"
                           "if interpreters.get_current() == interpreters.get_main():\n"
                           "    enable_double_ctrl_c(); restore_sigint_handler()\n"
                           "    outcome.append(repr(signal.getsignal(signal.SIGINT) is signal.default_int_handler))\n"
                           "else:\n"
                           "    try:\n        enable_double_ctrl_c()\n"
                           "    except ValueError as error:\n        outcome.append(repr('main interpreter' in str(error)))\n"
                           + failing("restore_sigint_handler(1)"),
    "quarv.utils.veltrane": "from quarv.utils.veltrane import Schema\n"
                            "outcome.append(repr(Schema({'a': int}).validate({'a': 1})))\n"
                            + failing("Schema({'a': int}).validate({'a': 'x'})"),
    "quarv.utils.yaml.dumper": "import yaml\nfrom quarv.utils.yaml.dumper import OrderedSafeDumper\n"
                               "outcome.append(yaml.dump({'b': 1, 'a': 2}, Dumper=OrderedSafeDumper))\n"
                               + failing("yaml.dump(object(), Dumper=OrderedSafeDumper)"),
    "quarv.utils.yaml.markup": "from quarv.utils.yaml.markup import Processor\n"
                               "outcome.append(repr(Processor(ask=False)({'a': 1, 'b': ['x']})))\n"
                               + failing("Processor(ask=False)({'a': '%{no.such}'})"),
}


def snippet(module):
    """The module's calls as a block of code that appends to `outcome` (which it does not make)."""
    return textwrap.dedent(CALLS[module])
