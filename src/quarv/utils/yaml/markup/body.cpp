// quarv.utils.yaml.markup: resolution of the markups written inside data loaded from YAML
// (references, environment variables, included files, prompts, encoded secrets, command-line
// values, callables and list extensions). The module body, the processor's construction and call,
// its matchers, and the terminal prompt.
#include <marshal.h>

#include "markup.hpp"

namespace markup {
namespace {

namespace doc {
// Docstrings handed to the def and class_ calls in define_processor and body, where they become
// the __doc__ of the module, its function, the class and each method.
const char* module = "Resolution of the markups written inside data loaded from YAML.";
const char* ask_for_input = R"(Prompts for a value on the terminal.

Writes prompt_text to standard output without a line end and returns the line then read from
standard input, without its line end.)";
// Processor's docstring, passed to class_ in define_processor. The markup list it gives matches
// the action table in processor_init; the limits it states are enforced outside the code shown
// here.
const char* processor = R"(Walks data loaded from YAML and resolves the markups written in its texts.

Each flag switches one markup on:
    reference       %{path}, %{path.keys()}: a value of the data being processed
    callable        %CALLABLE{module.name(arguments)}: the result of calling an importable callable
    env_var         %ENV{NAME}: an environment variable
    include_file    %INCLUDE{path}: the content of a YAML file
    ask             %ASK{prompt}: a line typed on the terminal
    encode          %ENC{encoded, prefix=name}: a decoded secret
    cli_var         %CLI{key, default=value}: a command-line value
    extend_list     %EXTEND_LIST{path, path}: the concatenation of lists of the data
yaml_loader_cls, when given, is the YAML loader class used for included files: it is built with
the keyword markupprocessor (a new processor like this one) and its load method is called with the
file path and the keyword locations.

Calling the processor with the data (and optionally its location tree) returns the processed data;
resolved references are also written back into the data given, so that later references read
resolved values.

Values that come from outside the document (environment variables, command-line values, prompt
answers, decoded secrets, included text) are scanned again for markups: such a value holding
%CALLABLE{...} runs it while callables are enabled. Callers who take such values from untrusted
sources turn callable off.

The markups of one value may make its text at most 64 Mi characters (67,108,864) long. One call
(with the calls made while it runs, on the same thread: an included file's processor, a callable's)
may make at most:
    256 Mi characters (268,435,456) of texts, each value's text counted at its longest;
    4 Gi characters (4,294,967,296) copied into the texts of all passes together (a text of 60 MiB
        with 30 markups copies 1.8 Gi);
    8 Mi elements (8,388,608) of the containers it builds, a mapping's entries and a list's items,
        a container held in many places (a YAML alias) counted at each place, as it is built anew
        for each.
A text counts its characters as it stores them: one holding characters beyond Latin-1 counts two or
four for each. Past any limit the call raises MarkupError naming the limit and the key path. Files
and texts of many megabytes with hundreds of markups fit; a text that holds its own markup twice,
which doubles at every pass, and a few lines of aliases of aliases that make a hundred million
elements do not.

A resolved reference is written back only along keys as they stand in the data: below a key that
its own markup changed, nothing is written back.)";
const char* init = R"(Chooses the markups to resolve (each flag by its truth value) and the YAML loader class for
included files.)";
const char* call = R"(Processes data and returns the result; locations is the location tree of data, or None.

A markup that resolves to its own text again is left as it stands.)";
const char* recurse = R"(Processes one value of the data at the key path index.

Failures are reported once, as a MarkupError naming the key path and the value.)";
const char* iter_mapping = "Yields the processed (key, value) pairs of a mapping, one pair when asked.";
const char* process_mapping = "A new mapping of the class of data, with processed keys and values.";
const char* process_iterable = "A new list of the processed elements of data.";
const char* process_str = R"(Resolves the markups of one text, one per pass, in the order of the action table.

A markup handler that gives the text back unchanged counts as not matching; a text that keeps
changing for more passes than any document needs, or grows past 64 Mi characters, or makes the
call go past its budget (see the class), raises MarkupError.)";
const char* parse_callable_arguments =
    R"(The old parsing implementation, used when the callable arguments cannot be parsed with ast.parse.

Takes the text with the callable's arguments and returns the list of arguments.)";
// One docstring shared by all eight match_*_markup methods, since each one only runs its own
// pattern's search.
const char* match = "The match of the markup's pattern in the text, or None.";
const char* p_reference = R"(Resolves a reference %{path} (or %{path.keys()}) against the data being processed.

A reference that fills the whole text gives the value itself; inside a longer text a list or dict
is left as a placeholder ${path} (for callables), any other value as its text form.)";
const char* p_callable = "Resolves %CALLABLE{name(arguments)} by importing the callable and calling it.";
const char* p_file = R"(Resolves %INCLUDE{path} with the content of the YAML file.

The file's text is scanned again for markups.)";
const char* p_environ = R"(Resolves %ENV{NAME} with the environment variable, or nothing when it is not set.

The value is scanned again for markups.)";
const char* p_ask = R"(Resolves %ASK{prompt} with a line typed on the terminal.

The answer is scanned again for markups.)";
const char* p_enc = R"(Resolves %ENC{encoded, prefix=name} with the decoded secret.

The decoded text is scanned again for markups; an empty encoded text is left as it stands.)";
const char* p_cli = R"(Resolves %CLI{key, default=value} with the command-line value, converted to a number when it
writes one; a bracketed list gives a list.

The value is scanned again for markups.)";
const char* p_extend_list = R"(Resolves %EXTEND_LIST{path, path, ...} with the concatenation of the values at the paths.

Every path is resolved against the data as it was before this markup, empty pieces are skipped,
and the concatenated list is written back in place of the markup: the values as the paths held
them, before their markups were resolved. Where a path holds a text whose markups change it, nothing
is written back, and a later reference resolves this markup again.)";
}  // namespace doc

// ----- ask_for_input(prompt_text) ------------------------------------------------------------------

object ask_for_input(Frame& f, handle prompt_text) {
    // end="" leaves the prompt without a line break, so the answer is typed on the same line.
    // input() then reads one line from standard input and returns it without its trailing newline.
    call_kw(f.global("print"), {prompt_text}, {{"end", handle(intern(""))}});
    return call(f.global("input"));
}

// ----- Processor.__init__ ----------------------------------------------------------------------------

// The constructor's flags, by their position among its parameters.
enum Flag : int { REFERENCE, CALLABLE, ENV_VAR, INCLUDE_FILE, ASK, ENCODE, CLI_VAR, EXTEND_LIST, flag_count };

// One entry of the action table: the constructor flag that turns the markup on, and the names of
// the matcher and handler methods read from self when the pair is built.
struct Row {
    Flag flag;
    Name matcher;
    Name handler;
};

// Keeps every constructor argument in self.kwargs under its parameter name, with flags stored as
// passed rather than converted to bool. It then fills self._actions with a (matcher, handler) pair
// for each enabled markup, in the table's order and not the parameters' order.
object processor_init(Frame& f, handle self, handle reference, handle callable_, handle env_var, handle include_file,
                      handle ask, handle encode, handle cli_var, handle extend_list, handle yaml_loader_cls) {
    // Starts cleared. processor_call clears it again at the start of each outermost call.
    set_attr(self, "_inhibit_recurse_exception", handle(Py_False));
    set_attr(self, "_yaml_loader_cls", yaml_loader_cls);
    // Indexed by Flag, so this order must stay the same as the enum and as flag_names below.
    const handle flags[flag_count] = {reference, callable_, env_var, include_file, ask, encode, cli_var, extend_list};
    // The keys of self.kwargs, in Flag order, so flag_names[i] names flags[i].
    static constexpr const char* flag_names[flag_count] = {"reference", "callable", "env_var", "include_file",
                                                           "ask",       "encode",   "cli_var", "extend_list"};
    object kwargs = new_dict();
    for (int i = 0; i < flag_count; ++i) check(PyDict_SetItemString(kwargs.ptr(), flag_names[i], flags[i].ptr()));
    check(PyDict_SetItemString(kwargs.ptr(), "yaml_loader_cls", yaml_loader_cls.ptr()));
    set_attr(self, "kwargs", kwargs);
    // Starts empty and receives one pair per enabled row in the loop below, which re-reads the
    // attribute from self each time.
    set_attr(self, "_actions", new_list());
    // the action table, in its own order (not the parameters')
    static constexpr Row rows[] = {
        {REFERENCE, "match_reference_markup", "p_reference_markup"},
        {ENV_VAR, "match_env_markup", "p_environ_markup"},
        {INCLUDE_FILE, "match_include_file_markup", "p_file_markup"},
        {ASK, "match_ask_markup", "p_ask_markup"},
        {ENCODE, "match_enc_markup", "p_enc_markup"},
        {CLI_VAR, "match_cli_markup", "p_cli_markup"},
        {CALLABLE, "match_callable_markup", "p_callable_markup"},
        {EXTEND_LIST, "match_extend_list_markup", "p_extend_list_markup"},
    };
    // truth() applies Python truthiness, so 0, "" or None also turn a markup off. For example,
    // Processor(ask=0) leaves the ASK row out, and %ASK{...} stays as plain text.
    for (const Row& row : rows) {
        if (!truth(flags[row.flag])) continue;
        // The command-line arguments are parsed only when CLI markups are on. self.argv is the
        // class attribute (sys.argv without the program name) unless an instance or subclass
        // replaces it. With cli_var=False, self.arguments is never set.
        if (row.flag == CLI_VAR) {
            object get_argv_args = attr(NATIVE_GLOBAL(f, "utils"), "get_argv_args");
            set_attr(self, "arguments", call(get_argv_args, attr(self, "argv")));
        }
        // Reading the attributes from self stores bound methods, so a subclass's override of a
        // matcher or handler is the method that ends up in the pair.
        object pair = tuple_of(attr(self, row.matcher), attr(self, row.handler));
        append(attr(self, "_actions"), pair);
    }
    return py::none();
}

// ----- Processor.__call__ ----------------------------------------------------------------------------

object processor_call(Frame& f, handle self, handle data, handle locations) {
    // A call is outermost when no call in state.active_calls belongs to this processor. For
    // example, a callable that runs this same processor while it is already processing gets
    // outermost == false, so the flag keeps the value the outer call gave it.
    State& state = f.state<State>();
    bool outermost = true;
    for (const ActiveCall& active : state.active_calls) outermost = outermost && active.processor != self.ptr();
    // an earlier call's failure must not keep this call's failures from being reported
    if (outermost) set_attr(self, "_inhibit_recurse_exception", handle(Py_False));
    // Both attributes are replaced on every call, nested calls on the same processor included.
    // original holds the data exactly as given, and markup_already_seen starts empty.
    set_attr(self, "original", data);
    set_attr(self, "markup_already_seen", new_dict());
    // Held for the whole _recurse call below, so its lifetime covers the entire walk. It ends when
    // this function returns or raises.
    BudgetScope scope(state, self.ptr());
    // The walk starts at the root with an empty key path. _recurse is read from self, so a
    // subclass's override is used.
    return call_kw(attr(self, "_recurse"), {data, handle(new_list())}, {{"locations", locations}});
}

// ----- the matchers ----------------------------------------------------------------------------------

object search(handle pattern, handle data) { return call_method(pattern, "search", data); }

// Each matcher ignores self and calls search on a pattern taken from the module's globals. search
// finds a markup anywhere in the text, not only at its start.
object match_callable(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "CALLABLE_PATTERN"), data); }
object match_reference(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "REFERENCE_PATTERN"), data); }
object match_include_file(Frame& f, handle, handle data) {
    return search(NATIVE_GLOBAL(f, "INCLUDE_FILE_PATTERN"), data);
}
object match_env(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "ENV_PATTERN"), data); }
object match_ask(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "ASK_PATTERN"), data); }
object match_enc(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "ENC_PATTERN"), data); }
object match_cli(Frame& f, handle, handle data) { return search(NATIVE_GLOBAL(f, "CLI_PATTERN"), data); }
object match_extend_list(Frame& f, handle, handle data) {
    return search(NATIVE_GLOBAL(f, "EXTEND_LIST_PATTERN"), data);
}

// ----- the class ---------------------------------------------------------------------------------------

// The list class of quiet key paths: a list in every respect, known to the walk by its class.
object make_quiet_key_path(ClassBuilder& processor) {
    // A list subclass nested in Processor. The walk tells these key paths apart by their class
    // alone, since in every other respect they behave as lists.
    ClassBuilder c =
        processor.nested("_QuietKeyPath", {borrow(reinterpret_cast<PyObject*>(&PyList_Type))}, handle(),
                         "A key path under which resolved references are not written back into the caller's data.");
    // Empty __slots__ gives instances no __dict__, so they carry nothing beyond what a list
    // carries.
    c.set("__slots__", steal(PyTuple_New(0)));
    return c.create();
}

// The generator function behind _iter_mutable_mapping's generators, named as the method is. Its
// loop passes what send hands it by (as the method's own loop would), and throw and close end it at
// its yield. Its code is what the compiler makes of
//
//     def _iter_mutable_mapping(pairs):
//         for pair in pairs:
//             yield pair
//
// (file name "<quarv.utils.yaml.markup>"), kept in the interpreter's marshal form, which the build's
// one interpreter version reads: the module's start then runs no compiler, whose failures for want
// of memory are not all clean (a test compares it with the compiler's output).
constexpr unsigned char generator_code[] = {
    0xe3, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x23,
    0x00, 0x00, 0x00, 0xf3, 0x1c, 0x00, 0x00, 0x00, 0x4b, 0x00, 0x01, 0x00, 0x97, 0x00, 0x7c, 0x00, 0x44, 0x00,
    0x5d, 0x06, 0x7d, 0x01, 0x7c, 0x01, 0x56, 0x00, 0x97, 0x01, 0x01, 0x00, 0x8c, 0x07, 0x64, 0x00, 0x53, 0x00,
    0x29, 0x01, 0x4e, 0xa9, 0x00, 0x29, 0x02, 0xda, 0x05, 0x70, 0x61, 0x69, 0x72, 0x73, 0xda, 0x04, 0x70, 0x61,
    0x69, 0x72, 0x73, 0x02, 0x00, 0x00, 0x00, 0x20, 0x20, 0xfa, 0x19, 0x3c, 0x71, 0x75, 0x61, 0x72, 0x76, 0x2e,
    0x75, 0x74, 0x69, 0x6c, 0x73, 0x2e, 0x79, 0x61, 0x6d, 0x6c, 0x2e, 0x6d, 0x61, 0x72, 0x6b, 0x75, 0x70, 0x3e,
    0xda, 0x15, 0x5f, 0x69, 0x74, 0x65, 0x72, 0x5f, 0x6d, 0x75, 0x74, 0x61, 0x62, 0x6c, 0x65, 0x5f, 0x6d, 0x61,
    0x70, 0x70, 0x69, 0x6e, 0x67, 0x72, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x73, 0x2a, 0x00, 0x00,
    0x00, 0xe8, 0x00, 0xe8, 0x00, 0x80, 0x00, 0xd8, 0x10, 0x15, 0xf0, 0x00, 0x01, 0x05, 0x13, 0xf0, 0x00, 0x01,
    0x05, 0x13, 0x88, 0x04, 0xd8, 0x0e, 0x12, 0x88, 0x0a, 0x88, 0x0a, 0x88, 0x0a, 0x88, 0x0a, 0xf0, 0x03, 0x01,
    0x05, 0x13, 0xf0, 0x00, 0x01, 0x05, 0x13, 0xf3, 0x00, 0x00, 0x00, 0x00,
};

// Builds the generator function from the stored code with no compiler run.
// PyMarshal_ReadObjectFromString rebuilds the code object, and the function gets fresh globals
// holding only __builtins__ and __name__.
object make_generator_of(ModuleBody& m) {
    object code =
        steal(PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(generator_code), sizeof generator_code));
    // Any other kind of object read back is reported as SystemError instead of being run as code.
    if (!PyCode_Check(code.ptr())) raise(PyExc_SystemError, "the generator's stored code is not a code object");
    object names = new_dict();
    // A function's globals need __builtins__ for any builtin name to resolve at run time.
    check(PyDict_SetItemString(names.ptr(), "__builtins__", PyEval_GetBuiltins()));
    // PyFunction_New takes __module__ from __name__ in the globals, so the function reports this
    // module as its own.
    check(PyDict_SetItemString(names.ptr(), "__name__", m.name().ptr()));
    object fn = steal(PyFunction_New(code.ptr(), names.ptr()));
    // Makes tracebacks and reprs show the method's qualified name rather than only the bare
    // function name.
    set_attr(fn, "__qualname__", text("Processor._iter_mutable_mapping"));
    return fn;
}

// Defines Processor with its methods, then records the created class's methods in the module state
// together with the quiet key path class and the generator function. That recording needs the
// class to exist already, so it comes after c.create().
void define_processor(ModuleBody& m) {
    ClassBuilder c = m.class_("Processor", {}, handle(), doc::processor);
    // Read once, when the module starts. The slice is a new sequence, so a later change to
    // sys.argv does not reach Processor.argv. For example, ["prog", "--x", "1"] gives ["--x",
    // "1"].
    object argv = attr(m.get("sys"), "argv");
    c.set("argv", steal(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX)));
    // Every flag defaults to True, so Processor() resolves all eight markups.
    c.def("__init__",
          "(self, reference=True, callable=True, env_var=True, include_file=True, ask=True, encode=True, "
          "cli_var=True, extend_list=True, yaml_loader_cls=None)",
          &processor_init, doc::init);
    c.def("__call__", "(self, data, locations=None)", &processor_call, doc::call);
    c.def("_recurse", "(self, data, index, locations=None)", &recurse, doc::recurse);
    c.def("_iter_mutable_mapping", "(self, data, index, locations=None)", &iter_mutable_mapping, doc::iter_mapping);
    c.def("_process_mutable_mapping", "(self, data, index, locations=None)", &process_mutable_mapping,
          doc::process_mapping);
    c.def("_process_iterable", "(self, data, index, locations=None)", &process_iterable, doc::process_iterable);
    c.def("_parse_callable_arguments", "(self, args_str)", &parse_callable_arguments, doc::parse_callable_arguments);
    c.def("match_callable_markup", "(self, data)", &match_callable, doc::match);
    c.def("match_reference_markup", "(self, data)", &match_reference, doc::match);
    c.def("match_include_file_markup", "(self, data)", &match_include_file, doc::match);
    c.def("match_env_markup", "(self, data)", &match_env, doc::match);
    c.def("match_ask_markup", "(self, data)", &match_ask, doc::match);
    c.def("match_enc_markup", "(self, data)", &match_enc, doc::match);
    c.def("match_cli_markup", "(self, data)", &match_cli, doc::match);
    c.def("match_extend_list_markup", "(self, data)", &match_extend_list, doc::match);
    c.def("_process_str", "(self, data, index, locations=None)", &process_str, doc::process_str);
    c.def("p_reference_markup", "(self, match, data, index, locations=None)", &p_reference_markup, doc::p_reference);
    c.def("p_callable_markup", "(self, match, data, index, locations=None)", &p_callable_markup, doc::p_callable);
    c.def("p_file_markup", "(self, match, data, index, locations=None)", &p_file_markup, doc::p_file);
    c.def("p_environ_markup", "(self, match, data, index, locations=None)", &p_environ_markup, doc::p_environ);
    c.def("p_ask_markup", "(self, match, data, index, locations=None)", &p_ask_markup, doc::p_ask);
    c.def("p_enc_markup", "(self, match, data, index, locations=None)", &p_enc_markup, doc::p_enc);
    c.def("p_cli_markup", "(self, match, data, index, locations=None)", &p_cli_markup, doc::p_cli);
    c.def("p_extend_list_markup", "(self, match, data, index, locations=None)", &p_extend_list_markup,
          doc::p_extend_list);
    // Built through c before c.create(), so _QuietKeyPath becomes an attribute of Processor.
    object quiet_key_path = make_quiet_key_path(c);
    object cls = c.create();

    State& state = m.state<State>();
    // The methods are recorded from the class as created. The function at the
    // _iter_mutable_mapping position is then kept on its own as own_iter_mapping_fn, after
    // generator_of has been set.
    state.own_methods.record(cls, walk_method_names);
    state.quiet_key_path = quiet_key_path;
    state.generator_of = make_generator_of(m);
    state.own_iter_mapping_fn = borrow(state.own_methods.member(method_position(ITER_MAPPING)).ptr());
}

// ----- the module body -------------------------------------------------------------------------------

struct PatternRow {
    // One module global: its name, and the regular expression text that body compiles and stores
    // under that name.
    const char* name;
    const char* text;
};

// Group 1 is the whole markup where parentheses capture it; the inner group is its argument
// without the spaces around it. For example, "%ENV{ HOME }" gives group 2 "HOME". "%CLI{ port,
// default=80}" gives cli_key "port" and default "80".
constexpr PatternRow patterns[] = {
    {"BASE_PATTERN", R"re(%\w*{.*})re"},
    {"REFERENCE_PATTERN", R"re((%{ *(.+?) *}))re"},
    {"STORED_REFERENCE_PATTERN", R"re([^\"\']?(\${ *(.+?) *})[^\"\'])re"},
    {"CALLABLE_PATTERN", R"re((%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *}))re"},
    {"INCLUDE_FILE_PATTERN", R"re((%INCLUDE{ *(.+?) *}))re"},
    {"ENV_PATTERN", R"re((%ENV{ *([0-9a-zA-Z\_]+) *}))re"},
    {"ASK_PATTERN", R"re((%ASK{ *(.*?) *}))re"},
    {"ENC_PATTERN", R"re((%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *}))re"},
    {"CLI_PATTERN", R"re((%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?}))re"},
    {"EXTEND_LIST_PATTERN", R"re(%EXTEND_LIST{ *(.+?) *})re"},
    {"_LIST_PATTERN", R"re(\[(.*?)\])re"},
};

// The module's start. The imports come first because define_processor reads sys from the module's
// namespace and the patterns use re.
void body(ModuleBody& m) {
    m.doc(doc::module);
    m.import_("sys");
    m.import_("os");
    m.import_("logging");
    m.import_("re");
    m.import_("ast");
    m.import_("yaml");
    m.import_("typing");
    m.from_("collections.abc").import_("Iterable", "MutableMapping");
    m.from_(".exceptions").import_("MarkupError");
    m.from_("..").import_("utils", "import_utils");
    m.from_("quarv.utils.strings").import_("wrap_split");
    m.from_("quarv.utils.mirrane").import_("SecretString");

    State& state = m.state<State>();
    // Objects the other translation units use, cached in the module state. collections and reprlib
    // are imported here without becoming module globals.
    state.typing_module = m.get("typing");
    state.hashable = attr(state.typing_module, "Hashable");
    // PyImport_ImportModule returns a new reference, which steal takes over.
    state.user_string = attr(steal(PyImport_ImportModule("collections")), "UserString");
    state.reprlib_repr = attr(steal(PyImport_ImportModule("reprlib")), "repr");
    // The character that begins every markup pattern above.
    state.marker_text = text("%");

    // The logger is named after the module, the usual logging convention.
    m.set("logger", call_method(m.get("logging"), "getLogger", m.name()));
    object compile = attr(m.get("re"), "compile");
    // Each pattern is compiled once and published as a module global under its name.
    for (const PatternRow& row : patterns) m.set(row.name, call(compile, text(row.text)));
    // The state keeps the compiled objects themselves, so rebinding these module names later does
    // not change what the state holds.
    state.base_pattern = m.get("BASE_PATTERN");
    state.extend_list_pattern = m.get("EXTEND_LIST_PATTERN");

    m.def("ask_for_input", "(prompt_text)", &ask_for_input, doc::ask_for_input);
    define_processor(m);
}

}  // namespace
}  // namespace markup

// Declares the module quarv.utils.yaml.markup, with body as its start and State as the per-module
// state that body and the methods reach through state<State>().
QUARV_MODULE(markup, "quarv.utils.yaml.markup", markup::body, markup::State)
