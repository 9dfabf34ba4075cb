#!/usr/bin/env bash
# Fails on a straight apostrophe in a user sentence: the program's texts
# write the typographic one (’), as in "couldn’t", one way everywhere.
#
# A user sentence is any string literal of app/src or core/src (comments
# left out) that holds a letter, an apostrophe and a letter ("can't", "the
# server's"), read as the compiler reads it: escapes decoded ("can\x27t",
# "can\047t", "can\u0027t") and literals written next to each other, on one
# line or several, joined into one ("can" "'t"). Such a text is the window's,
# or a failure or reason that lower layers hand up into a sentence the user
# reads. Allowed to keep the straight apostrophe, as they must be, are only
# the literals that never reach the window:
#  - a line of a log: the arguments of update_log and automation_log, at any
#    depth (a fmt::format inside them too);
#  - anything in app/src/automation/: the automation's words go to its log
#    and to the scripts that drive the window, never into the window;
#  - a line for a terminal: the arguments of fprintf or fputs to stderr,
#    which are read in a terminal of any locale.
# Each offence is printed as file:line (where the literal begins) and the
# text as the compiler has it.
# Usage: scripts/check_texts.sh [file …], every source of app/src and
# core/src unless given.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(find app/src core/src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

found=$(python3 - "${files[@]}" <<'PY'
import re
import sys

LOG = re.compile(r'^(?:update_log|automation_log)$')
TERMINAL = re.compile(r'(?:^|::)(?:fprintf|fputs)$')
SENTENCE = re.compile(r"[A-Za-z]'[A-Za-z]")

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s"\\]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<call>[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)(?=\s*\()
  | (?P<name>[A-Za-z_]\w*)
  | (?P<space>\s+)
  | (?P<other>.)
''', re.S | re.X)

SIMPLE = {'n': 10, 't': 9, 'r': 13, 'a': 7, 'b': 8, 'f': 12, 'v': 11, '\\': 92, "'": 39, '"': 34, '?': 63}


def decode(body):
    """The bytes of an ordinary literal's body, escapes decoded, as UTF-8 text."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != '\\':
            out += c.encode('utf-8')
            i += 1
            continue
        e = body[i + 1]
        if e in SIMPLE:
            out.append(SIMPLE[e])
            i += 2
        elif e in '01234567':
            m = re.match(r'[0-7]{1,3}', body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e == 'o' and body[i + 2:i + 3] == '{':
            end = body.index('}', i)
            out.append(int(body[i + 3:end], 8) & 0xFF)
            i = end + 1
        elif e == 'x':
            if body[i + 2:i + 3] == '{':
                end = body.index('}', i)
                digits, i = body[i + 3:end], end + 1
            else:
                digits = re.match(r'[0-9A-Fa-f]*', body[i + 2:]).group(0)
                i += 2 + len(digits)
            out.append(int(digits or '0', 16) & 0xFF)
        elif e in 'uU' or e == 'N':
            if e == 'N':
                end = body.index('}', i)
                out += b'?'
                i = end + 1
                continue
            width = 4 if e == 'u' else 8
            if body[i + 2:i + 3] == '{':
                end = body.index('}', i)
                point, i = int(body[i + 3:end], 16), end + 1
            else:
                point = int(body[i + 2:i + 2 + width], 16)
                i += 2 + width
            out += chr(point).encode('utf-8', 'surrogatepass')
        else:
            out += e.encode('utf-8')
            i += 2
    return out.decode('utf-8', 'replace')


def close_of(text, start):
    """The end of the call whose "(" ends at `start`."""
    depth, i = 1, start
    while depth > 0 and i < len(text):
        if text[i] == '(':
            depth += 1
        elif text[i] == ')':
            depth -= 1
        i += 1
    return i


def check_file(path, problems):
    if re.match(r'^(?:\./)?app/src/automation/', path):
        return
    with open(path, encoding='utf-8', errors='replace') as source:
        text = source.read()
    calls = []  # the enclosing calls: [name, position after "("]
    literal = None  # the literal being joined: [start, text]
    pending_call = None

    def finish():
        nonlocal literal
        if literal is None:
            return
        start, value = literal
        literal = None
        if not SENTENCE.search(value):
            return
        for name, opened in calls:
            if LOG.match(name):
                return
            if TERMINAL.search(name) and re.search(r'\bstderr\b', text[opened:close_of(text, opened)]):
                return
        line = text.count('\n', 0, start) + 1
        problems.append(f'{path}:{line}: "{value}"')

    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ('comment', 'space'):
            continue  # literals on either side of these still join
        if kind in ('raw', 'string'):
            value = m.group('rawbody') if kind == 'raw' else decode(m.group('body'))
            if literal is None:
                literal = [m.start(), value]
            else:
                literal[1] += value
            continue
        finish()
        if kind == 'call':
            pending_call = re.sub(r'\s+', '', m.group('call'))
        elif kind == 'other':
            c = m.group(0)
            if c == '(':
                calls.append([pending_call or '', m.end()])
            elif c == ')':
                if calls:
                    calls.pop()
            elif c == ';':
                calls = []
            if c != '(':
                pending_call = None
            else:
                pending_call = None
        else:
            pending_call = None
    finish()


problems = []
for path in sys.argv[1:]:
    check_file(path, problems)
print('\n'.join(problems))
PY
)

if [[ -n $found ]]; then
  echo "User sentences with a straight apostrophe (write ’; the allowed places are listed in scripts/check_texts.sh):"
  printf '%s\n' "$found"
  exit 1
fi
echo "Texts: every user sentence in app/src and core/src writes the typographic apostrophe."
