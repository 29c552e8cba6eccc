// connect(url, **options): the connector a connection URL names.
//
//   sqlite:///relative.db   sqlite:////absolute.db   sqlite:///:memory:
//   mysql://user:password@host:port/database?charset=utf8mb4&unix_socket=...
//   sqlite+asyncio://...    mysql+asyncio://...?minsize=1&maxsize=10
//   sqlite:///app.db?timeout=10&transactionMode=IMMEDIATE&foreignKeys=0&pragma.journal_mode=wal
//
// The URL becomes the keyword arguments of the connector's constructor;
// `options` are added last and win over anything the URL says. Parts are
// percent-decoded (an invalid escape is an error); a query parameter must be
// one the connector takes, given once. Errors never show the user name or the
// password: messages name the faulty part instead, and an error raised by the
// constructor has the password's text replaced before it leaves.
#include "aio/aio_connector.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::db {
namespace {

using std::string_view;

// ValueError "invalid connection URL: <detail>"; `detail` is a
// PyUnicode_FromFormat format.
template <typename... A>
Failure bad_url(const char* detail_format, A... args) noexcept {
    Ref detail = steal(PyUnicode_FromFormat(detail_format, args...));
    if (!detail) return {};
    return fail(PyExc_ValueError, "invalid connection URL: %U", detail.get());
}

// --- what each scheme makes ---------------------------------------------------

// SwitchOrSeconds: a word of a switch (true, false, ...) or a number of seconds.
enum class ValueKind { Text, Integer, Seconds, Boolean, SwitchOrSeconds };

struct QueryOption {
    const char* name;
    ValueKind kind;
};

struct Scheme {
    const char* name;
    PyTypeObject* type;
    bool sqlite;
    std::vector<QueryOption> options;
    const char* takes;  // the query parameters it takes, for the unknown-parameter message
};

const std::vector<Scheme>& schemes() {
    static const std::vector<Scheme> all = {
        {"sqlite", &Sqlite3ConnectorType, true,
         {{"timeout", ValueKind::Seconds}, {"transactionMode", ValueKind::Text}, {"foreignKeys", ValueKind::Boolean}},
         "the query parameters timeout, transactionMode, foreignKeys and pragma.<name>"},
        {"sqlite+asyncio", &AioSqliteConnectorType, true,
         {{"maxsize", ValueKind::Integer},
          {"timeout", ValueKind::Seconds},
          {"transactionMode", ValueKind::Text},
          {"foreignKeys", ValueKind::Boolean},
          {"idleTimeout", ValueKind::Seconds},
          {"prePing", ValueKind::SwitchOrSeconds}},
         "the query parameters maxsize, timeout, transactionMode, foreignKeys, idleTimeout, prePing and "
         "pragma.<name>"},
        {"mysql", &MysqlConnectorType, false,
         {{"charset", ValueKind::Text}, {"unix_socket", ValueKind::Text}},
         "the query parameters charset and unix_socket"},
        {"mysql+asyncio", &AioMysqlConnectorType, false,
         {{"charset", ValueKind::Text},
          {"unix_socket", ValueKind::Text},
          {"minsize", ValueKind::Integer},
          {"maxsize", ValueKind::Integer},
          {"idleTimeout", ValueKind::Seconds},
          {"prePing", ValueKind::SwitchOrSeconds}},
         "the query parameters charset, unix_socket, minsize, maxsize, idleTimeout and prePing"},
    };
    return all;
}

bool scheme_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_scheme(string_view given, const char* known) noexcept {
    string_view k(known);
    if (given.size() != k.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
        if (lower(given[i]) != k[i]) return false;
    }
    return true;
}

// The scheme before "://"; NULL with the error set when there is none or it is unknown.
const Scheme* find_scheme(string_view url, string_view* rest) {
    std::size_t end = url.find("://");
    if (end == string_view::npos || end == 0) {
        bad_url("no scheme (it starts with sqlite://, sqlite+asyncio://, mysql:// or mysql+asyncio://)");
        return nullptr;
    }
    string_view name = url.substr(0, end);
    for (char c : name) {
        if (!scheme_char(c)) {
            bad_url("malformed scheme (expected sqlite, sqlite+asyncio, mysql or mysql+asyncio)");
            return nullptr;
        }
    }
    *rest = url.substr(end + 3);
    for (const Scheme& s : schemes()) {
        if (same_scheme(name, s.name)) return &s;
    }
    bad_url("unknown scheme '%.*s' (expected sqlite, sqlite+asyncio, mysql or mysql+asyncio)",
            static_cast<int>(name.size()), name.data());
    return nullptr;
}

// --- decoding -------------------------------------------------------------------

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `part` percent-decoded to a str; `what` names the part in errors ("the
// password"): its text is never shown.
Ref decode(string_view part, const char* what) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out += part[i];
            continue;
        }
        int high = i + 2 < part.size() ? hex_value(part[i + 1]) : -1;
        int low = i + 2 < part.size() ? hex_value(part[i + 2]) : -1;
        if (high < 0 || low < 0) return bad_url("invalid percent escape in %s (write '%%' as %%25)", what);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (out.find('\0') != std::string::npos) return bad_url("%s holds a NUL character", what);
    Ref text = steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict"));
    if (!text) {
        PyErr_Clear();  // the decoder's message quotes the octets
        return bad_url("%s is not UTF-8 once percent-decoded", what);
    }
    return text;
}

// --- the parts of a URL ---------------------------------------------------------

// What follows "scheme://": authority, then the path, then the query.
struct Parts {
    string_view authority;
    string_view path;  // with its leading '/', or empty
    string_view query;
    bool has_query = false;
};

bool split_parts(string_view rest, bool sqlite, Parts* parts) {
    std::size_t end = rest.find_first_of("/?#");
    parts->authority = rest.substr(0, end == string_view::npos ? rest.size() : end);
    string_view after = end == string_view::npos ? string_view() : rest.substr(end);
    // A '/', '?' or '#' left unencoded in a password ends the authority early,
    // and the password's tail would then be read as host, path or query (and
    // shown in their messages). With no '@' after the authority, everything
    // before the last '@' is the credentials'.
    if (!sqlite && after.find('@') != string_view::npos) {
        bad_url("'@' after the host: percent-encode '@', '/', '?' and '#' inside the user name, password, "
                "database and query values (as %%40, %%2F, %%3F and %%23)");
        return false;
    }
    if (after.find('#') != string_view::npos) {
        bad_url("a fragment ('#...') is not allowed (percent-encode '#' as %%23)");
        return false;
    }
    std::size_t question = after.find('?');
    parts->path = after.substr(0, question == string_view::npos ? after.size() : question);
    if (question != string_view::npos) {
        parts->has_query = true;
        parts->query = after.substr(question + 1);
    }
    return true;
}

int set_item(PyObject* kwargs, const char* key, PyObject* value) noexcept {
    return PyDict_SetItemString(kwargs, key, value);
}

bool sqlite_path(const Parts& parts, PyObject* kwargs) {
    if (!parts.authority.empty()) {
        bad_url("a sqlite URL has no host or user: write sqlite:///relative.db, sqlite:////absolute.db or "
                "sqlite:///:memory:");
        return false;
    }
    string_view path = parts.path.empty() ? parts.path : parts.path.substr(1);
    if (path.empty()) {
        bad_url("a sqlite URL needs a path: sqlite:///relative.db, sqlite:////absolute.db or sqlite:///:memory:");
        return false;
    }
    Ref decoded = decode(path, "the path");
    return decoded && set_item(kwargs, "path", decoded.get()) == 0;
}

bool digits_only(string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool host_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '%';
}

bool ipv6_char(char c) noexcept { return hex_value(c) >= 0 || c == ':' || c == '.'; }

bool set_port(string_view port, PyObject* kwargs) {
    long value = 0;
    bool usable = digits_only(port) && port.size() <= 5;
    for (char c : usable ? port : string_view()) value = value * 10 + (c - '0');
    if (!usable || value < 1 || value > 65535) {
        bad_url("the port must be a number from 1 to 65535");
        return false;
    }
    Ref number = steal(PyLong_FromLong(value));
    return number && set_item(kwargs, "port", number.get()) == 0;
}

// host[:port], or [IPv6 address][:port]; an empty host is left to the connector.
bool set_host_and_port(string_view hostport, PyObject* kwargs) {
    string_view host = hostport, port;
    bool has_port = false;
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == string_view::npos) {
            bad_url("an IPv6 host has no closing ']'");
            return false;
        }
        host = hostport.substr(1, close - 1);
        string_view after = hostport.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            bad_url("text after the IPv6 host's ']' (expected ':port')");
            return false;
        }
        bool usable = !host.empty();
        for (char c : host) usable = usable && ipv6_char(c);
        if (!usable) {
            bad_url("malformed IPv6 host");
            return false;
        }
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
    } else {
        std::size_t colon = hostport.find(':');
        if (colon != string_view::npos) {
            if (hostport.find(':', colon + 1) != string_view::npos) {
                bad_url("more than one ':' after the host (write an IPv6 host in brackets: [::1])");
                return false;
            }
            host = hostport.substr(0, colon);
            port = hostport.substr(colon + 1);
            has_port = true;
        }
        for (char c : host) {
            if (!host_char(c)) {
                bad_url("malformed host (letters, digits, '.', '-', '_' and percent escapes; an IPv6 address "
                        "in brackets)");
                return false;
            }
        }
    }
    if (!host.empty()) {
        Ref decoded = decode(host, "the host");
        if (!decoded || set_item(kwargs, "host", decoded.get()) < 0) return false;
    }
    return !has_port || set_port(port, kwargs);
}

// user[:password]: both given as written, percent-decoded; no password at
// all when there is no ':'.
bool set_credentials(string_view userinfo, PyObject* kwargs, Ref* password) {
    std::size_t colon = userinfo.find(':');
    string_view user = userinfo.substr(0, colon == string_view::npos ? userinfo.size() : colon);
    Ref decoded_user = decode(user, "the user name");
    if (!decoded_user || set_item(kwargs, "user", decoded_user.get()) < 0) return false;
    if (colon == string_view::npos) return true;
    *password = decode(userinfo.substr(colon + 1), "the password");
    return *password && set_item(kwargs, "password", password->get()) == 0;
}

bool mysql_parts(const Parts& parts, PyObject* kwargs, Ref* password) {
    // The last '@' ends the credentials: one left unencoded in the password
    // still reads as the password's.
    std::size_t at = parts.authority.rfind('@');
    string_view hostport = at == string_view::npos ? parts.authority : parts.authority.substr(at + 1);
    if (at != string_view::npos && !set_credentials(parts.authority.substr(0, at), kwargs, password)) return false;
    if (!set_host_and_port(hostport, kwargs)) return false;
    string_view database = parts.path.empty() ? parts.path : parts.path.substr(1);
    if (database.find('/') != string_view::npos) {
        bad_url("a mysql URL names one database: mysql://host/database (percent-encode a '/' in it as %%2F)");
        return false;
    }
    if (database.empty()) return true;
    Ref decoded = decode(database, "the database name");
    return decoded && set_item(kwargs, "database", decoded.get()) == 0;
}

// --- query parameters -------------------------------------------------------------

const QueryOption* find_option(const Scheme& scheme, PyObject* name) noexcept {
    for (const QueryOption& option : scheme.options) {
        if (PyUnicode_CompareWithASCIIString(name, option.name) == 0) return &option;
    }
    return nullptr;
}

// A whole number in decimal, with an optional '-': the connector checks its range.
Ref integer_value(PyObject* name, string_view text) {
    string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (!digits_only(digits) || digits.size() > 18) {
        return bad_url("query parameter '%U' must be a whole number", name);
    }
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return steal(PyLong_FromLongLong(digits.size() == text.size() ? value : -value));
}

// A switch: 1, true, on or yes; 0, false, off or no (any case).
Ref boolean_value(PyObject* name, string_view text) {
    std::string lowered;
    for (char c : text) lowered += lower(c);
    for (const char* yes : {"1", "true", "on", "yes"}) {
        if (lowered == yes) return borrow(Py_True);
    }
    for (const char* no : {"0", "false", "off", "no"}) {
        if (lowered == no) return borrow(Py_False);
    }
    return bad_url("query parameter '%U' must be 1 or 0 (true/false, on/off, yes/no)", name);
}

// Seconds as digits with at most one '.': the connector checks the range.
Ref seconds_value(PyObject* name, string_view text) {
    std::size_t dot = text.find('.');
    string_view whole = text.substr(0, dot);
    string_view fraction = dot == string_view::npos ? string_view() : text.substr(dot + 1);
    bool ok = !text.empty() && text.size() <= 32 && text != "." && (whole.empty() || digits_only(whole)) &&
              (fraction.empty() || digits_only(fraction));
    if (!ok) return bad_url("query parameter '%U' must be a number of seconds (digits, one '.')", name);
    std::string copy(text);
    Ref literal = steal(PyUnicode_FromStringAndSize(copy.data(), static_cast<Py_ssize_t>(copy.size())));
    return literal ? steal(PyFloat_FromString(literal.get())) : Ref();
}

// true/false (on/off, yes/no, any case) as a switch, digits as seconds:
// "prePing=0" is a check every time, "prePing=false" none.
Ref switch_or_seconds_value(PyObject* name, string_view text) {
    bool numeric = !text.empty() && (digits_only(text.substr(0, 1)) || text.front() == '.');
    if (numeric) return seconds_value(name, text);
    Ref value = boolean_value(name, text);
    if (value) return value;
    PyErr_Clear();
    return bad_url("query parameter '%U' must be true, false or a number of seconds", name);
}

// "pragma.<name>=<value>" of a SQLite URL: an entry of the constructor's
// `pragmas` dict, a whole number as an int, anything else as text (the
// connector checks both).
bool add_pragma(PyObject* name, string_view raw, PyObject* kwargs) {
    static PyObject* pragmas_name = intern("pragmas");
    Ref pragma = steal(PyUnicode_Substring(name, 7, PyUnicode_GET_LENGTH(name)));
    if (!pragma) return false;
    string_view digits = !raw.empty() && raw.front() == '-' ? raw.substr(1) : raw;
    Ref value = digits_only(digits) && !digits.empty() && digits.size() <= 18 ? integer_value(name, raw)
                                                                              : decode(raw, "a pragma's value");
    if (!value) return false;
    PyObject* found = PyDict_GetItemWithError(kwargs, pragmas_name);
    if (!found && PyErr_Occurred()) return false;
    Ref all = found ? borrow(found) : steal(PyDict_New());
    if (!all || PyDict_SetItem(all.get(), pragma.get(), value.get()) < 0) return false;
    return PyDict_SetItem(kwargs, pragmas_name, all.get()) == 0;
}

// Whether `name` is "pragma.<something>" on a SQLite scheme; -1 on error.
int is_pragma(const Scheme& scheme, PyObject* name) noexcept {
    static PyObject* prefix = intern("pragma.");
    if (!scheme.sqlite || PyUnicode_GET_LENGTH(name) <= 7) return 0;
    if (!prefix) return -1;
    return static_cast<int>(PyUnicode_Tailmatch(name, prefix, 0, 7, -1));
}

bool add_query_parameter(const Scheme& scheme, string_view item, PyObject* kwargs, PyObject* seen) {
    if (item.empty()) {
        bad_url("an empty query parameter (two '&' in a row, or a trailing '&')");
        return false;
    }
    std::size_t equals = item.find('=');
    Ref name = decode(item.substr(0, equals == string_view::npos ? item.size() : equals), "a query parameter's name");
    if (!name) return false;
    if (PyUnicode_GET_LENGTH(name.get()) == 0) {
        bad_url("a query parameter without a name");
        return false;
    }
    const QueryOption* option = find_option(scheme, name.get());
    int pragma = option ? 0 : is_pragma(scheme, name.get());
    if (pragma < 0) return false;
    if (!option && !pragma) {
        bad_url("unknown query parameter %R (a %s URL takes %s)", name.get(), scheme.name, scheme.takes);
        return false;
    }
    int repeated = PySet_Contains(seen, name.get());
    if (repeated < 0) return false;
    if (repeated) {
        bad_url("query parameter '%U' given twice", name.get());
        return false;
    }
    if (PySet_Add(seen, name.get()) < 0) return false;
    if (equals == string_view::npos) {
        bad_url("query parameter '%U' has no value (write %U=...)", name.get(), name.get());
        return false;
    }
    string_view raw = item.substr(equals + 1);
    if (pragma) return add_pragma(name.get(), raw, kwargs);
    Ref value;
    if (option->kind == ValueKind::Seconds) {
        value = seconds_value(name.get(), raw);
    } else if (option->kind == ValueKind::Integer) {
        value = integer_value(name.get(), raw);
    } else if (option->kind == ValueKind::Boolean) {
        value = boolean_value(name.get(), raw);
    } else if (option->kind == ValueKind::SwitchOrSeconds) {
        value = switch_or_seconds_value(name.get(), raw);
    } else {
        std::string what = std::string("query parameter '") + option->name + "'";
        value = decode(raw, what.c_str());
    }
    return value && PyDict_SetItem(kwargs, name.get(), value.get()) == 0;
}

bool add_query(const Scheme& scheme, const Parts& parts, PyObject* kwargs) {
    if (!parts.has_query || parts.query.empty()) return true;
    Ref seen = steal(PySet_New(nullptr));
    if (!seen) return false;
    string_view rest = parts.query;
    while (true) {
        std::size_t amp = rest.find('&');
        if (!add_query_parameter(scheme, rest.substr(0, amp), kwargs, seen.get())) return false;
        if (amp == string_view::npos) return true;
        rest = rest.substr(amp + 1);
    }
}

// --- the connector ------------------------------------------------------------------

// The URL as the constructor's keyword arguments.
Ref url_kwargs(const Scheme& scheme, string_view rest, Ref* password) {
    Parts parts;
    Ref kwargs = steal(PyDict_New());
    if (!kwargs || !split_parts(rest, scheme.sqlite, &parts)) return {};
    bool ok = scheme.sqlite ? sqlite_path(parts, kwargs.get()) : mysql_parts(parts, kwargs.get(), password);
    if (!ok || !add_query(scheme, parts, kwargs.get())) return {};
    return kwargs;
}

// The text of `error` with every secret replaced, or an empty Ref when none
// of them shows in it. -1 on error.
int scrubbed_text(PyObject* error, const std::vector<PyObject*>& secrets, Ref* text) {
    Ref message = steal(PyObject_Str(error));
    if (!message) return -1;
    bool found = false;
    for (PyObject* secret : secrets) {
        int in = PySequence_Contains(message.get(), secret);
        if (in < 0) return -1;
        if (!in) continue;
        found = true;
        Ref stars = steal(PyUnicode_FromString("***"));
        message = stars ? steal(PyUnicode_Replace(message.get(), secret, stars.get(), -1)) : Ref();
        if (!message) return -1;
    }
    if (found) *text = std::move(message);
    return 0;
}

// The constructor's error, kept as it is unless its text shows a secret: then
// an error of the same class (a ValueError when that class cannot be made
// from one message) with the secret's text replaced, and nothing chained to
// it that still holds the original.
void scrub_error(const std::vector<PyObject*>& secrets) noexcept {
    if (secrets.empty()) return;
    Ref error = steal(PyErr_GetRaisedException());
    Ref text;
    if (scrubbed_text(error.get(), secrets, &text) < 0) {
        PyErr_Clear();
        text = steal(PyUnicode_FromString("the connector refused its arguments (message withheld)"));
    }
    if (!text) {
        PyErr_SetRaisedException(error.release());
        return;
    }
    Ref replacement = call(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), text.get());
    if (!replacement || !PyExceptionInstance_Check(replacement.get())) {
        PyErr_Clear();
        replacement = call(PyExc_ValueError, text.get());
        if (!replacement) return;  // MemoryError
    }
    PyErr_SetRaisedException(replacement.release());
}

// Non-empty str secrets: the password as decoded and as written in the URL,
// and a password given among the options.
void add_secret(std::vector<PyObject*>& secrets, PyObject* value) {
    if (value && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0) secrets.push_back(value);
}

PyObject* make_connector(const Scheme& scheme, PyObject* kwargs, const std::vector<PyObject*>& secrets) {
    Ref empty = steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref connector = steal(PyObject_Call(reinterpret_cast<PyObject*>(scheme.type), empty.get(), kwargs));
    if (!connector) scrub_error(secrets);
    return connector.release();
}

// The raw password as written between ':' and the last '@' (for scrubbing).
Ref raw_password(const Scheme& scheme, string_view rest) {
    if (scheme.sqlite) return {};
    std::size_t end = rest.find_first_of("/?#");
    string_view authority = rest.substr(0, end == string_view::npos ? rest.size() : end);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == string_view::npos ? string_view::npos : authority.substr(0, at).find(':');
    if (colon == string_view::npos) return {};
    string_view raw = authority.substr(colon + 1, at - colon - 1);
    Ref text = steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
    if (!text) PyErr_Clear();
    return text;
}

PyObject* connect_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 1) return arg_count_error("connect", 1, 1, nargs);
    PyObject* url = args[0];
    if (!PyUnicode_Check(url)) {
        return fail(PyExc_TypeError, "connect() argument 'url' must be str, not %.200s", type_name(url));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(url, &size);
    if (!utf8) {
        PyErr_Clear();  // the codec's message would quote the URL
        return bad_url("not valid text (it holds a lone surrogate)");
    }
    string_view rest;
    const Scheme* scheme = find_scheme(string_view(utf8, static_cast<std::size_t>(size)), &rest);
    if (!scheme) return nullptr;
    Ref password;
    Ref kwargs = url_kwargs(*scheme, rest, &password);
    if (!kwargs) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    Ref raw = raw_password(*scheme, rest);
    std::vector<PyObject*> secrets;
    add_secret(secrets, password.get());
    add_secret(secrets, raw.get());
    PyObject* given = nullptr;
    if (PyDict_GetItemStringRef(kwargs.get(), "password", &given) < 0) return nullptr;
    Ref given_password = steal(given);
    add_secret(secrets, given_password.get());
    return make_connector(*scheme, kwargs.get(), secrets);
}

PyMethodDef url_functions[] = {
    {"connect", fastkw<connect_function>(), METH_FASTCALL | METH_KEYWORDS,
     "connect($module, url, /, **options)\n--\n\n"
     "The connector a connection URL names: sqlite:///relative.db, sqlite:////absolute.db or "
     "sqlite:///:memory: (Sqlite3Connector; query parameters timeout, transactionMode and "
     "pragma.<name>=<value>), mysql://user:password@host:port/database?charset=...&"
     "unix_socket=... (MysqlConnector), and sqlite+asyncio:// and mysql+asyncio:// for "
     "AioSqliteConnector (maxsize, idleTimeout, prePing and the SQLite ones) and AioMysqlConnector (charset, "
     "unix_socket, minsize, maxsize, idleTimeout, prePing). Parts are percent-decoded. `options` are further keyword arguments of the "
     "connector and win over the URL's. ValueError names a malformed part; no message shows the "
     "password."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_url_functions(PyObject* module) noexcept { return PyModule_AddFunctions(module, url_functions); }

}  // namespace tsy::db
