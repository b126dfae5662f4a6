#!/usr/bin/env python3
"""Every message the service can write is documented in its manual page.

Collects, from the C++ sources under SRC (tests left out), each text that
the code composes into a message an operator sees:

  - the string arguments of the calls that make or write a message:
    Error(...), Error::wrap(...), Error::fromErrno(...), systemError(...),
    openSSLError(...), the HTTP client's failure(...), the redirect
    policy's refuse(...), the token file's refused(...),
    FatalExceptionLine(...), logLine/logErrorLine(...) and fatal(...);
  - what is assigned to a name that holds a message (one ending in
    reason, Reason, failure, Failure or Message), such as the HTTP
    client's abort reasons and the settings' required line;
  - what a return statement gives when it is text (the HTTP client's
    reworded reasons, the JSON reader's kinds).

Each argument or expression becomes one format: adjacent literals are
joined, and whatever is not a literal (a variable, a call) stands as "%s".
systemError and openSSLError are shown as the messages they build
("open %s: %s", "SHA-256 failed"). Each format is split at its
placeholders (%s, %d, %w and the like), and its fixed pieces must occur
in that order in the page's DIAGNOSTICS section, each placeholder standing
for a few words at most (pieces of punctuation alone at either end, and
formats without a letter or a digit, are left out). The section is read from
the troff source with its font changes removed, its escapes for hyphen,
quotes and backslash resolved, the arguments of its macro lines joined as
they render, and all its lines joined by single spaces.

Prints each missing format with its file and line, and exits 1 when any is
missing.

Usage: man_page_diagnostics_test.py SRC PAGE
"""

import pathlib
import re
import sys

# Texts that the collector finds but no operator can meet, each with why.
# Keyed by file (relative to SRC) and format, so that a new message of the
# same words elsewhere is still checked.
NOT_SHOWN = {
    # The PEM reader skips a block whose base64 does not decode; the
    # error is then "the key file is not PEM".
    ("assertion/base64.cc", "the text is not base64 with padding"),
    # The assertion's members are fixed and distinct.
    ("assertion/json_writer.cc", "duplicate JSON member %s"),
    # Every kind of JSON value has a noun of its own before this fallback.
    ("exchange/json_object.cc", "a value"),
    # The duration in the success line, which the LOG section shows.
    ("main/wait_time.cc", "0s"),
    # Confinement goes on without whatever the system refuses, and says
    # nothing about it.
    ("sandbox/confinement.cc", "prctl PR_SET_NO_NEW_PRIVS: %s"),
    ("sandbox/confinement.cc", "seccomp SECCOMP_SET_MODE_FILTER: %s"),
    ("sandbox/landlock.cc", "landlock_create_ruleset version: %s"),
    ("sandbox/landlock.cc", "landlock_create_ruleset ruleset: %s"),
    ("sandbox/landlock.cc", "open %s: %s"),
    ("sandbox/landlock.cc", "landlock_add_rule %s: %s"),
    ("sandbox/landlock.cc", "landlock_restrict_self %s: %s"),
}

# Calls whose string arguments are messages or parts of one.
MESSAGE_CALLS = {
    "Error", "wrap", "fromErrno", "systemError", "openSSLError", "failure", "refuse",
    "refused", "FatalExceptionLine", "logLine", "logErrorLine", "fatal",
}
# The message that a helper builds from its arguments; {} is an argument.
# By the number of arguments where that changes it.
BUILT_BY = {
    # The operation, the path if given, the system's reason.
    "systemError": {3: "{} {}: %s", 2: "{}: %s"},
    "openSSLError": "{} failed",  # then ": " and OpenSSL's reason, when it has one
}
MESSAGE_NAME = re.compile(r"(reason|Reason|failure|Failure|Message)$")
# The most that the page's words for one placeholder may take
# ("sendto SOCKET: resource temporarily unavailable" stands for one %w).
MAX_GAP = 80
PLACEHOLDER = re.compile(r"%[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|z|j|t)?[diouxXscw%]")

TOKEN = re.compile(
    r"""(?P<space>\s+)
      | (?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>"(?:[^"\\\n]|\\.)*")
      | (?P<char>'(?:[^'\\\n]|\\.)+')
      | (?P<name>[A-Za-z_]\w*)
      | (?P<number>\d[\w.']*)
      | (?P<op>::|->|\+=|==|!=|<=|>=|&&|\|\||.)""",
    re.VERBOSE | re.DOTALL,
)
ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)", re.DOTALL)
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "a": "\a", "b": "\b",
                  "f": "\f", "v": "\v"}


def literal_value(text):
    """The value of a C++ string literal's source, quotes included."""
    def one(m):
        e = m.group(1)
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0] in "01234567" and len(e) > 1:
            return chr(int(e, 8))
        return SIMPLE_ESCAPES.get(e, e)
    return ESCAPE.sub(one, text[1:-1])


def tokens(source):
    """(kind, value, line) of each token; adjacent string literals are one."""
    out = []
    line = 1
    for m in TOKEN.finditer(source):
        kind = m.lastgroup
        text = m.group()
        if kind == "string":
            value = literal_value(text)
            if out and out[-1][0] == "string":
                out[-1] = ("string", out[-1][1] + value, out[-1][2])
            else:
                out.append(("string", value, line))
        elif kind not in ("space", "comment"):
            out.append((kind, text, line))
        line += text.count("\n")
    # std::string("...") and std::string_view("...") stand for their literal.
    folded = []
    i = 0
    while i < len(out):
        if ([t[1] for t in out[i:i + 4]] in (["std", "::", "string", "("],
                                            ["std", "::", "string_view", "("])
                and out[i + 3][0] == "op" and i + 5 < len(out) and out[i + 4][0] == "string"
                and out[i + 5][0:2] == ("op", ")")):
            folded.append(out[i + 4])
            i += 6
            continue
        folded.append(out[i])
        i += 1
    return folded


def punctuator(t):
    """The token's text when it is an operator or a bracket, else None (a
    string literal "(" is no bracket)."""
    return t[1] if t[0] == "op" else None


def nesting(t):
    """How the token changes the depth of brackets: 1, -1 or 0."""
    p = punctuator(t)
    return 1 if p in ("(", "[", "{") else -1 if p in (")", "]", "}") else 0


def closing(toks, start, close_set):
    """Index of the token that ends the run begun at `start`: the first of
    `close_set` at depth 0, or the bracket that closes the one before it."""
    depth = 0
    i = start
    while i < len(toks):
        if depth == 0 and punctuator(toks[i]) in close_set:
            return i
        depth += nesting(toks[i])
        if depth < 0:
            return i
        i += 1
    return i


def split_args(toks):
    """The tokens of each comma-separated argument at depth 0."""
    args, current, depth = [], [], 0
    for t in toks:
        depth += nesting(t)
        if depth == 0 and punctuator(t) == ",":
            args.append(current)
            current = []
        else:
            current.append(t)
    args.append(current)
    return args


def format_of(toks):
    """The format that an expression builds: its top-level literals, with
    "%s" for each run of anything else ("+" between parts left out). None
    when it holds no top-level literal, or compares."""
    parts, other, depth, found = [], False, 0, False
    for t in toks:
        kind, value, _ = t
        if depth == 0 and punctuator(t) in ("==", "!="):
            return None
        depth += nesting(t)
        if depth == 0 and kind == "string":
            if other:
                parts.append("%s")
            other = False
            parts.append(value)
            found = True
        elif not (depth == 0 and punctuator(t) == "+"):
            other = True
    if not found:
        return None
    if other:
        parts.append("%s")
    return "".join(parts)


def message_formats(toks):
    """(format, line) of each message text in one file's tokens."""
    found = []
    for i, (kind, value, line) in enumerate(toks):
        if kind != "name":
            continue
        nxt = punctuator(toks[i + 1]) if i + 1 < len(toks) else None
        prev = punctuator(toks[i - 1]) if i > 0 else None
        # A construction names its variable first: FatalExceptionLine failed(...).
        opening = i + 1
        constructs = value in ("Error", "FatalExceptionLine")
        if constructs and i + 1 < len(toks) and toks[i + 1][0] == "name":
            opening = i + 2
        if value in MESSAGE_CALLS and opening < len(toks) and punctuator(toks[opening]) == "(":
            if value in ("wrap", "fromErrno") and not (prev == "::" and toks[i - 2][1] == "Error"):
                continue
            end = closing(toks, opening + 1, {")"})
            args = split_args(toks[opening + 1:end])
            shapes = [format_of(a) for a in args]
            if value in BUILT_BY:
                filled = [s if s is not None else "%s" for s in shapes]
                template = BUILT_BY[value]
                if isinstance(template, dict):
                    template = template[len(args)]
                if any(s is not None for s in shapes):
                    found.append((template.format(*filled[:template.count("{}")]), line))
            else:
                found.extend((s, line) for s in shapes if s is not None)
        elif MESSAGE_NAME.search(value) and nxt in ("=", "+=", "["):
            j = i + 3 if [punctuator(t) for t in toks[i + 1:i + 3]] == ["[", "]"] else i + 1
            if j >= len(toks) or punctuator(toks[j]) not in ("=", "+="):
                continue
            end = closing(toks, j + 1, {";", ","})
            s = format_of(toks[j + 1:end])
            if s is not None:
                found.append((s, toks[j][2]))
        elif value == "return":
            end = closing(toks, i + 1, {";"})
            s = format_of(toks[i + 1:end])
            if s is not None:
                found.append((s, line))
    return found


def pattern(fmt):
    """What the page must hold for `fmt`: its fixed pieces in their order,
    each placeholder standing for at most MAX_GAP characters. Pieces without
    a letter or a digit at either end are left out; None when no piece has
    one."""
    pieces = [re.sub(r"\s+", " ", f) for f in PLACEHOLDER.split(fmt)]
    while pieces and not re.search(r"\w", pieces[0]):
        pieces.pop(0)
    while pieces and not re.search(r"\w", pieces[-1]):
        pieces.pop()
    if not pieces:
        return None
    return re.compile((".{0,%d}?" % MAX_GAP).join(re.escape(f) for f in pieces))


def macro_text(line):
    """The text of a macro line as it renders, or "" for one that shows none."""
    m = re.match(r"\.\s*(\w+)\s*(.*)", line)
    if not m:
        return ""
    name, rest = m.groups()
    args = [a[1:-1].replace('""', '"') if a.startswith('"') else a
            for a in re.findall(r'"(?:[^"]|"")*"?|\S+', rest)]
    if name in ("B", "I", "SM", "SB", "SS"):
        return " ".join(args)
    if name == "IP":
        return args[0] if args else ""
    if name in ("BR", "RB", "BI", "IB", "IR", "RI"):
        return "".join(args)
    return ""


def page_section(page, title):
    """The DIAGNOSTICS section's text, normalized as the docstring says."""
    lines, inside = [], False
    for line in page.splitlines():
        if line.startswith(".SH"):
            inside = macro_text(line.replace(".SH", ".SS", 1)) == title
            continue
        if not inside or line.startswith('.\\"'):
            continue
        lines.append(macro_text(line) if line.startswith(".") else line)
    text = " ".join(lines)
    text = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", text)
    text = text.replace("\\-", "-").replace("\\(dq", '"').replace("\\(aq", "'")
    text = text.replace("\\&", "").replace("\\e", "\\")
    return re.sub(r"\s+", " ", text)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: " + __doc__.split("Usage: ")[1].strip())
    src = pathlib.Path(sys.argv[1])
    page = pathlib.Path(sys.argv[2]).read_text(encoding="utf-8")
    diagnostics = page_section(page, "DIAGNOSTICS")
    if not diagnostics.strip():
        print(f"FAIL: {sys.argv[2]} has no DIAGNOSTICS section")
    checked, missing, excluded = 0, [], set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cc", ".h") or path.stem.endswith("_test"):
            continue
        rel = path.relative_to(src).as_posix()
        for fmt, line in message_formats(tokens(path.read_text(encoding="utf-8"))):
            if (rel, fmt) in NOT_SHOWN:
                excluded.add((rel, fmt))
                continue
            wanted = pattern(fmt)
            if wanted is None:
                continue
            checked += 1
            if not wanted.search(diagnostics):
                missing.append(f"{rel}:{line}: {fmt!r}")
    for entry in missing:
        print("undocumented:", entry)
    stale = NOT_SHOWN - excluded
    for rel, fmt in sorted(stale):
        print(f"FAIL: the exclusion {rel}: {fmt!r} matches no message any more")
    print(f"{checked} message formats checked, {len(missing)} undocumented, "
          f"{len(excluded)} excluded")
    sys.exit(1 if missing or stale or not diagnostics.strip() else 0)


if __name__ == "__main__":
    main()
