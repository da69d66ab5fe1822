// quarv.utils.dorvex.plugins.localhost.ftp.dorvex: the FTP plug-in of the file-transfer service.
// Every remote operation is one session of its own: the base class parses the URL and gives the
// credentials, a new FTP client connects, logs in, runs the operation's commands and quits.
//
// Where the session's block fails, that error is the one the caller gets: leaving the client
// sends QUIT, which after an aborted transfer reads the transfer's own error reply and would
// otherwise replace the error that aborted it.
//
// A download is written to a temporary file beside the target, which replaces the target only once
// the whole file has arrived: a refused, broken or short transfer leaves the target as it was. An
// existing target ends as writing it in place would leave it: the new file is given its owner,
// group, extended attributes and mode before it is written, and where it cannot be given them all,
// the target has other links, or its name is a link, the arrived file is copied into the target
// itself, through the descriptor the target was opened with by the name the caller gave.
//
// The folder may belong to another user, who can rename and replace any name in it while the
// download runs: no name is opened, renamed or removed after a check of it, unless it is checked
// again to be the very file made (and what is read back is read through its own descriptor).
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "native/collections.hpp"
#include "native/native.hpp"

namespace {
using namespace native;

namespace doc {
const char* module = R"(FTP file-transfer class for Linux servers.

Every operation of the base class that FTP does not support is to be overridden here to raise
NotImplementedError.

Each operation opens an FTP connection of its own, logs in with the credentials the base class gives
for the server, runs its commands and closes the connection before it returns. FTP sends the user
name and the password in clear text: there is no other way here.)";

const char* filemode_to_mode = R"( Convert a filemode string to an os.stat.st_mode style number.

    Example
    -------
    >>> import stat
    >>> my_filemode = "-rw-r--r--"
    >>> stat.filemode(filemode_to_mode(my_filemode))
    '-rw-r--r--'
    )";

const char* copyfile = R"(Copy a single file.

One file is copied either from local to remote (upload true: STOR) or from remote to local (upload
false: RETR). Remote to remote transfers are not supported; they take two calls, one down and one up.
The side that upload marks as local is taken as a local path.

A download is written to a temporary file in the target's folder, which replaces the target only when
the whole file has arrived: when the server refuses the file, or the transfer breaks off, runs out of
time, fills the disk, or ends with another byte count than the size the server announced in its 150
reply (EOFError), the target stays as it was and the temporary file is removed. The temporary file is
readable by the downloader alone (0o600) and gets at most the target's own permission bits.

The target is opened by the name given, as open(name, "wb") opens it, so the system's protections
for links and other users' files in shared, sticky folders apply. An existing target ends as writing
it in place would leave it: it keeps its owner, group, permission bits and extended attributes, and
every hard link of it shows the new content. Where the new file cannot take its place so (the target
has other links, an owner, group or attribute that the downloader cannot give a new file, or the name
given is a link), the whole file is written into the target through the descriptor it was opened
with, once it has arrived and room for it is made sure of (where the file system states its size):
without room, the target keeps its old content and the call raises the file system's error (ENOSPC).
Should that write fail all the same or be interrupted, the complete download is kept and the error
names its file. Set-id bits are dropped as a write in place drops them (for a downloader without the
privilege to keep them). A target that is no regular file (a device, a pipe), or whose folder
refuses a new file (EACCES, EPERM, EROFS), is written directly; any other failure to make the
temporary file (a full disk, no free inode) is raised, naming the target, which stays as it was.

Once the transfer is complete, a failure of the closing QUIT is logged as a warning and not raised.

The user name and the password go to the server in clear text.

:param source: URL of the file to read
:param destination: URL of the file to write
:param timeout_seconds: The number of seconds to wait before aborting the operation. It is the
    socket timeout of the connection, and also the limit of the transfer as a whole, counted from
    the end of the login and checked every PROGRESS_IGNORE_COUNT + 1 blocks. None: no limit.
:param upload: keyword only, required: true copies the local source to the remote destination,
    false the remote source to the local destination
:param strip_leading_slash: keyword only: remove one leading "/" from the remote path
:raises Exception: for a request to copy from one remote server to another, where the calling
    service refuses it
:raises TimeLimitExceededOnFileTransfer: when the transfer takes longer than timeout_seconds)";

const char* normalize_filename = R"(Normalize a remote filename/path to work across different servers.

The path to the file is constructed whether or not the file name already has parent directory
elements included: only the file name's last element is kept, under the parent path, from the root.
A name that ends in "/" is returned as it is.

Examples: "extra/paths/myfile.txt" and "myfile.txt", each with the parent path "/my/parent/path",
both give "/my/parent/path/myfile.txt".)";

const char* dir = R"(Retrieve filenames contained in a directory.

Subdirectories are not recursed into: only the top level of the given directory is listed (NLST),
and every name the server lists is returned, subdirectories included, in the server's order.

:param target: URL of the remote directory
:param timeout_seconds: the socket timeout of the connection, in seconds
:param strip_leading_slash: keyword only: remove one leading "/" from the directory's path
:returns: a list of file name URLs, each the target URL with the file's absolute path)";

const char* stat = R"( Retrieve file details such as length and permissions.

Reads the one line that LIST gives for the file, in either of the two forms of a Unix long listing
(with a time of day, or with a year), and returns an AttrDict with st_mode, st_nlink, st_uid,
st_gid (left out when the line has no group column), st_size and st_mtime. The listed time is read
as UTC; a time-of-day line is dated in the current year, or in the previous one when that date would
lie more than a day ahead.

:param target: URL of the remote file
:param timeout_seconds: the socket timeout of the connection, in seconds
:param strip_leading_slash: keyword only: remove one leading "/" from the file's path
:raises Exception: when the listing holds more than one line or a line naming another file (a
    directory was asked for), no line, or a line of neither form)";

const char* chmod = R"(Change file permissions.

:param target: URL of the remote file
:param mode: the permission bits as os.chmod takes them, such as 0o644 (sent as SITE CHMOD)
:param timeout_seconds: the socket timeout of the connection, in seconds
:param strip_leading_slash: keyword only: remove one leading "/" from the file's path
:returns: None when the operation succeeded)";

const char* deletefile = R"(Delete a remote file (DELE).

:param target: URL of the remote file
:param timeout_seconds: the socket timeout of the connection, in seconds
:param strip_leading_slash: keyword only: remove one leading "/" from the file's path)";

const char* renamefile = R"(Rename a remote file (RNFR, RNTO).

Both URLs must name the same server and the same port; otherwise Exception is raised before any
connection is made.

:param source: URL of the file
:param destination: URL of its new name and place
:param timeout_seconds: the socket timeout of the connection, in seconds
:param strip_leading_slash: keyword only: remove one leading "/" from both paths)";

const char* getspace = R"(The available disk space of the file server, in bytes, for the directory URL target.

Not supported over FTP: always raises NotImplementedError.)";

const char* upload_cb = " Callback invoked during file upload. ";
const char* download_cb = " Callback invoked during file download. ";
}  // namespace doc

// The inner functions that every copyfile and stat make anew.
struct State {
    FunctionTemplate check_for_timeout;
    FunctionTemplate upload_cb;
    FunctionTemplate download_cb;
    FunctionTemplate ntransfercmd;
    FunctionTemplate dir_output_callback;
    template <typename Visit>
    void visit(Visit& v) {
        v(check_for_timeout);
        v(upload_cb);
        v(download_cb);
        v(ntransfercmd);
        v(dir_output_callback);
    }
};

// ----- small pieces ------------------------------------------------------------------------------

// `pattern.format(args...)`
template <typename... Args>
object format(const char* pattern, const Args&... args) {
    return call_method(text(pattern), "format", args...);
}

// `sequence[index]` through the object's own __getitem__.
object index_item(handle sequence, Py_ssize_t index) {
    return steal(PyObject_GetItem(sequence.ptr(), integer(index).ptr()));
}

void log_debug(Frame& f, handle message) { call_method(NATIVE_GLOBAL(f, "logger"), "debug", message); }

// `raise <the built-in Exception>(message)`
[[noreturn]] void raise_exception(handle exc_type, handle message) { raise(call(exc_type, message)); }

// ----- the session frame -------------------------------------------------------------------------

// What the base class makes of one remote URL.
struct Remote {
    object server_name;
    object parsed_port;
    object port;  // parsed_port when true, else 0
    object path;
};

// `self.validate_and_parse_url(url, operation)`, unpacked.
std::array<object, 3> parse_url(handle self, handle url, Name operation) {
    return unpack<3>(call_method(self, "validate_and_parse_url", url, handle(intern(operation))));
}

// One leading "/" off the path when asked for.
object stripped(handle path, handle strip_leading_slash) {
    if (truth(strip_leading_slash) && truth(path) && equal(index_item(path, 0), text("/"))) {
        return steal(PySequence_GetSlice(path.ptr(), 1, PY_SSIZE_T_MAX));
    }
    return borrow(path.ptr());
}

Remote with_port(std::array<object, 3> parsed, handle strip_leading_slash) {
    auto& [server_name, parsed_port, path] = parsed;
    object port = truth(parsed_port) ? parsed_port : integer(0);
    return Remote{server_name, parsed_port, port, stripped(path, strip_leading_slash)};
}

Remote parse_remote(handle self, handle url, Name operation, handle strip_leading_slash) {
    return with_port(parse_url(self, url, operation), strip_leading_slash);
}

std::pair<object, object> credentials(handle self, handle server_name) {
    return unpack2(call_method(self, "get_auth", server_name));
}

// `with FTP() as ftp_sess: block(ftp_sess)`, except that an error raised inside the block wins over
// an error of the client's exit (an Exception; a KeyboardInterrupt there still goes through).
//
// With `done_on` (the server's name), a block that ended well has done its work for good (a file
// transferred whole): an error of the client's exit (QUIT refused) is then logged as a warning, not
// raised, so that a caller does not do the work again.
template <typename Block>
void ftp_session(Frame& f, Block&& block, handle done_on = handle()) {
    object client = call(NATIVE_GLOBAL(f, "FTP"));
    object block_error;
    bool done = false;
    try {
        with(client, [&](handle ftp_sess) {
            try {
                block(ftp_sess);
            } catch (...) {
                Caught error;
                block_error = borrow(error.value().ptr());
                error.rethrow();
            }
            done = true;
        });
    } catch (...) {
        Caught failure;
        if (block_error && failure.value().ptr() != block_error.ptr() && failure.matches(PyExc_Exception)) {
            raise_again(block_error);
        }
        if (done && done_on && failure.matches(PyExc_Exception)) {
            call_method(NATIVE_GLOBAL(f, "logger"), "warning",
                        format("Closing the FTP session with {} failed after the transfer was complete: {!r}", done_on,
                               failure.value()));
            return;
        }
        failure.rethrow();
    }
}

void connect_and_login(handle ftp_sess, const Remote& remote, handle timeout_seconds, handle username,
                       handle password) {
    call_kw(attr(ftp_sess, "connect"), {},
            {{"host", remote.server_name}, {"port", remote.port}, {"timeout", timeout_seconds}});
    call_kw(attr(ftp_sess, "login"), {}, {{"user", username}, {"passwd", password}});
}

// ----- filemode_to_mode(filemode) ----------------------------------------------------------------

// The first (bit, character) pair of the row whose character is `character`: its bit, or nothing.
object bit_of(handle row, handle character) {
    object found;
    for_each(row, [&](handle pair) {
        auto [bit, row_character] = unpack2(pair);
        if (!equal(character, row_character)) return true;
        found = std::move(bit);
        return false;
    });
    return found;
}

object filemode_to_mode(Frame& f, handle filemode) {
    Py_ssize_t length = check_value(PyObject_Length(filemode.ptr()));
    object mode = integer(0);
    for (Py_ssize_t idx = 0; idx < length; ++idx) {
        object table = attr(NATIVE_GLOBAL(f, "libstat"), "_filemode_table");
        // characters past the table's rows (an access-list marker such as "+" or ".") carry no bits
        if (idx >= check_value(PyObject_Length(table.ptr()))) break;
        object row = index_item(table, idx);
        object character = index_item(filemode, idx);
        if (object bit = bit_of(row, character)) mode = steal(PyNumber_InPlaceOr(mode.ptr(), bit.ptr()));
    }
    return mode;
}

// ----- Dorvex.copyfile ---------------------------------------------------------------------------

// check_for_timeout(), over (self, timeout_seconds, progress_skipcount cell, start_time cell)
void check_time_limit(Frame& f) {
    handle self = f.closure(0);
    handle timeout_seconds = f.closure(1);
    handle progress_skipcount = f.closure(2);
    object count =
        steal(PyNumber_InPlaceAdd(cell_get(progress_skipcount, "progress_skipcount").ptr(), integer(1).ptr()));
    cell_set(progress_skipcount, count);
    object ignore_count = attr(self, "PROGRESS_IGNORE_COUNT");
    if (!check(PyObject_RichCompareBool(count.ptr(), ignore_count.ptr(), Py_GT))) return;
    cell_set(progress_skipcount, integer(0));
    if (timeout_seconds.is_none()) return;  // no limit on the transfer as a whole
    object start_time = cell_get(f.closure(3), "start_time");
    object now = call_method(NATIVE_GLOBAL(f, "time"), "time");
    object elapsed_time = steal(PyNumber_Subtract(now.ptr(), start_time.ptr()));
    if (check(PyObject_RichCompareBool(elapsed_time.ptr(), timeout_seconds.ptr(), Py_GT))) {
        raise(call(NATIVE_GLOBAL(f, "TimeLimitExceededOnFileTransfer")));
    }
}

object check_for_timeout(Frame& f) {
    check_time_limit(f);
    return py::none();
}

// upload_cb(data), over (check_for_timeout,)
object upload_cb(Frame& f, handle) {
    Frame check = frame_of(f.closure(0));
    check_time_limit(check);
    return py::none();
}

// download_cb(data), over (check_for_timeout, file_to_transfer cell, received cell)
object download_cb(Frame& f, handle data) {
    Frame check = frame_of(f.closure(0));
    check_time_limit(check);
    call_method(cell_get(f.closure(1), "file_to_transfer"), "write", data);
    handle received = f.closure(2);
    object count = steal(PyNumber_Add(cell_get(received, "received").ptr(), integer(length(data)).ptr()));
    cell_set(received, count);
    return py::none();
}

struct Transfer {
    handle ftp_sess;
    object from_path;
    object to_path;
    object callback;
    handle file_to_transfer;  // the cell
    handle received;          // the cell counting the bytes the download callback wrote
    handle announced;         // the cell of the size the server's 150 reply states, or None
};

void upload(Frame& f, const Transfer& t) {
    log_debug(f, format("Copying local file {} to remote location {} ...", t.from_path, t.to_path));
    with(call(NATIVE_GLOBAL(f, "open"), t.from_path, text("rb")), [&](handle file) {
        cell_set(t.file_to_transfer, file);
        call_kw(attr(t.ftp_sess, "storbinary"), {},
                {{"cmd", format("STOR {}", t.to_path)}, {"fp", file}, {"callback", t.callback}});
    });
}

// ----- the size the server announces -------------------------------------------------------------

// ntransfercmd(cmd, rest=None), over (the session's own ntransfercmd, announced cell): what the
// session's own gives, the size it read from the 150 reply kept aside.
object announcing_ntransfercmd(Frame& f, handle cmd, handle rest) {
    object result = call(f.closure(0), cmd, rest);
    if (PyTuple_Check(result.ptr()) && length(result) == 2) cell_set(f.closure(1), index_item(result, 1));
    return result;
}

// The session's own attributes, or nothing where it keeps none.
object instance_dict(handle session) {
    try {
        PyObject* own;
        {
            internals::CollectorHeldOff held_off;
            own = PyObject_GenericGetDict(session.ptr(), nullptr);
        }
        return steal(own);
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_AttributeError)) failure.rethrow();
        return object();
    }
}

// Whether the session's class has a data descriptor of that name (a property, a slot), which would
// take an attribute set on the session and keep it where no removal from the session reaches.
bool class_takes_attribute(handle session, Name name) {
    // checked: no call into Python between the look-up's return and reading the type of what it found
    PyObject* found = internals::type_lookup(Py_TYPE(session.ptr()), intern(name));
    return found && Py_TYPE(found)->tp_descr_set;
}

// Whether the session's class sets attributes as object does, into the session's own attributes: a
// __setattr__ of its own may keep the value elsewhere (on the class, say), or raise after keeping it.
bool sets_attributes_plainly(handle session) {
    PyObject* name = intern("__setattr__");
    // checked: no call into Python between the two look-ups and comparing what they found
    PyObject* found = internals::type_lookup(Py_TYPE(session.ptr()), name);
    // checked: no call into Python between the look-up's return and the comparison
    return found && found == internals::type_lookup(&PyBaseObject_Type, name);
}

// The session's ntransfercmd, or nothing where reading it fails (a delegating session whose
// __getattr__ raises KeyError, say): the download itself does not read it, so it goes on without
// the size check. Running out of memory is no such answer.
object session_ntransfercmd(handle session) {
    try {
        return optional_attr(session, "ntransfercmd");
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_Exception) || failure.matches(PyExc_MemoryError)) failure.rethrow();
        return object();
    }
}

// The hook taken off the session, while it is still the one put there: what user code put there
// meanwhile stays. It goes straight out of the session's own attributes, where it was put, so a
// class that refuses to have that name removed does not keep it.
void remove_hook(handle own, handle hook) {
    // checked: no call into Python between the look-up's return and the comparison
    PyObject* now = PyDict_GetItemWithError(own.ptr(), intern("ntransfercmd"));
    if (!now && PyErr_Occurred()) throw_error();
    if (now == hook.ptr()) check(PyDict_DelItem(own.ptr(), intern("ntransfercmd")));
}

// `run()` while the session's ntransfercmd, which retrbinary calls and which reads the size from the
// server's 150 reply (and drops it), keeps that size in `announced`. The hook is put on the session
// only where the call can take it off again: into the session's own attributes, where a class that
// sets attributes as object does and has no data descriptor of that name would put it too.
// Elsewhere, or where the session has an attribute of that name already, it is left as it is and
// nothing is announced. Taking the hook off never changes the call's outcome: its failure is logged,
// and the call's own error goes on.
template <typename Run>
void with_announced_size(Frame& f, const Transfer& t, Run&& run) {
    handle session = t.ftp_sess;
    object own = instance_dict(session);
    object original;
    if (own && sets_attributes_plainly(session) && !class_takes_attribute(session, "ntransfercmd") &&
        !check(PyDict_Contains(own.ptr(), intern("ntransfercmd")))) {
        original = session_ntransfercmd(session);
    }
    if (!original) {
        run();
        return;
    }
    object hook = f.state<State>().ntransfercmd.make(tuple_of(original, t.announced));
    // put there only where nothing of that name has been put meanwhile (reading the session's own
    // ntransfercmd may have run its code)
    // checked: no call into Python between the insertion's return and the comparison
    PyObject* now = PyDict_SetDefault(own.ptr(), intern("ntransfercmd"), hook.ptr());
    if (!now) throw_error();
    if (now != hook.ptr()) {
        run();
        return;
    }
    auto remove_quietly = [&] {
        try {
            remove_hook(own, hook);
        } catch (...) {
            Caught failure;
            if (!failure.matches(PyExc_Exception)) failure.rethrow();
            call_method(NATIVE_GLOBAL(f, "logger"), "warning",
                        format("Taking the size check off the FTP session failed: {!r}", failure.value()));
        }
    };
    try {
        run();
    } catch (...) {
        Caught failure;
        try {
            remove_quietly();
        } catch (...) {
            Caught dropped;  // the call's own error wins
        }
        failure.rethrow();
    }
    remove_quietly();
}

// A download whose byte count differs from the size the server announced is broken off, however the
// server ends it.
void check_announced_size(const Transfer& t) {
    object announced = cell_get(t.announced, "announced");
    if (!PyLong_Check(announced.ptr())) return;
    object received = cell_get(t.received, "received");
    if (equal(received, announced)) return;
    raise(call(handle(PyExc_EOFError), format("The transfer of {} ended after {} of the {} bytes the server announced.",
                                              t.from_path, received, announced)));
}

// `with opened as file: ... ftp_sess.retrbinary(...)`, the byte count checked against the announced
// size before the file is left.
void retrieve_into(Frame& f, const Transfer& t, handle opened) {
    with(opened, [&](handle file) {
        cell_set(t.file_to_transfer, file);
        with_announced_size(f, t, [&] {
            call_kw(attr(t.ftp_sess, "retrbinary"), {},
                    {{"cmd", format("RETR {}", t.from_path)}, {"callback", t.callback}});
        });
        check_announced_size(t);
    });
}

// ----- the local side of a download --------------------------------------------------------------

// The errno of a caught OSError, or 0.
long errno_of(Caught& failure) {
    if (!failure.matches(PyExc_OSError)) return 0;
    object code = attr(failure.value(), "errno");
    if (!PyLong_Check(code.ptr())) return 0;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow ? 0 : value;
}

// `OSError(code, text, filename[, None, filename2])`, which is the subclass the code stands for.
[[noreturn]] void raise_os_error(long code, handle message, handle filename) {
    raise(call(handle(PyExc_OSError), integer(code), message, filename));
}

object strerror_of(long code) { return text(std::strerror(static_cast<int>(code))); }

// The file a status describes, told from any other.
bool same_file(handle a, handle b) {
    return equal(attr(a, "st_dev"), attr(b, "st_dev")) && equal(attr(a, "st_ino"), attr(b, "st_ino"));
}

long long size_of(handle status) { return check_value(PyLong_AsLongLong(attr(status, "st_size").ptr())); }

// The status of the entry `name` in the folder, a link itself and not what it links to, or nothing.
object entry_status(handle os, handle folder, handle name) {
    try {
        return call_kw(attr(os, "stat"), {name}, {{"dir_fd", folder}, {"follow_symlinks", handle(Py_False)}});
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_FileNotFoundError)) failure.rethrow();
        return object();
    }
}

// Whether the link `name` in the folder leads to an existing file. Other failures than "no such
// file" say yes: opening the name reports them.
bool leads_somewhere(handle os, handle folder, handle name) {
    try {
        call_kw(attr(os, "stat"), {name}, {{"dir_fd", folder}});
        return true;
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
        return !failure.matches(PyExc_FileNotFoundError);
    }
}

// The folder that the name given names its file in, as a descriptor that reaches its entries (and
// reads nothing). Its failure is reported as opening the name itself would report it.
object open_folder(handle os, handle to_path, handle folder_path) {
    try {
        return call(attr(os, "open"), folder_path, integer(O_PATH | O_DIRECTORY | O_CLOEXEC));
    } catch (...) {
        Caught failure;
        long code = errno_of(failure);
        if (!code) failure.rethrow();
        raise_os_error(code, strerror_of(code), to_path);
    }
}

// The target opened for writing by the name the caller gave, as open(name, "wb") opens it (the
// system follows a link there itself, with its protections for links and other users' files in
// shared folders), but not emptied.
object open_target(handle os, handle to_path) {
    return call(attr(os, "open"), to_path, integer(O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC), integer(0666));
}

void close_quietly(handle os, object& fd) {
    if (!fd) return;
    object held = std::move(fd);
    try {
        call_method(os, "close", held);
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
    }
}

// A descriptor closed where a failure to close (a write error a network file system reports late)
// fails the download.
void close_checked(handle os, object& fd) {
    object held = std::move(fd);
    call_method(os, "close", held);
}

// A file object over the descriptor, which stays open when the file object is closed.
object file_over(Frame& f, handle fd) {
    return call_kw(NATIVE_GLOBAL(f, "open"), {fd, text("wb")}, {{"closefd", handle(Py_False)}});
}

// A new file beside the target, only for the downloader (0o600), that no link can stand for: its
// name in the folder and its descriptor, open for reading and writing.
std::pair<object, object> create_temporary(handle os, handle folder, handle name) {
    object short_name = steal(PySequence_GetSlice(name.ptr(), 0, 32));
    for (int attempt = 0;; ++attempt) {
        object token = call_method(call_method(os, "urandom", integer(6)), "hex");
        object temp_name = format(".{}.{}.part", short_name, token);
        try {
            object fd = call_kw(attr(os, "open"),
                                {temp_name, integer(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC), integer(0600)},
                                {{"dir_fd", folder}});
            return {temp_name, fd};
        } catch (...) {
            Caught failure;
            if (attempt >= 100 || !failure.matches(PyExc_FileExistsError)) failure.rethrow();
        }
    }
}

// The temporary file, made at `status`, removed: by its name where that name is still the file made;
// otherwise (another user moved it away) it is emptied through its descriptor, and what stands at
// the name now is left alone.
void remove_temporary(handle os, handle folder, handle temp_name, handle status, handle fd) {
    object now = entry_status(os, folder, temp_name);
    if (now && same_file(now, status)) {
        call_kw(attr(os, "unlink"), {temp_name}, {{"dir_fd", folder}});
    } else if (fd) {
        call_method(os, "ftruncate", fd, integer(0));
    }
}

void remove_temporary_quietly(handle os, handle folder, handle temp_name, handle status, handle fd) {
    try {
        remove_temporary(os, folder, temp_name, status, fd);
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
    }
}

// The mode open(name, "wb") gives a new file in the folder: 0o666 less the umask, or what a default
// access list of the folder gives. A file made there without a name shows it; where the file system
// makes none, the process's umask is read.
object new_file_mode(handle os, handle libstat, handle folder) {
    try {
        object probe = call_kw(attr(os, "open"), {text("."), integer(O_TMPFILE | O_WRONLY | O_CLOEXEC), integer(0666)},
                               {{"dir_fd", folder}});
        object status;
        try_finally([&] { status = call_method(os, "fstat", probe); }, [&] { call_method(os, "close", probe); });
        return call_method(libstat, "S_IMODE", attr(status, "st_mode"));
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
    }
    long umask = -1;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned int value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                umask = value;
                break;
            }
        }
        std::fclose(status);
    }
    if (umask < 0) {
        // no such record: the umask is set and set back, the only other way to read it
        object old = call_method(os, "umask", integer(077));
        call_method(os, "umask", old);
        umask = as_long(old);
    }
    return integer(0666 & ~umask);
}

// The names of a file's extended attributes, or nothing where its file system keeps none.
object attribute_names(handle os, handle fd) {
    try {
        return call_method(os, "listxattr", fd);
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
        object code = attr(failure.value(), "errno");
        if (!PyLong_Check(code.ptr()) || as_long(code) != EOPNOTSUPP) failure.rethrow();
        return object();
    }
}

// The extended attributes of `from` given to `to`, which keeps none that `from` has not.
void copy_attributes(handle os, handle from, handle to) {
    object wanted = attribute_names(os, from);
    if (!wanted) return;
    if (object present = attribute_names(os, to)) {
        for_each(present, [&](handle name) {
            if (!contains(wanted, name)) call_method(os, "removexattr", to, name);  // a default ACL the folder gave
        });
    }
    for_each(wanted,
             [&](handle name) { call_method(os, "setxattr", to, name, call_method(os, "getxattr", from, name)); });
}

// Gives the new, still empty file what writing the target in place would keep: its owner and group,
// its extended attributes, its mode (the new file is private until then, and never gets more than
// the target has). False where the downloader cannot give all of that, or where the target has
// other links, which only a write into the target itself reaches.
//
// The file is emptied once all is given, and written afterwards, so the system drops set-id bits and
// file capabilities as it would on emptying and writing the target (a writer without the privilege
// to keep them loses them); the owner never changes, so no set-id bit moves to another owner.
bool give_what_the_target_has(handle os, handle libstat, handle fd, handle target, handle status) {
    if (as_long(attr(status, "st_nlink")) > 1) return false;
    try {
        object own = call_method(os, "fstat", fd);
        object uid = attr(status, "st_uid");
        object gid = attr(status, "st_gid");
        if (not_equal(attr(own, "st_uid"), uid) || not_equal(attr(own, "st_gid"), gid)) {
            call_method(os, "fchown", fd, uid, gid);
        }
        copy_attributes(os, target, fd);
        call_method(os, "fchmod", fd, call_method(libstat, "S_IMODE", attr(status, "st_mode")));
        call_method(os, "ftruncate", fd, integer(0));
        return true;
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_OSError)) failure.rethrow();
        return false;
    }
}

// Room for `size` bytes in the target made sure of before any of its bytes changes. A file system
// that reserves no room ahead is asked how much it has free; one that states no size at all (0
// blocks, as a memory file system without a limit reports) cannot be judged by that. Where there is
// no room, the target keeps its old content and the download fails with the file system's error.
void make_room(handle libstat, handle target, handle status, long long size, handle to_path) {
    if (size <= 0 || !truth(call_method(libstat, "S_ISREG", attr(status, "st_mode")))) return;
    int fd = static_cast<int>(as_long(target));
    int code = 0;
    {
        ReleaseGil released;
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) code = errno;
    }
    if (code == 0) return;
    if (code != ENOSPC && code != EDQUOT) {
        struct statvfs room;
        int asked;
        {
            ReleaseGil released;
            asked = ::fstatvfs(fd, &room);
        }
        // nothing to judge by: a failure of the copy keeps the download
        if (asked != 0 || room.f_blocks == 0) return;
        long long held = check_value(PyLong_AsLongLong(attr(status, "st_blocks").ptr())) * 512;
        long double free_bytes = static_cast<long double>(room.f_bavail) * room.f_frsize;
        if (size <= held || free_bytes >= static_cast<long double>(size - held)) return;
        code = ENOSPC;
    }
    raise_os_error(
        code,
        format("{}: no room to write the download into the target, which keeps its old content", strerror_of(code)),
        to_path);
}

// The arrived file, read through its own descriptor, written over the target through the target's
// descriptor, which then ends where the download ends, as open(..., "wb") and a write would leave it.
// Room is made sure of first; where the copy fails all the same or is interrupted, the target is
// partly written and the complete download is kept: `keep` is set and the error names the file that
// holds it.
void write_in_place(handle os, handle libstat, handle temp, long long size, handle target, handle status,
                    handle to_path, handle kept_path, bool& keep) {
    make_room(libstat, target, status, size, to_path);
    bool touched = false;
    try {
        constexpr long long block_size = 1 << 20;
        for (long long offset = 0; offset < size;) {
            object block =
                call_method(os, "pread", temp, integer(std::min(block_size, size - offset)), integer(offset));
            Py_ssize_t count = length(block);
            if (count <= 0 || count > size - offset)
                raise(PyExc_OSError, "os.pread() of the arrived file gave a count outside the block asked for");
            touched = true;
            for (Py_ssize_t written = 0; written < count;) {
                object rest = steal(PySequence_GetSlice(block.ptr(), written, count));
                Py_ssize_t put = check_value(
                    PyLong_AsSsize_t(call_method(os, "pwrite", target, rest, integer(offset + written)).ptr()));
                if (put <= 0 || put > count - written)
                    raise(PyExc_OSError, "os.pwrite() into the target gave a count outside the block it was given");
                written += put;
            }
            offset += count;
        }
        touched = true;
        call_method(os, "ftruncate", target, integer(size));
    } catch (...) {
        Caught failure;
        if (!touched) failure.rethrow();  // the target is as it was
        keep = true;
        object kept = format("target is partly written; the complete download is kept in {}", kept_path);
        // an OSError is given the file that holds the download; any other error, an interrupt or an
        // exit request too, goes on as it is and names it in a note
        if (long code = errno_of(failure)) {
            raise_from(call(handle(PyExc_OSError), integer(code), format("{}: the {}", strerror_of(code), kept),
                            to_path, py::none(), kept_path),
                       failure.value());
        }
        call_method(failure.value(), "add_note", format("The {}.", kept));
        failure.rethrow();
    }
}

void download(Frame& f, const Transfer& t) {
    log_debug(f, format("Copying remote file {} to local location {} ...", t.from_path, t.to_path));
    object os = NATIVE_GLOBAL(f, "os");
    object os_path = attr(os, "path");
    object libstat = NATIVE_GLOBAL(f, "libstat");
    // a name that is no text, or that names a folder, goes to open() as it is, which refuses a folder
    if (!PyUnicode_Check(t.to_path.ptr()) || !truth(call_method(os_path, "basename", t.to_path))) {
        retrieve_into(f, t, call(NATIVE_GLOBAL(f, "open"), t.to_path, text("wb")));
        return;
    }
    object name = call_method(os_path, "basename", t.to_path);
    object folder_path = call_method(os_path, "dirname", t.to_path);
    if (!truth(folder_path)) folder_path = text(".");

    object folder, target, temp;
    RestoreOnExit close_all([&] {
        close_quietly(os, temp);
        close_quietly(os, target);
        close_quietly(os, folder);
    });
    // Every name below is taken in this folder, which cannot be swapped for another meanwhile.
    folder = open_folder(os, t.to_path, folder_path);

    // The target is opened before anything is asked of the server, so it is refused as open() would
    // refuse it. What it is (owner, links, mode) comes from that descriptor alone, and it is written
    // only through it: nothing opens, renames or removes what a link leads to by its name.
    object status;                 // the target's, through its descriptor
    bool name_is_target = false;   // the name is the target itself, no link: the new file may take its place
    bool link_to_nothing = false;  // a link to no file yet: the file is made through it once all has arrived
    if (object entry = entry_status(os, folder, name)) {
        if (truth(call_method(libstat, "S_ISLNK", attr(entry, "st_mode"))) && !leads_somewhere(os, folder, name)) {
            link_to_nothing = true;
        } else {
            target = open_target(os, t.to_path);
            status = call_method(os, "fstat", target);
            if (!truth(call_method(libstat, "S_ISREG", attr(status, "st_mode")))) {
                retrieve_into(f, t, file_over(f, target));  // a device or a pipe: written directly
                close_checked(os, target);
                return;
            }
            object now = entry_status(os, folder, name);
            name_is_target = now && same_file(now, status);
        }
    }

    object temp_name;
    try {
        std::tie(temp_name, temp) = create_temporary(os, folder, name);
    } catch (...) {
        Caught failure;
        long code = errno_of(failure);
        // Any other failure (a full disk, no free inode) fails the download and leaves the target as
        // it is; the temporary file was never made, so the error names the target.
        if (!code) failure.rethrow();
        if (code != EACCES && code != EPERM && code != EROFS) raise_os_error(code, strerror_of(code), t.to_path);
        // The folder takes no new file: the target is written directly, emptied first as
        // open(name, "wb") empties it.
        if (target) {
            call_method(os, "ftruncate", target, integer(0));
            retrieve_into(f, t, file_over(f, target));
            close_checked(os, target);
        } else {
            retrieve_into(f, t, call(NATIVE_GLOBAL(f, "open"), t.to_path, text("wb")));
        }
        return;
    }

    object temp_status = call_method(os, "fstat", temp);
    bool keep = false;
    try {
        // Without an existing target the new file simply takes the name. Otherwise it replaces the
        // target where it can be given what the target has; where not (other links, an owner or an
        // attribute the downloader cannot give, a name that is a link), it is written into the
        // target once it has arrived whole.
        bool replaces =
            target ? name_is_target && give_what_the_target_has(os, libstat, temp, target, status) : !link_to_nothing;
        retrieve_into(f, t, file_over(f, temp));
        if (replaces) {
            if (!target) call_method(os, "fchmod", temp, new_file_mode(os, libstat, folder));
            // what a network file system reports only when a descriptor is closed, before the rename
            call_method(os, "close", call_method(os, "dup", temp));
            object now = entry_status(os, folder, temp_name);
            if (!now || !same_file(now, temp_status)) {
                raise(PyExc_OSError,
                      "the download's temporary file was replaced while it arrived; the target keeps its old content");
            }
            try {
                call_kw(attr(os, "rename"), {temp_name, name}, {{"src_dir_fd", folder}, {"dst_dir_fd", folder}});
                keep = true;  // it is the target now
            } catch (...) {
                Caught failure;
                long code = errno_of(failure);
                // a target that is a mount point of its own takes no rename: it is written into
                if (!target || (code != EXDEV && code != EBUSY)) failure.rethrow();
                replaces = false;
            }
        }
        if (!replaces) {
            if (!target) {
                target = open_target(os, t.to_path);  // made through the link, as open() makes it
                status = call_method(os, "fstat", target);
            }
            object kept_path = call_method(os_path, "join", folder_path, temp_name);
            long long size = size_of(call_method(os, "fstat", temp));
            write_in_place(os, libstat, temp, size, target, status, t.to_path, kept_path, keep);
            remove_temporary(os, folder, temp_name, temp_status, temp);
        }
    } catch (...) {
        Caught failure;
        if (!keep) {
            Handling handling(failure.value());
            remove_temporary_quietly(os, folder, temp_name, temp_status, temp);
        }
        failure.rethrow();
    }
    if (target) close_checked(os, target);
}

object copyfile(Frame& f, handle self, handle source, handle destination, handle timeout_seconds, handle upload_,
                handle strip_leading_slash, handle, handle) {
    RecursionGuard guard;
    State& state = f.state<State>();
    object progress_skipcount = new_cell();
    object start_time = new_cell();
    object file_to_transfer = new_cell();
    object received = new_cell();
    object announced = new_cell();
    object check = state.check_for_timeout.make(tuple_of(self, timeout_seconds, progress_skipcount, start_time));
    object upload_callback = state.upload_cb.make(tuple_of(check));
    object download_callback = state.download_cb.make(tuple_of(check, file_to_transfer, received));
    cell_set(progress_skipcount, integer(0));
    cell_set(received, integer(0));
    cell_set(announced, py::none());

    bool uploading = truth(upload_);
    object from_path, to_path;
    Remote remote;
    if (uploading) {
        from_path = std::move(parse_url(self, source, "copyfile")[2]);
        remote = parse_remote(self, destination, "copyfile", strip_leading_slash);
        to_path = remote.path;
    } else {
        remote = parse_remote(self, source, "copyfile", strip_leading_slash);
        from_path = remote.path;
        to_path = std::move(parse_url(self, destination, "copyfile")[2]);
    }
    auto [username, password] = credentials(self, remote.server_name);
    cell_set(file_to_transfer, py::none());

    ftp_session(
        f,
        [&](handle ftp_sess) {
            log_debug(f, format("Connecting to ftp host {} port {} with timeout {} ...", remote.server_name,
                                remote.port, timeout_seconds));
            connect_and_login(ftp_sess, remote, timeout_seconds, username, password);
            cell_set(start_time, call_method(NATIVE_GLOBAL(f, "time"), "time"));
            if (uploading) {
                upload(f,
                       Transfer{ftp_sess, from_path, to_path, upload_callback, file_to_transfer, received, announced});
            } else {
                download(f, Transfer{ftp_sess, from_path, to_path, download_callback, file_to_transfer, received,
                                     announced});
            }
        },
        remote.server_name);
    return py::none();
}

// ----- Dorvex._normalize_filename, Dorvex.dir ----------------------------------------------------

object normalize_filename(Frame& f, handle, handle filename, handle parent_path) {
    object os_path = attr(NATIVE_GLOBAL(f, "os"), "path");
    object base = call_method(os_path, "basename", filename);
    if (truth(base)) return call_method(attr(NATIVE_GLOBAL(f, "os"), "path"), "join", text("/"), parent_path, base);
    return borrow(filename.ptr());
}

object dir(Frame& f, handle self, handle target, handle timeout_seconds, handle strip_leading_slash, handle, handle) {
    RecursionGuard guard;
    Remote remote = parse_remote(self, target, "dir", strip_leading_slash);
    auto [username, password] = credentials(self, remote.server_name);
    object files = new_list();
    ftp_session(f, [&](handle ftp_sess) {
        connect_and_login(ftp_sess, remote, timeout_seconds, username, password);
        files = call_method(ftp_sess, "nlst", remote.path);
    });
    object split_url = call(NATIVE_GLOBAL(f, "urlsplit"), target);
    object urls = new_list();
    for_each(files, [&](handle file) {
        object urlunsplit = NATIVE_GLOBAL(f, "urlunsplit");
        object scheme = index_item(split_url, 0);
        object netloc = index_item(split_url, 1);
        object path =
            call_kw(attr(self, "_normalize_filename"), {}, {{"filename", file}, {"parent_path", remote.path}});
        object query = index_item(split_url, 3);
        object fragment = index_item(split_url, 4);
        append(urls, call(urlunsplit, tuple_of(scheme, netloc, path, query, fragment)));
    });
    return urls;
}

// ----- Dorvex.stat -------------------------------------------------------------------------------

object dir_output_callback(Frame& f, handle data) {
    append(f.closure(0), data);
    return py::none();
}

object group(handle match, Name name) { return call_method(match, "group", handle(intern(name))); }

// `int(value)`, or the value itself when int() raises ValueError.
object number_or_text(Frame& f, handle value) {
    try {
        return call(NATIVE_GLOBAL(f, "int"), value);
    } catch (...) {
        Caught failure;
        if (!failure.matches(PyExc_ValueError)) failure.rethrow();
        return borrow(value.ptr());
    }
}

bool is_leap_year(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The listed date and time read as UTC, in whole seconds.
object utc_seconds(Frame& f, handle moment) {
    object utc = attr(attr(NATIVE_GLOBAL(f, "datetime"), "timezone"), "utc");
    object aware = call_kw(attr(moment, "replace"), {}, {{"tzinfo", utc}});
    return call(NATIVE_GLOBAL(f, "int"), call_method(aware, "timestamp"));
}

object modification_time(Frame& f, handle match, bool recent) {
    object datetime = NATIVE_GLOBAL(f, "datetime");
    if (!recent) {
        object date_text =
            call_kw(attr(text("{month} {day} {year}"), "format"), {},
                    {{"month", group(match, "month")}, {"day", group(match, "day")}, {"year", group(match, "year")}});
        object moment =
            call_method(attr(datetime, "datetime"), "strptime", date_text, NATIVE_GLOBAL(f, "DATETIME_PAT_NOT_RECENT"));
        return utc_seconds(f, moment);
    }
    object year = attr(call_method(attr(datetime, "date"), "today"), "year");
    object date_text = call_kw(attr(text("{month} {day} {hour}:{minute} {year}"), "format"), {},
                               {{"month", group(match, "month")},
                                {"day", group(match, "day")},
                                {"hour", group(match, "hour")},
                                {"minute", group(match, "minute")},
                                {"year", year}});
    object moment =
        call_method(attr(datetime, "datetime"), "strptime", date_text, NATIVE_GLOBAL(f, "DATETIME_PAT_RECENT"));
    object seconds = utc_seconds(f, moment);
    // A line without a year was listed within the last months: a date more than a day ahead of now
    // (a December line read in January) is one of the previous year.
    object a_day_ahead = steal(PyNumber_Add(call_method(NATIVE_GLOBAL(f, "time"), "time").ptr(), integer(86400).ptr()));
    if (!check(PyObject_RichCompareBool(seconds.ptr(), a_day_ahead.ptr(), Py_GT))) return seconds;
    long previous = as_long(attr(moment, "year")) - 1;
    if (as_long(attr(moment, "month")) == 2 && as_long(attr(moment, "day")) == 29 && !is_leap_year(previous)) {
        return seconds;  // no such day in the previous year
    }
    return utc_seconds(f, call_kw(attr(moment, "replace"), {}, {{"year", integer(previous)}}));
}

// Whether the name a listing line gives is the file asked for, as a server lists it: its path or its
// last element. A directory holding one entry lists that entry instead.
bool names_the_file(Frame& f, handle filename, handle path) {
    object os_path = attr(NATIVE_GLOBAL(f, "os"), "path");
    object asked = call_method(os_path, "basename", path);
    return truth(asked) && equal(call_method(os_path, "basename", filename), asked);
}

[[noreturn]] void raise_directory_listed(Frame& f) {
    raise_exception(NATIVE_GLOBAL(f, "Exception"),
                    text("More than one result was found, did you request a stat of a directory ?"));
}

object match_line(Frame& f, handle pattern, handle line) {
    log_debug(f, steal(PyNumber_Remainder(text("Checking for files matching pattern %s").ptr(), pattern.ptr())));
    return call_method(NATIVE_GLOBAL(f, "re"), "match", pattern, line);
}

object stat(Frame& f, handle self, handle target, handle timeout_seconds, handle strip_leading_slash, handle, handle) {
    RecursionGuard guard;
    object dir_output = new_list();
    object callback = f.state<State>().dir_output_callback.make(tuple_of(dir_output));
    Remote remote = parse_remote(self, target, "stat", strip_leading_slash);
    auto [username, password] = credentials(self, remote.server_name);
    ftp_session(f, [&](handle ftp_sess) {
        connect_and_login(ftp_sess, remote, timeout_seconds, username, password);
        call_method(ftp_sess, "dir", remote.path, callback);
    });

    Py_ssize_t lines = length(dir_output);
    if (lines > 1) raise_directory_listed(f);
    if (lines == 0) {
        raise_exception(NATIVE_GLOBAL(f, "Exception"),
                        call_kw(attr(text("File {filename} not found on server {server_name}."), "format"), {},
                                {{"filename", remote.path}, {"server_name", remote.server_name}}));
    }
    log_debug(f, dir_output);
    // the logger has seen the list: its first line is read afresh
    object line = item_at(dir_output, 0);
    object match = match_line(f, NATIVE_GLOBAL(f, "STAT_DIR_FORMAT_SCAN_PATTERN_RECENT"), line);
    bool recent = !match.is_none();
    if (!recent) {
        match = match_line(f, NATIVE_GLOBAL(f, "STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT"), line);
        if (match.is_none()) {
            raise_exception(NATIVE_GLOBAL(f, "Exception"),
                            format("File {} was not found on remote server {}.", remote.path, remote.server_name));
        }
    }
    if (!names_the_file(f, group(match, "filename"), remote.path)) raise_directory_listed(f);

    object record = call(NATIVE_GLOBAL(f, "AttrDict"));
    set_attr(record, "st_mode", call(NATIVE_GLOBAL(f, "filemode_to_mode"), group(match, "mode")));
    set_attr(record, "st_nlink", call(NATIVE_GLOBAL(f, "int"), group(match, "num_links")));
    set_attr(record, "st_uid", number_or_text(f, group(match, "owner")));
    try {
        set_attr(record, "st_gid", number_or_text(f, group(match, "group")));
    } catch (...) {
        Caught failure;  // no group column: int(None)
        if (!failure.matches(PyExc_Exception)) failure.rethrow();
    }
    set_attr(record, "st_size", call(NATIVE_GLOBAL(f, "int"), group(match, "size")));
    set_attr(record, "st_mtime", modification_time(f, match, recent));
    return record;
}

// ----- Dorvex.chmod, deletefile, renamefile, getspace --------------------------------------------

object chmod(Frame& f, handle self, handle target, handle mode, handle timeout_seconds, handle strip_leading_slash,
             handle, handle) {
    RecursionGuard guard;
    Remote remote = parse_remote(self, target, "chmod", strip_leading_slash);
    auto [username, password] = credentials(self, remote.server_name);
    ftp_session(f, [&](handle ftp_sess) {
        connect_and_login(ftp_sess, remote, timeout_seconds, username, password);
        object octal = call(NATIVE_GLOBAL(f, "oct"), mode);
        object digits =
            steal(PyObject_GetItem(octal.ptr(), steal(PySlice_New(integer(2).ptr(), nullptr, nullptr)).ptr()));
        call_method(ftp_sess, "voidcmd",
                    call_kw(attr(text("SITE CHMOD {mode} {filename}"), "format"), {},
                            {{"mode", digits}, {"filename", remote.path}}));
    });
    return py::none();
}

object deletefile(Frame& f, handle self, handle target, handle timeout_seconds, handle strip_leading_slash, handle,
                  handle) {
    RecursionGuard guard;
    Remote remote = parse_remote(self, target, "deletefile", strip_leading_slash);
    auto [username, password] = credentials(self, remote.server_name);
    ftp_session(f, [&](handle ftp_sess) {
        connect_and_login(ftp_sess, remote, timeout_seconds, username, password);
        call_kw(attr(ftp_sess, "delete"), {}, {{"filename", remote.path}});
    });
    return py::none();
}

object renamefile(Frame& f, handle self, handle source, handle destination, handle timeout_seconds,
                  handle strip_leading_slash, handle, handle) {
    RecursionGuard guard;
    Remote from = parse_remote(self, source, "renamefile", strip_leading_slash);
    Remote to = parse_remote(self, destination, "renamefile", strip_leading_slash);
    if (not_equal(from.server_name, to.server_name)) {
        raise_exception(NATIVE_GLOBAL(f, "Exception"),
                        format("dorvex module {} requires from/to files to be renamed to have the same server.",
                               attr(self, "__module__")));
    }
    if (not_equal(from.port, to.port)) {
        raise_exception(NATIVE_GLOBAL(f, "Exception"),
                        format("dorvex module {} requires from/to files to be renamed to have the same port.",
                               attr(self, "__module__")));
    }
    auto [username, password] = credentials(self, from.server_name);
    ftp_session(f, [&](handle ftp_sess) {
        connect_and_login(ftp_sess, from, timeout_seconds, username, password);
        call_kw(attr(ftp_sess, "rename"), {}, {{"fromname", from.path}, {"toname", to.path}});
    });
    return py::none();
}

object getspace(Frame& f, handle self, handle, handle, handle, handle) {
    raise_exception(NATIVE_GLOBAL(f, "NotImplementedError"),
                    format("The dorvex module {} does not implement getspace.", attr(self, "__module__")));
}

// ----- the module body ---------------------------------------------------------------------------

void define_dorvex(ModuleBody& m) {
    ClassBuilder c = m.class_("Dorvex", {m.get("DorvexLinuxBase")});
    c.set("PROGRESS_IGNORE_COUNT", integer(30));
    c.def("copyfile", "(self, source, destination, timeout_seconds, *args, upload, strip_leading_slash=True, **kwargs)",
          &copyfile, doc::copyfile);
    c.def("_normalize_filename", "(self, filename, parent_path)", &normalize_filename, doc::normalize_filename);
    c.def("dir", "(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)", &dir, doc::dir);
    c.def("stat", "(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)", &stat, doc::stat);
    c.def("chmod", "(self, target, mode, timeout_seconds, *args, strip_leading_slash=True, **kwargs)", &chmod,
          doc::chmod);
    c.def("deletefile", "(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)", &deletefile,
          doc::deletefile);
    c.def("renamefile", "(self, source, destination, timeout_seconds, *args, strip_leading_slash=True, **kwargs)",
          &renamefile, doc::renamefile);
    c.def("getspace", "(self, target, timeout_seconds, *args, **kwargs)", &getspace, doc::getspace);
    c.create();
}

void body(ModuleBody& m) {
    m.doc(doc::module);
    m.import_("os");
    m.import_("re");
    m.import_("time");
    m.import_as("stat", "libstat");
    m.import_("datetime");
    m.import_("logging");
    m.from_("ftplib").import_("FTP");
    m.from_("urllib.parse").import_("urlsplit", "urlunsplit");
    m.from_("quarv.datastructures").import_("AttrDict");
    m.from_("....exceptions").import_("TimeLimitExceededOnFileTransfer");
    m.from_("..").import_as("Dorvex", "DorvexLinuxBase");
    m.set("logger", call_method(m.get("logging"), "getLogger", m.name()));

    m.set("DATETIME_PAT_RECENT", text("%b %d %H:%M %Y"));
    m.set("STAT_DIR_FORMAT_SCAN_PATTERN_RECENT",
          text(R"(\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)(\s+(?P<group>\w+))?\s+(?P<size>\d+))"
               R"(\s+(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<hour>\d+):(?P<minute>\d+)\s*(?P<filename>\S+)\s*$)"));
    m.set("DATETIME_PAT_NOT_RECENT", text("%b %d %Y"));
    m.set("STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT",
          text(R"(\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)\s+(?P<group>\w+)\s+(?P<size>\d+))"
               R"(\s+(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<year>\d{4})\s*(?P<filename>\S+)\s*$)"));

    State& state = m.state<State>();
    state.check_for_timeout = FunctionTemplate(
        function_def("check_for_timeout", "Dorvex.copyfile.<locals>.check_for_timeout", "()", &check_for_timeout), m);
    state.upload_cb = FunctionTemplate(
        function_def("upload_cb", "Dorvex.copyfile.<locals>.upload_cb", "(data)", &upload_cb, doc::upload_cb), m);
    state.download_cb = FunctionTemplate(
        function_def("download_cb", "Dorvex.copyfile.<locals>.download_cb", "(data)", &download_cb, doc::download_cb),
        m);
    state.ntransfercmd = FunctionTemplate(function_def("ntransfercmd", "Dorvex.copyfile.<locals>.ntransfercmd",
                                                       "(cmd, rest=None)", &announcing_ntransfercmd),
                                          m);
    state.dir_output_callback = FunctionTemplate(
        function_def("dir_output_callback", "Dorvex.stat.<locals>.dir_output_callback", "(data)", &dir_output_callback),
        m);

    m.def("filemode_to_mode", "(filemode)", &filemode_to_mode, doc::filemode_to_mode);
    define_dorvex(m);
}
}  // namespace

QUARV_MODULE(dorvex, "quarv.utils.dorvex.plugins.localhost.ftp.dorvex", body, State)
