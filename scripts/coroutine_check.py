#!/usr/bin/env python3
"""Finds the coroutine shapes that g++ 12 miscompiles, and dropped results.

g++ 12 can destroy a class-type temporary of a `co_await` expression twice,
or hand it to the coroutine as a bitwise copy. This check finds, without a
compiler, the shapes of that fault seen in this tree:

  defaulted-parameter  a coroutine (a function returning `awaitable<...>`)
                       declared with a defaulted class-type parameter: the
                       default is a temporary of every call that omits it;
  capturing-lambda     a lambda that captures a copy (`[s]`, `[=]`, `[x = y]`)
                       written inside a `co_await` expression (a closure of
                       references and `this` alone is trivially copyable and
                       destructible);
  constructed-temporary
                       a class-type value constructed inside a `co_await`
                       expression: `Type(...)`, `Type{...}`, a bare `{...}`
                       argument, `std::string(...)`, `std::to_string(...)`,
                       `fmt::format(...)`, `std::make_shared(...)`, ...;
  string-literal-argument
                       a string literal or a text constant (`kName` declared
                       as `std::string_view`, `const char*` or `char[]`)
                       passed to a coroutine's class-type (`std::string`)
                       parameter, or a literal joined to a string with `+`,
                       inside a `co_await` expression;
  result-bound-in-expression
                       the result of `co_await f()` used inside a larger
                       expression (`use(co_await f())`, `!co_await f()`)
                       where `f` is a coroutine of this tree with a class-type
                       result;
  dropped-result       a statement `co_await f(...);` that drops the result of
                       a coroutine of this tree whose result is a `Result`,
                       a `std::expected` or an alias of either: `[[nodiscard]]`
                       does not fire on the value of a `co_await`. Callees
                       are told apart by name and arity: the statement is
                       a drop when any coroutine of that name taking that
                       many arguments returns a result. A drop that is
                       meant says so: `(void)co_await f(...);`.

Types are told apart by name: scalar keywords and aliases, enums declared in
the tree, pointers, and a few trivially copyable and destructible class types
(`std::string_view`, `std::span`, `std::chrono` durations, `runtime::Duration`),
whose double destruction or bitwise copy is harmless, are not class types
here. Any other name is taken for a class type.

Usage: coroutine_check.py [--self-test] [path ...]   (default: the tree)
Exit status 1 when something is found (or a self-test case fails).
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCANNED = ("native", "tests", "bench")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

SCALAR_WORDS = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long", "signed",
    "unsigned", "float", "double", "void", "size_t", "ssize_t", "ptrdiff_t", "intptr_t", "uintptr_t",
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
    "nullptr_t", "byte", "pid_t", "uid_t", "gid_t", "mode_t", "off_t", "time_t",
}
# Class types that are trivially copyable and destructible.
TRIVIAL_CLASSES = {
    "string_view", "wstring_view", "u16string_view", "span", "duration", "time_point", "nanoseconds",
    "microseconds", "milliseconds", "seconds", "minutes", "hours", "Duration", "TimePoint", "monostate",
    "source_location", "error_code", "nullopt_t",
}
# Class types of the standard and common libraries with snake_case names.
LIBRARY_CLASSES = {
    "string", "wstring", "u16string", "u8string", "vector", "optional", "map", "set", "multimap",
    "unordered_map", "unordered_set", "pair", "tuple", "function", "shared_ptr", "unique_ptr", "weak_ptr",
    "path", "json", "ordered_json", "deque", "list", "variant", "any", "expected", "unexpected",
    "exception_ptr", "basic_string", "array", "bitset", "regex", "thread", "jthread",
}
# Functions that return a class-type value.
CLASS_RETURNING = {
    "make_shared", "make_unique", "make_pair", "make_tuple", "make_optional", "to_string", "format",
    "make_exception_ptr", "make_error_code",
}
# What comes before a co_await whose result is named or dropped at once.
STATEMENT_START = {";", "{", "}", ")", ":", "else", "do", "=", "co_return"}


@dataclass
class Token:
    kind: str  # ident, number, string, char, punct
    text: str
    line: int


@dataclass
class Finding:
    path: str
    line: int
    rule: str
    text: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.rule}: {self.text}"


PUNCTS = ["::", "->", "&&", "||", "==", "!=", "<=", "+=", "-=", "*=", "/=", "|=", "&=", "++", "--", "..."]
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*")


def tokenize(text: str) -> list[Token]:
    tokens: list[Token] = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:  # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        raw = RAW_STRING.match(text, i)
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            tokens.append(Token("string", text[i:end], line))
            line += text.count("\n", i, end)
            i = end
            continue
        m = IDENT.match(text, i)
        if m:
            word = m.group(0)
            if word in ("u8", "u", "U", "L") and m.end() < n and text[m.end()] in "\"'":
                i = m.end()  # an encoding prefix: the literal follows
                continue
            tokens.append(Token("ident", word, line))
            i = m.end()
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                if j < n and text[j] == "\n":
                    break
                j += 1
            tokens.append(Token("string" if c == '"' else "char", text[i:j + 1], line))
            i = j + 1
            continue
        m = NUMBER.match(text, i)
        if m and (c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit())):
            tokens.append(Token("number", m.group(0), line))
            i = m.end()
            continue
        for p in PUNCTS:
            if text.startswith(p, i):
                tokens.append(Token("punct", p, line))
                i += len(p)
                break
        else:
            tokens.append(Token("punct", c, line))
            i += 1
    return tokens


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}


def match_bracket(tokens: list[Token], i: int) -> int:
    """Index of the bracket that closes tokens[i] ('(', '[', '{'), or len."""
    depth = 0
    for j in range(i, len(tokens)):
        t = tokens[j].text
        if tokens[j].kind != "punct":
            continue
        if t in OPEN:
            depth += 1
        elif t in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens)


def match_angle(tokens: list[Token], i: int) -> int:
    """Index of the '>' that closes the template argument list at tokens[i]
    ('<'), or -1 when it does not look like one."""
    depth = 0
    j = i
    while j < len(tokens):
        t = tokens[j]
        if t.kind == "punct":
            if t.text == "<":
                depth += 1
            elif t.text == ">":
                depth -= 1
                if depth == 0:
                    return j
            elif t.text in OPEN:
                j = match_bracket(tokens, j)
            elif t.text in (";", "{", "}", ")", "]", "&&", "||"):
                return -1
        j += 1
    return -1


def split_top(tokens: list[Token], begin: int, end: int) -> list[tuple[int, int]]:
    """Splits tokens[begin:end] at top-level commas (angles counted)."""
    parts, start, j, angle = [], begin, begin, 0
    while j < end:
        t = tokens[j]
        if t.kind == "punct":
            if t.text in OPEN:
                j = match_bracket(tokens, j)
            elif t.text == "<" and j > begin and tokens[j - 1].kind == "ident":
                angle += 1
            elif t.text == ">" and angle:
                angle -= 1
            elif t.text == "," and angle == 0:
                parts.append((start, j))
                start = j + 1
        j += 1
    if start < end or parts:
        parts.append((start, end))
    return parts


@dataclass
class Names:
    scalars: set[str] = field(default_factory=lambda: set(SCALAR_WORDS))
    # Constants whose type is a view or pointer of text (`kName`).
    text_constants: set[str] = field(default_factory=set)
    # name -> list of (parameter types, required count, result type tokens)
    coroutines: dict[str, list[tuple[list[list[Token]], int, list[Token]]]] = field(default_factory=dict)
    # Names of results that must be used: `Result`, `Expected` (base/must_use.hpp),
    # `expected` and their aliases.
    results: set[str] = field(default_factory=lambda: {"Result", "Expected", "expected"})
    result_aliases: list[tuple[str, list[Token]]] = field(default_factory=list)


def last_name(type_tokens: list[Token]) -> str | None:
    """The last top-level name of a type, template arguments skipped."""
    depth = 0
    name = None
    for t in type_tokens:
        if t.text == "<":
            depth += 1
        elif t.text == ">":
            depth -= 1
        elif depth == 0 and t.kind == "ident" and t.text not in ("const", "volatile", "typename", "struct",
                                                                   "class", "enum", "constexpr", "static"):
            name = t.text
    return name


def is_class_type(type_tokens: list[Token], names: Names) -> bool:
    top = []
    depth = 0
    for t in type_tokens:
        if t.text == "<":
            depth += 1
        elif t.text == ">":
            depth -= 1
        elif depth == 0:
            top.append(t.text)
    if "*" in top:
        return False
    words = [w for w in top if IDENT.fullmatch(w) and w not in ("const", "volatile", "typename", "std")]
    if not words:
        return False
    if all(w in names.scalars for w in words):
        return False
    name = last_name(type_tokens)
    if name is None or name in names.scalars or name in TRIVIAL_CLASSES or name == "auto":
        return False
    return True


def collect_text_constants(tokens: list[Token], names: Names) -> None:
    """`constexpr std::string_view kName = ...`, `const char* kName`, `char kName[]`."""
    for i, t in enumerate(tokens):
        if t.kind != "ident" or not re.fullmatch(r"k[A-Z]\w*", t.text) or i < 1:
            continue
        j = i + 1
        if j < len(tokens) and tokens[j].text == "[":
            j = match_bracket(tokens, j) + 1
        if j >= len(tokens) or tokens[j].text not in ("=", "{"):
            continue
        before = tokens[i - 1].text
        if before == "string_view" or (before == "*" and i >= 2 and tokens[i - 2].text == "char") or \
                (before == "char" and tokens[i + 1].text == "["):
            names.text_constants.add(t.text)


def collect_scalars(tokens: list[Token], names: Names) -> None:
    """Enum names and aliases of scalar types."""
    aliases: list[tuple[str, list[Token]]] = []
    for i, t in enumerate(tokens):
        if t.kind != "ident":
            continue
        if t.text == "enum":
            j = i + 1
            while j < len(tokens) and tokens[j].text in ("class", "struct"):
                j += 1
            if j < len(tokens) and tokens[j].kind == "ident":
                names.scalars.add(tokens[j].text)
        elif t.text == "using" and i + 2 < len(tokens) and tokens[i + 1].kind == "ident" and tokens[i + 2].text == "=":
            j = i + 3
            while j < len(tokens) and tokens[j].text != ";":
                j += 1
            aliases.append((tokens[i + 1].text, tokens[i + 3:j]))
        elif t.text == "typedef":
            j = i + 1
            while j < len(tokens) and tokens[j].text != ";":
                j += 1
            if j - 1 > i + 1 and tokens[j - 1].kind == "ident":
                aliases.append((tokens[j - 1].text, tokens[i + 1:j - 1]))
    names_aliases = aliases
    names.result_aliases.extend(aliases)
    changed = True
    while changed:
        changed = False
        for alias, target in names_aliases:
            if alias in names.scalars or not target:
                continue
            if not is_class_type(target, names) and "(" not in [t.text for t in target]:
                names.scalars.add(alias)
                changed = True


@dataclass
class Declaration:
    name: str
    line: int
    params: list[tuple[list[Token], list[Token] | None]]  # (declarator, default)
    result: list[Token]


def parameters(tokens: list[Token], open_at: int, end: int) -> list[tuple[list[Token], list[Token] | None]]:
    """The declarators of a parameter list, each with its default (or None)."""
    params = []
    for b, e in split_top(tokens, open_at + 1, end):
        part = tokens[b:e]
        eq = next((k for k, p in enumerate(part) if p.text == "=" and _top_level(part, k)), None)
        if eq is None:
            params.append((part, None))
        else:
            params.append((part[:eq], part[eq + 1:]))
    return params


def bracket_before(tokens: list[Token], close: int) -> int:
    """The index of the bracket that tokens[close] (')' or ']') closes, or -1."""
    depth = 0
    for j in range(close, -1, -1):
        if tokens[j].text in (")", "]"):
            depth += 1
        elif tokens[j].text in ("(", "["):
            depth -= 1
            if depth == 0:
                return j
    return -1


def trailing_declaration(tokens: list[Token], i: int, close: int) -> Declaration | None:
    """A coroutine whose `awaitable<...>` at tokens[i] is a trailing return
    type: `auto f(...) -> asio::awaitable<R>` or a named lambda
    `auto f = [...](...) -> asio::awaitable<R>`."""
    k = i - 1
    if k >= 1 and tokens[k].text == "::" and tokens[k - 1].kind == "ident":
        k -= 2
    if k < 0 or tokens[k].text != "->":
        return None
    j = k - 1
    while j >= 0 and tokens[j].text in ("mutable", "noexcept", "const", "override"):
        j -= 1
    if j < 0 or tokens[j].text != ")":
        return None
    open_at = bracket_before(tokens, j)
    if open_at < 1:
        return None
    before = open_at - 1
    if tokens[before].text == "]":
        capture = bracket_before(tokens, before)
        if capture < 2 or tokens[capture - 1].text != "=" or tokens[capture - 2].kind != "ident":
            return None
        name_at = capture - 2
    elif tokens[before].kind == "ident" and tokens[before].text != "operator":
        name_at = before
    else:
        return None
    return Declaration(tokens[name_at].text, tokens[name_at].line, parameters(tokens, open_at, j),
                       tokens[i + 2:close])


def find_coroutine_declarations(tokens: list[Token]) -> list[Declaration]:
    found = []
    for i, t in enumerate(tokens):
        if t.text != "awaitable" or i + 1 >= len(tokens) or tokens[i + 1].text != "<":
            continue
        close = match_angle(tokens, i + 1)
        if close < 0:
            continue
        trailing = trailing_declaration(tokens, i, close)
        if trailing is not None:
            found.append(trailing)
            continue
        j = close + 1
        # The declared name, qualified or not.
        name_at = -1
        while j < len(tokens) and tokens[j].kind == "ident" and tokens[j].text not in ("const", "override"):
            name_at = j
            if j + 1 < len(tokens) and tokens[j + 1].text == "::":
                j += 2
                continue
            j += 1
            break
        if name_at < 0 or j >= len(tokens) or tokens[j].text != "(":
            continue
        if tokens[name_at].text == "operator":
            continue
        end = match_bracket(tokens, j)
        found.append(Declaration(tokens[name_at].text, tokens[name_at].line, parameters(tokens, j, end),
                                 tokens[i + 2:close]))
    return found


def _top_level(part: list[Token], k: int) -> bool:
    depth = 0
    for p in part[:k]:
        if p.text in ("(", "[", "{", "<"):
            depth += 1
        elif p.text in (")", "]", "}", ">"):
            depth -= 1
    return depth == 0


def param_type(declarator: list[Token]) -> list[Token]:
    """The declarator without its name."""
    if len(declarator) >= 2 and declarator[-1].kind == "ident" and declarator[-2].text != "::" and \
            declarator[-1].text not in SCALAR_WORDS:
        return declarator[:-1]
    return declarator


def register(decls: list[Declaration], names: Names) -> None:
    for d in decls:
        if len(d.params) == 1 and d.params[0][0] and d.params[0][0][0].text == "void" and len(d.params[0][0]) == 1:
            types, required = [], 0
        else:
            types = [param_type(p) for p, _ in d.params]
            required = sum(1 for _, default in d.params if default is None)
        names.coroutines.setdefault(d.name, []).append((types, required, d.result))


def is_type_name(word: str, names: Names) -> bool:
    if word in names.scalars or word in TRIVIAL_CLASSES:
        return False
    if word in LIBRARY_CLASSES:
        return True
    # CamelCase: the tree's types; ALL_CAPS names are macros, kName constants.
    return bool(re.fullmatch(r"[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*", word)) and not re.fullmatch(r"k[A-Z].*", word)


def operand_end(tokens: list[Token], i: int) -> int:
    """End (exclusive) of the unary operand that starts at tokens[i]."""
    j = i
    n = len(tokens)
    while j < n and tokens[j].text in ("!", "*", "&", "-", "co_await"):
        j += 1
    if j >= n:
        return n
    if tokens[j].text == "(":
        j = match_bracket(tokens, j) + 1
    elif tokens[j].text == "[":  # a lambda
        j = match_bracket(tokens, j) + 1
        while j < n and tokens[j].text not in ("{", ";"):
            j = match_bracket(tokens, j) + 1 if tokens[j].text == "(" else j + 1
        if j < n and tokens[j].text == "{":
            j = match_bracket(tokens, j) + 1
    elif tokens[j].kind in ("ident", "string", "number"):
        j += 1
    else:
        return j + 1
    while j < n:
        t = tokens[j].text
        if t in ("::", ".", "->") and j + 1 < n and tokens[j + 1].kind == "ident":
            j += 2
        elif t == "::" and j + 1 < n and tokens[j + 1].text == "template":
            j += 1
        elif t == "template":
            j += 1
        elif t == "<" and tokens[j - 1].kind == "ident":
            close = match_angle(tokens, j)
            if close < 0 or close + 1 >= n or tokens[close + 1].text not in ("(", "{", "::"):
                break
            j = close + 1
        elif t in ("(", "["):
            j = match_bracket(tokens, j) + 1
        elif t == "{" and tokens[j - 1].kind == "ident" and is_type_name(tokens[j - 1].text, Names()):
            j = match_bracket(tokens, j) + 1
        else:
            break
    return j


def lambda_at(tokens: list[Token], i: int, end: int) -> tuple[int, bool] | None:
    """When tokens[i] ('[') starts a lambda: (index after its body, has captures)."""
    prev = tokens[i - 1].text if i > 0 else ""
    if prev not in ("(", ",", "=", "{", "co_await", "return", "&&", "||", "?", ":"):
        return None
    close = match_bracket(tokens, i)
    if close + 1 >= end or tokens[close + 1].text not in ("(", "{", "mutable", "->", "<"):
        return None
    j = close + 1
    while j < end and tokens[j].text != "{":
        j = match_bracket(tokens, j) + 1 if tokens[j].text == "(" else j + 1
    if j >= end:
        return None
    return match_bracket(tokens, j) + 1, owns_captures(tokens, i + 1, close)


def owns_captures(tokens: list[Token], begin: int, end: int) -> bool:
    """True when a capture holds a copy: a closure of references and `this`
    alone is trivially copyable and destructible."""
    for b, e in split_top(tokens, begin, end):
        first = tokens[b].text if b < e else ""
        if first == "&" or (first == "this" and e == b + 1):
            continue
        return True
    return False


def call_arguments(tokens: list[Token], open_at: int) -> list[tuple[int, int]]:
    close = match_bracket(tokens, open_at)
    if close == open_at + 1:
        return []
    return split_top(tokens, open_at + 1, close)


def check_operand(path: str, tokens: list[Token], begin: int, end: int, names: Names) -> list[Finding]:
    found: list[Finding] = []
    j = begin
    while j < end:
        t = tokens[j]
        prev = tokens[j - 1] if j > 0 else None
        if t.text == "[" and t.kind == "punct":
            lam = lambda_at(tokens, j, end)
            if lam:
                after, captures = lam
                if captures:
                    found.append(Finding(path, t.line, "capturing-lambda", "name the lambda before the co_await"))
                j = after
                continue
        if t.text == "{" and t.kind == "punct" and prev is not None:
            if prev.text in ("(", ","):
                found.append(Finding(path, t.line, "constructed-temporary",
                                     "braced argument: name the value before the co_await"))
                j = match_bracket(tokens, j) + 1
                continue
            if prev.kind == "ident" and is_type_name(prev.text, names):
                found.append(Finding(path, t.line, "constructed-temporary",
                                     f"`{prev.text}{{...}}`: name the value before the co_await"))
                j = match_bracket(tokens, j) + 1
                continue
        if t.kind == "ident" and (prev is None or prev.text not in (".", "->")):
            nxt = j + 1
            if nxt < end and tokens[nxt].text == "<":
                close = match_angle(tokens, nxt)
                if close > 0:
                    nxt = close + 1
            if nxt < end and tokens[nxt].text == "(":
                if is_type_name(t.text, names) or t.text in CLASS_RETURNING:
                    found.append(Finding(path, t.line, "constructed-temporary",
                                         f"`{t.text}(...)`: name the value before the co_await"))
                elif t.text in names.coroutines:
                    found.extend(check_literal_arguments(path, tokens, t, nxt, names))
        if t.kind == "string":
            neighbours = [tokens[j - 1].text if j > begin else "", tokens[j + 1].text if j + 1 < end else ""]
            if "+" in neighbours:
                found.append(Finding(path, t.line, "string-literal-argument",
                                     "a string joined inside the co_await: name it first"))
        j += 1
    return found


def check_literal_arguments(path: str, tokens: list[Token], name: Token, open_at: int,
                            names: Names) -> list[Finding]:
    args = call_arguments(tokens, open_at)
    candidates = [c for c in names.coroutines[name.text] if c[1] <= len(args) <= len(c[0])]
    if not candidates:
        return []
    found = []
    for index, (b, e) in enumerate(args):
        if b == e:
            continue
        literal = all(tokens[k].kind == "string" for k in range(b, e))
        # A text constant, qualified or not: `kPipe`, `ns::kPipe`.
        constant = tokens[e - 1].text in names.text_constants and \
            all(tokens[k].kind == "ident" if (k - b) % 2 == 0 else tokens[k].text == "::" for k in range(b, e))
        if not literal and not constant:
            continue
        if all(is_class_type(types[index], names) for types, _, _ in candidates):
            found.append(Finding(path, tokens[b].line, "string-literal-argument",
                                 f"a {'literal' if literal else 'text constant'} for a class-type parameter of "
                                 f"`{name.text}`: name it first"))
    return found


def awaited_call(tokens: list[Token], begin: int, end: int) -> tuple[int, int] | None:
    """The last call of the awaited operand tokens[begin:end]: the index of
    its callee's name and of its opening parenthesis."""
    if end - 1 < begin or tokens[end - 1].text != ")":
        return None
    j = bracket_before(tokens, end - 1)
    k = j - 1
    if k >= begin and tokens[k].text == ">":
        depth = 0
        while k >= begin:
            if tokens[k].text == ">":
                depth += 1
            elif tokens[k].text == "<":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        k -= 1
    if k < begin or tokens[k].kind != "ident":
        return None
    return k, j


def awaited_result_is_class(tokens: list[Token], begin: int, end: int, names: Names) -> str | None:
    """The callee's name when the awaited call is a coroutine of the tree
    whose result is a class type."""
    call = awaited_call(tokens, begin, end)
    if call is None or tokens[call[0]].text not in names.coroutines:
        return None
    results = [r for _, _, r in names.coroutines[tokens[call[0]].text]]
    if results and all(is_class_type(r, names) for r in results):
        return tokens[call[0]].text
    return None


def embedded_in_expression(tokens: list[Token], i: int, end: int) -> bool:
    """True when the co_await at tokens[i] is part of a larger expression
    (not `x = co_await ...;`, `co_await ...;`, `co_return co_await ...;` or
    the whole expression of HV_CO_TRY and HV_CO_TRY_VOID)."""
    prev = tokens[i - 1].text if i > 0 else ";"
    after = tokens[end].text if end < len(tokens) else ";"
    if prev == "=" and after in (";", ")"):  # `x = co_await f();`, `while (auto x = co_await f())`
        return False
    if try_macro_expression(tokens, i, end):
        return False
    return not (prev in STATEMENT_START and after == ";")


# Macros of base/report.hpp whose last argument they name:
# `auto name = (expression);`.
TRY_MACROS = {"HV_CO_TRY": ",", "HV_CO_TRY_VOID": "("}


def try_macro_expression(tokens: list[Token], i: int, end: int) -> bool:
    """True when tokens[i:end] is the whole last argument of a try macro."""
    if i < 2 or end >= len(tokens) or tokens[end].text != ")":
        return False
    prev = tokens[i - 1].text
    # The bracket that opens the macro's argument list.
    depth, j = 0, i - 1
    while j >= 0:
        t = tokens[j]
        if t.kind == "punct" and t.text in CLOSE:
            depth += 1
        elif t.kind == "punct" and t.text in OPEN:
            if depth == 0:
                break
            depth -= 1
        j -= 1
    if j < 1 or tokens[j].text != "(" or match_bracket(tokens, j) != end:
        return False
    macro = tokens[j - 1].text
    if macro not in TRY_MACROS or prev != TRY_MACROS[macro]:
        return False
    # HV_CO_TRY(name, co_await ...): the comma follows the name alone.
    return macro == "HV_CO_TRY_VOID" or (i - 1 == j + 2 and tokens[j + 1].kind == "ident")


def collect_results(names: Names) -> None:
    """Aliases of `Result` and `std::expected`, followed to any depth."""
    changed = True
    while changed:
        changed = False
        for alias, target in names.result_aliases:
            if alias not in names.results and last_name(target) in names.results:
                names.results.add(alias)
                changed = True


def dropped_result(tokens: list[Token], i: int, end: int, names: Names) -> str | None:
    """The callee's name when `co_await f(...);` at tokens[i] is a whole
    statement that drops a must-use result."""
    prev = tokens[i - 1].text if i > 0 else ";"
    after = tokens[end].text if end < len(tokens) else ";"
    if after != ";" or prev not in STATEMENT_START or prev in ("=", "co_return"):
        return None
    if prev == ")" and i >= 3 and tokens[i - 2].text == "void" and tokens[i - 3].text == "(":
        return None  # `(void)co_await f();`: a drop that is meant
    begin = i + 1
    # `co_await (f(...));`: the brackets around the whole operand.
    while begin < end and tokens[begin].text == "(" and match_bracket(tokens, begin) == end - 1:
        begin, end = begin + 1, end - 1
    call = awaited_call(tokens, begin, end)
    if call is None or tokens[call[0]].text not in names.coroutines:
        return None
    k, open_at = call
    count = len(call_arguments(tokens, open_at))
    candidates = [c for c in names.coroutines[tokens[k].text] if c[1] <= count <= len(c[0])]
    # Callees are told apart by name and arity alone: when any coroutine of
    # that shape returns a result, the statement may drop one.
    if any(last_name(r) in names.results for _, _, r in candidates):
        return tokens[k].text
    return None


def check_file(path: str, tokens: list[Token], names: Names) -> list[Finding]:
    found: list[Finding] = []
    for d in find_coroutine_declarations(tokens):
        for declarator, default in d.params:
            if default is None:
                continue
            if is_class_type(param_type(declarator), names):
                pname = declarator[-1].text if declarator else "?"
                found.append(Finding(path, declarator[0].line if declarator else d.line, "defaulted-parameter",
                                     f"`{d.name}` defaults its class-type parameter `{pname}`"))
    for i, t in enumerate(tokens):
        if t.text != "co_await" or t.kind != "ident":
            continue
        end = operand_end(tokens, i + 1)
        found.extend(check_operand(path, tokens, i + 1, end, names))
        if embedded_in_expression(tokens, i, end):
            callee = awaited_result_is_class(tokens, i + 1, end, names)
            if callee:
                found.append(Finding(path, t.line, "result-bound-in-expression",
                                     f"the result of `{callee}` is used inside an expression: name it first"))
        dropped = dropped_result(tokens, i, end, names)
        if dropped:
            found.append(Finding(path, t.line, "dropped-result",
                                 f"the result of `{dropped}` is dropped: use it, or `(void)` it and say why"))
    return sorted({(f.line, f.rule, f.text): f for f in found}.values(), key=lambda f: (f.line, f.rule))


def source_files(paths: list[str]) -> list[str]:
    out = []
    for p in paths:
        if os.path.isfile(p):
            out.append(p)
            continue
        for dirpath, dirnames, filenames in os.walk(p):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "build")
            out.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(SUFFIXES))
    return out


def scan(files: list[str], shown_from: str) -> list[Finding]:
    sources = {}
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            sources[f] = tokenize(fh.read())
    names = Names()
    for tokens in sources.values():
        collect_scalars(tokens, names)
        collect_text_constants(tokens, names)
    collect_results(names)
    for tokens in sources.values():
        register(find_coroutine_declarations(tokens), names)
    found = []
    for f, tokens in sources.items():
        found.extend(check_file(os.path.relpath(f, shown_from), tokens, names))
    return found


def self_test() -> int:
    """Every fixture marks each line it expects a finding on with a comment
    `// expect: rule[, rule]`; no other line may have one."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coroutine_check_fixtures")
    failures = 0
    for f in source_files([folder]):
        with open(f, encoding="utf-8") as fh:
            text = fh.read()
        expected = set()
        for number, line in enumerate(text.splitlines(), 1):
            m = re.search(r"// expect: ([a-z, -]+)", line)
            if m:
                expected |= {(number, r.strip()) for r in m.group(1).split(",")}
        got = {(x.line, x.rule) for x in scan([f], folder)}
        name = os.path.basename(f)
        for line, rule in sorted(expected - got):
            print(f"{name}:{line}: missed {rule}")
            failures += 1
        for line, rule in sorted(got - expected):
            print(f"{name}:{line}: wrongly found {rule}")
            failures += 1
    print("coroutine check self-test: " + ("ok" if failures == 0 else f"{failures} failures"))
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["--self-test"]:
        return self_test()
    paths = argv or [os.path.join(ROOT, d) for d in SCANNED]
    found = scan(source_files(paths), ROOT)
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} findings: coroutine shapes that g++ 12 miscompiles, or results dropped at a co_await "
              "(see native/libs/runtime/README.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
