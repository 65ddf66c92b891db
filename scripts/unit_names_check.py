#!/usr/bin/env python3
"""Finds file-scope names that two units of one target both define.

The build compiles each target's units in batches (cmake/HvLibrary.cmake),
so two units of a target share one scope wherever a batch boundary puts
them together: two functions of the same name and parameter types, two
variables or types of the same name, two aliases of one name for other
types, or a function and a variable or type of one name, defined at file
scope (in an anonymous namespace, `static`, or in the same named namespace)
then break the build. Enumerators of unscoped enums are not looked at.
This check finds them whatever the batches are.

The targets and their units come from CMake's file API of a configured build
folder; the check writes its query there and configures again when the
reply is missing.

Usage: unit_names_check.py [--self-test] [build folder]   (default: build)
Exit status 1 when something is found (or a self-test case fails).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coroutine_check import Token, match_angle, match_bracket, param_type, split_top, tokenize  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TYPE_KEYS = {"class", "struct", "union", "enum"}
# Statements at file scope that define nothing of their own.
NOT_DEFINITIONS = {"using", "typedef", "friend", "extern", "static_assert", "template", "namespace", "asm"}
QUALIFIERS = {"const", "constexpr", "constinit", "consteval", "static", "inline", "thread_local", "volatile",
              "mutable", "extern", "virtual", "explicit"}


def skip_attributes(tokens: list[Token], i: int, end: int) -> int:
    while i < end:
        t = tokens[i].text
        if t == "[" and i + 1 < end and tokens[i + 1].text == "[":
            i = match_bracket(tokens, i) + 1
        elif t in ("alignas", "__attribute__") and i + 1 < end and tokens[i + 1].text == "(":
            i = match_bracket(tokens, i + 1) + 1
        else:
            return i
    return i


def skip_template_heads(tokens: list[Token], i: int, end: int) -> int:
    while i < end and tokens[i].text == "template" and i + 1 < end and tokens[i + 1].text == "<":
        close = match_angle(tokens, i + 1)
        if close < 0:
            return i
        i = close + 1
    return i


def text_of(tokens: list[Token]) -> str:
    out = ""
    for k, t in enumerate(tokens):
        if k and t.kind in ("ident", "number") and tokens[k - 1].kind in ("ident", "number"):
            out += " "
        out += t.text
    return out


class Unit:
    """The file-scope definitions of one source file."""

    def __init__(self, path: str, tokens: list[Token]):
        self.path = path
        self.tokens = tokens
        # key -> line; keys: ("function", ns, name, params), ("variable", ns, name), ("type", ns, name)
        self.definitions: dict[tuple, int] = {}
        # (ns, name) -> (aliased type, line): two aliases clash only when they differ.
        self.aliases: dict[tuple, tuple[str, int]] = {}
        self.scan(0, len(tokens), ())

    def define(self, key: tuple, line: int) -> None:
        self.definitions.setdefault(key, line)

    def scan(self, begin: int, end: int, ns: tuple[str, ...]) -> None:
        """Walks the statements of a namespace body tokens[begin:end]."""
        tokens = self.tokens
        i = begin
        while i < end:
            i = skip_attributes(tokens, i, end)
            if i >= end:
                break
            t = tokens[i]
            if t.text == ";":
                i += 1
                continue
            if t.text == "namespace":
                j = i + 1
                names = []
                while j < end and (tokens[j].kind == "ident" or tokens[j].text == "::"):
                    if tokens[j].kind == "ident" and tokens[j].text != "inline":
                        names.append(tokens[j].text)
                    j += 1
                if j < end and tokens[j].text == "=":  # an alias
                    while j < end and tokens[j].text != ";":
                        j += 1
                    i = j + 1
                    continue
                if j < end and tokens[j].text == "{":
                    close = match_bracket(tokens, j)
                    # An anonymous namespace shares its scope with the enclosing one in a batch.
                    self.scan(j + 1, close, ns + tuple(names))
                    i = close + 1
                    continue
            if t.text == "extern" and i + 2 < end and tokens[i + 1].kind == "string" and tokens[i + 2].text == "{":
                close = match_bracket(tokens, i + 2)
                self.scan(i + 3, close, ns)
                i = close + 1
                continue
            i = self.statement(i, end, ns)

    def statement(self, begin: int, end: int, ns: tuple[str, ...]) -> int:
        """Reads one declaration at file scope; returns the index after it."""
        tokens = self.tokens
        head = skip_template_heads(tokens, begin, end)
        head = skip_attributes(tokens, head, end)
        first = tokens[head].text if head < end else ""
        j = head
        paren = eq = -1
        while j < end:
            t = tokens[j]
            if t.kind == "punct" and t.text == ";":
                self.declaration(head, j, paren, eq, ns, first)
                return j + 1
            if t.kind == "punct" and t.text == "=" and eq < 0 and paren < 0:
                eq = j
            if t.kind == "punct" and t.text == "(":
                if paren < 0 and eq < 0:
                    paren = j
                j = match_bracket(tokens, j) + 1
                continue
            if t.kind == "punct" and t.text == "[":
                j = match_bracket(tokens, j) + 1
                continue
            if t.kind == "punct" and t.text == "<" and j > head and tokens[j - 1].kind == "ident":
                close = match_angle(tokens, j)
                if close > 0:
                    j = close + 1
                    continue
            if t.kind == "punct" and t.text == "{":
                return self.braced(head, j, end, paren, eq, ns, first)
            j += 1
        return end

    def braced(self, head: int, brace: int, end: int, paren: int, eq: int, ns: tuple[str, ...], first: str) -> int:
        tokens = self.tokens
        close = match_bracket(tokens, brace)
        after = close + 1
        if first in ("using", "typedef", "friend", "static_assert", "asm") or eq >= 0:
            # An initializer in braces: `T name = {...};`, a variable.
            if eq >= 0 and first not in NOT_DEFINITIONS:
                self.variable(head, eq, ns)
            return self.to_semicolon(after, end)
        keyword = next((k for k in range(head, brace) if tokens[k].text in TYPE_KEYS), -1)
        if keyword >= 0 and (paren < 0 or paren > keyword):
            k = keyword + 1
            while k < brace and tokens[k].text in ("class", "struct"):
                k += 1
            k = skip_attributes(tokens, k, brace)
            if k < brace and tokens[k].kind == "ident" and tokens[k].text not in ("final",):
                name_end = k + 1
                if name_end < brace and tokens[name_end].text == "<":
                    closing = match_angle(tokens, name_end)
                    name_end = closing + 1 if closing > 0 else name_end
                if not any(tokens[m].text == "::" for m in range(k, name_end)):
                    self.define(("type", ns, text_of(tokens[k:name_end])), tokens[k].line)
            # `struct {...} name;` declares a variable too.
            semicolon = self.to_semicolon(after, end)
            if semicolon - 1 > after and tokens[semicolon - 2].kind == "ident":
                self.define(("variable", ns, tokens[semicolon - 2].text), tokens[semicolon - 2].line)
            return semicolon
        if paren >= 0:
            self.function(head, paren, ns, first)
            return after
        # `T name{...};`
        if brace - 1 >= head and tokens[brace - 1].kind == "ident" and first not in NOT_DEFINITIONS:
            self.define(("variable", ns, tokens[brace - 1].text), tokens[brace - 1].line)
        return self.to_semicolon(after, end)

    def to_semicolon(self, i: int, end: int) -> int:
        tokens = self.tokens
        while i < end and tokens[i].text != ";":
            if tokens[i].text in ("(", "[", "{"):
                i = match_bracket(tokens, i)
            i += 1
        return i + 1

    def function(self, head: int, paren: int, ns: tuple[str, ...], first: str) -> None:
        tokens = self.tokens
        if first in NOT_DEFINITIONS or paren - 1 < head or tokens[paren - 1].kind != "ident":
            return
        name = tokens[paren - 1]
        if paren - 2 >= head and tokens[paren - 2].text in ("::", "operator", "~"):
            return  # a member defined out of its class, or an operator
        close = match_bracket(tokens, paren)
        params = []
        for b, e in split_top(tokens, paren + 1, close):
            part = tokens[b:e]
            eq = next((k for k, p in enumerate(part) if p.text == "="), None)
            if eq is not None:
                part = part[:eq]
            params.append(text_of(param_type(part)))
        if params == ["void"]:
            params = []
        self.define(("function", ns, name.text, tuple(params)), name.line)

    def declaration(self, head: int, semicolon: int, paren: int, eq: int, ns: tuple[str, ...], first: str) -> None:
        """A declaration ended by `;` without a body: a variable defines its
        name, an alias its type's."""
        tokens = self.tokens
        if first == "using" and eq == head + 2 and tokens[head + 1].kind == "ident":
            self.aliases.setdefault((ns, tokens[head + 1].text), (text_of(tokens[eq + 1:semicolon]),
                                                                  tokens[head + 1].line))
            return
        if first == "typedef" and semicolon - 1 > head + 1 and tokens[semicolon - 1].kind == "ident" and paren < 0:
            self.aliases.setdefault((ns, tokens[semicolon - 1].text), (text_of(tokens[head + 1:semicolon - 1]),
                                                                       tokens[semicolon - 1].line))
            return
        if first in NOT_DEFINITIONS or first in TYPE_KEYS and eq < 0:
            return
        if eq >= 0:
            self.variable(head, eq, ns)
        elif paren > head and tokens[paren - 1].kind == "ident" and paren + 1 < semicolon and \
                tokens[paren + 1].kind in ("string", "number", "char") and tokens[paren - 2].text != "::":
            # `T name("literal");`: a variable, where a function would name a type.
            self.define(("variable", ns, tokens[paren - 1].text), tokens[paren - 1].line)
        elif paren < 0 and semicolon - head >= 2 and tokens[semicolon - 1].kind == "ident":
            if tokens[semicolon - 2].text != "::":
                self.define(("variable", ns, tokens[semicolon - 1].text), tokens[semicolon - 1].line)

    def variable(self, head: int, eq: int, ns: tuple[str, ...]) -> None:
        tokens = self.tokens
        k = eq - 1
        while k > head and tokens[k].text == "]":  # `char kName[] = ...`
            depth = 0
            while k > head:
                if tokens[k].text == "]":
                    depth += 1
                elif tokens[k].text == "[":
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            k -= 1
        if k > head and tokens[k].kind == "ident" and tokens[k - 1].text != "::" and \
                tokens[k].text not in QUALIFIERS:
            self.define(("variable", ns, tokens[k].text), tokens[k].line)


def describe(key: tuple) -> str:
    scope = "::".join(key[1]) or "the global namespace"
    if key[0] == "function":
        return f"function `{key[2]}({', '.join(key[3])})` in {scope}"
    return f"{key[0]} `{key[2]}` in {scope}"


def clashes(units: list[Unit]) -> list[str]:
    seen: dict[tuple, list[tuple[str, int]]] = defaultdict(list)
    # (ns, name) -> the units that name a function, a variable or a type so.
    kinds: dict[tuple, dict[str, list[tuple[str, int]]]] = defaultdict(lambda: defaultdict(list))
    aliases: dict[tuple, dict[str, list[tuple[str, int]]]] = defaultdict(lambda: defaultdict(list))
    for unit in units:
        for key, line in unit.definitions.items():
            seen[key].append((unit.path, line))
            kinds[(key[1], key[2])][key[0]].append((unit.path, line))
        for (ns, name), (target, line) in unit.aliases.items():
            aliases[(ns, name)][target].append((unit.path, line))
            kinds[(ns, name)]["type"].append((unit.path, line))
    found = []

    def report(what: str, places: list[tuple[str, int]]) -> None:
        where = ", ".join(f"{p}:{line}" for p, line in places)
        found.append(f"{what} is defined by {len(places)} units: {where}")

    for key, places in sorted(seen.items(), key=lambda kv: kv[1][0]):
        if len(places) > 1:
            report(describe(key), places)
    for (ns, name), targets in sorted(aliases.items(), key=lambda kv: str(kv[0])):
        if len(targets) > 1:
            report(describe(("type", ns, name)) + " (aliases of other types)", [p for ps in targets.values() for p in ps])
    for (ns, name), by_kind in sorted(kinds.items(), key=lambda kv: str(kv[0])):
        if len(by_kind) > 1:
            places = sorted({p for ps in by_kind.values() for p in ps})
            if len({path for path, _ in places}) > 1:
                report(f"`{name}` in {'::'.join(ns) or 'the global namespace'} as a {' and a '.join(sorted(by_kind))}",
                       places)
    return found


def read_unit(path: str, shown: str) -> Unit:
    with open(path, encoding="utf-8", errors="replace") as fh:
        return Unit(shown, tokenize(fh.read()))


def targets_of(build: str) -> dict[str, list[str]]:
    """Each target's C++ units (paths relative to the tree), from the file API."""
    query = os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2")
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    if not os.path.exists(query) or not os.path.isdir(reply):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "w").close()
        subprocess.run(["cmake", "-S", ROOT, "-B", build], check=True, stdout=subprocess.DEVNULL)
    index = max((f for f in os.listdir(reply) if f.startswith("index-")), key=lambda f: os.path.getmtime(
        os.path.join(reply, f)))
    with open(os.path.join(reply, index)) as fh:
        codemodel_file = json.load(fh)["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, codemodel_file)) as fh:
        codemodel = json.load(fh)
    out: dict[str, list[str]] = {}
    for configuration in codemodel["configurations"]:
        for target in configuration["targets"]:
            with open(os.path.join(reply, target["jsonFile"])) as fh:
                detail = json.load(fh)
            sources = []
            for s in detail.get("sources", []):
                path = s["path"]
                full = path if os.path.isabs(path) else os.path.join(ROOT, path)
                if s.get("isGenerated") or not full.endswith((".cpp", ".cc")):
                    continue
                if not os.path.realpath(full).startswith(os.path.realpath(ROOT) + os.sep):
                    continue
                sources.append(os.path.relpath(full, ROOT))
            out[target["name"]] = sorted(set(sources))
    return out


SELF_TEST = {
    "a.cpp": """
namespace app {
namespace {
int failed(std::string text) { return 1; }          // clash: same name and types as in b.cpp
int kept(int x) { return x; }                        // other parameter types than b.cpp's
constexpr char kName[] = "a";                        // clash
struct Row { int x; };                               // clash
}  // namespace
void Widget::draw(int) {}                            // a member: never a clash
template <class T> struct Box { T v; };
int counter = 0;                                     // clash
using Id = int;                                      // clash: b.cpp aliases another type
using Same = long;                                   // the same alias in b.cpp: no clash
const std::regex kPattern("a+");                     // clash
int helper(int);                                     // a declaration: b.cpp's variable may have the name
void shared() {}                                     // clash: a variable of b.cpp
}  // namespace app
""",
    "b.cpp": """
namespace app {
static int failed(std::string message = "") { return 2; }
int kept(long x) { return 0; }
namespace {
const char* kName[] = {"b"};
class Row final : public Base {};
std::mutex counter;
}
void Widget::draw(int) {}
using Id = long;
using Same = long;
std::regex kPattern("b+");
int helper = 0;
int shared = 1;
}  // namespace app
namespace other {
int failed(std::string text) { return 3; }           // another namespace: no clash
}
""",
}
SELF_TEST_EXPECTED = {
    "function `failed(std::string)` in app",
    "variable `kName` in app",
    "type `Row` in app",
    "variable `counter` in app",
    "type `Id` in app (aliases of other types)",
    "variable `kPattern` in app",
    "`shared` in app as a function and a variable",
}


def self_test() -> int:
    units = [Unit(name, tokenize(text)) for name, text in SELF_TEST.items()]
    got = {line.split(" is defined by")[0] for line in clashes(units)}
    failures = sorted(SELF_TEST_EXPECTED - got) + sorted(got - SELF_TEST_EXPECTED)
    for f in sorted(SELF_TEST_EXPECTED - got):
        print(f"unit names self-test: missed {f}")
    for f in sorted(got - SELF_TEST_EXPECTED):
        print(f"unit names self-test: wrongly found {f}")
    print("unit names check self-test: " + ("ok" if not failures else f"{len(failures)} failures"))
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["--self-test"]:
        return self_test()
    build = os.path.abspath(argv[0] if argv else os.path.join(ROOT, "build"))
    cache: dict[str, Unit] = {}
    found = []
    for target, sources in sorted(targets_of(build).items()):
        units = []
        for s in sources:
            if s not in cache:
                cache[s] = read_unit(os.path.join(ROOT, s), s)
            units.append(cache[s])
        found.extend(f"{target}: {line}" for line in clashes(units))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} file-scope names defined twice in one target (they break the batched build)")
        return 1
    print(f"unit names: no file-scope name defined twice in one target ({len(cache)} units)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
