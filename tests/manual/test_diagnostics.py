"""The DIAGNOSTICS sections of the manual pages hold every text the programs
print, and nothing else.

The texts come from the programs' own tables, printed by tarv-print-texts
(TARV_PRINT_TEXTS); the pages are read as groff source. Each entry of a
DIAGNOSTICS section is a tagged paragraph (.TP, more tags by .TQ): a tag is a
text as printed, its italic parts standing for what a "%s" or "%d" fills in.
A text of several lines (the banner, the usage text) has its first line as
its tag and the others, as printed, in a no-fill block of its entry.
"""

import os
import re
import subprocess
import unittest
from pathlib import Path

DOC = Path(__file__).resolve().parents[2] / "doc"

PLACEHOLDER = ("placeholder",)


class GroffError(Exception):
    pass


# The named characters the pages use, and the escapes that print nothing.
NAMED = {"aq": "'", "lq": "\u201c", "rq": "\u201d", "dq": '"', "em": "\u2014", "en": "\u2013"}
# The escapes that stand for one character: \- \e \(space) \t.
PLAIN = {"-": "-", "e": "\\", " ": " ", "t": "\t"}
SILENT = {"&", "c", "|", "^", "%"}


def runs(text):
    """The text of one input line, groff's escapes undone, as (italic, text)
    pieces."""
    pieces = []
    font, previous = "R", "R"
    i = 0
    out = ""

    def put(s):
        nonlocal out
        out += s

    def switch(new):
        nonlocal out, font, previous
        if out:
            pieces.append((font == "I", out))
            out = ""
        if new == "P":
            new = previous
        previous, font = font, new

    while i < len(text):
        c = text[i]
        if c != "\\":
            put(c)
            i += 1
            continue
        e = text[i + 1 : i + 2]
        if e == "":
            raise GroffError("a backslash at the end of: " + text)
        if e in PLAIN:
            put(PLAIN[e])
            i += 2
        elif e in SILENT:
            i += 2
        elif e == "(":
            name = text[i + 2 : i + 4]
            if name not in NAMED:
                raise GroffError("an unknown character \\(" + name + " in: " + text)
            put(NAMED[name])
            i += 4
        elif e == "f":
            f = text[i + 2 : i + 3]
            if f not in ("B", "I", "R", "P"):
                raise GroffError("an unknown font \\f" + f + " in: " + text)
            switch("R" if f == "B" else f)
            i += 3
        else:
            raise GroffError("an escape the test does not know, \\" + e + ", in: " + text)
    if out:
        pieces.append((font == "I", out))
    return pieces


def macro_args(rest):
    """The arguments of a macro line, as groff splits them."""
    args = []
    i = 0
    while i < len(rest):
        if rest[i] in " \t":
            i += 1
            continue
        if rest[i] == '"':
            arg = ""
            i += 1
            while i < len(rest):
                if rest[i] == '"' and rest[i + 1 : i + 2] == '"':
                    arg += '"'
                    i += 2
                elif rest[i] == '"':
                    i += 1
                    break
                else:
                    arg += rest[i]
                    i += 1
            args.append(arg)
        else:
            j = i
            while j < len(rest) and rest[j] not in " \t":
                j += 1
            args.append(rest[i:j])
            i = j
    return args


FONT_MACROS = {"B": "B", "I": "I", "BI": "BI", "IB": "IB", "BR": "BR", "RB": "RB", "IR": "IR", "RI": "RI"}


def line_runs(line):
    """A tag or text line as (italic, text) pieces."""
    if not line.startswith("."):
        return runs(line)
    name, _, rest = line[1:].partition(" ")
    if name not in FONT_MACROS:
        raise GroffError("a tag the test does not read: " + line)
    args = macro_args(rest)
    pieces = []
    if name in ("B", "I"):
        for italic, text in runs(" ".join(args)):
            pieces.append((italic or name == "I", text))
        return pieces
    fonts = FONT_MACROS[name]
    for k, arg in enumerate(args):
        italic = fonts[k % 2] == "I"
        for inner_italic, text in runs(arg):
            pieces.append((italic or inner_italic, text))
    return pieces


def pattern(pieces):
    """The pieces as a pattern: literal text, and a placeholder for each
    italic run."""
    out = []
    for italic, text in pieces:
        if italic:
            if not (out and out[-1] == PLACEHOLDER):
                out.append(PLACEHOLDER)
        elif out and out[-1] != PLACEHOLDER:
            out[-1] = out[-1] + text
        else:
            out.append(text)
    return tuple(x for x in out if x != "")


CONVERSION = re.compile(r"%(%|[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|j|z|t)?[diouxXsc])")


def format_pattern(text):
    """A printf format as a pattern: its conversions are placeholders."""
    out = []
    at = 0
    for m in CONVERSION.finditer(text):
        lit = text[at : m.start()]
        if m.group(1) == "%":
            lit += "%"
            if out and out[-1] != PLACEHOLDER:
                out[-1] += lit
            else:
                out.append(lit)
        else:
            if lit:
                if out and out[-1] != PLACEHOLDER:
                    out[-1] += lit
                else:
                    out.append(lit)
            out.append(PLACEHOLDER)
        at = m.end()
    rest = text[at:]
    if rest:
        if out and out[-1] != PLACEHOLDER:
            out[-1] += rest
        else:
            out.append(rest)
    return tuple(x for x in out if x != "")


def shown(p):
    return "".join("<...>" if x == PLACEHOLDER else x for x in p)


class Entry:
    def __init__(self, intro):
        self.intro = intro
        self.tags = []
        self.nofill = []


def diagnostics(page):
    """The entries of the page's DIAGNOSTICS section."""
    lines = page.split("\n")
    try:
        start = lines.index(".SH DIAGNOSTICS")
    except ValueError:
        raise GroffError("no DIAGNOSTICS section")
    entries = []
    entry = None
    intro = ""
    in_intro = True
    nofill = False
    indented = 0  # within .RS and .RE, a paragraph is the entry's own
    i = start + 1
    while i < len(lines) and not lines[i].startswith(".SH "):
        line = lines[i]
        i += 1
        if line.startswith('.\\"'):
            continue
        if line in (".TP", ".TQ"):
            if i >= len(lines):
                raise GroffError(line + " at the end of the page")
            if line == ".TP" or entry is None:
                entry = Entry(intro)
                entries.append(entry)
            entry.tags.append(pattern(line_runs(lines[i])))
            i += 1
            in_intro = False
        elif line == ".RS":
            indented += 1
        elif line == ".RE":
            indented -= 1
        elif line in (".PP", ".LP", ".P") and indented > 0:
            continue
        elif line in (".PP", ".LP", ".P"):
            entry = None
            intro = ""
            in_intro = True
        elif line == ".nf":
            nofill = True
        elif line == ".fi":
            nofill = False
        elif line.startswith(".") and not (in_intro and line[1:].split(" ")[0] in FONT_MACROS):
            continue
        elif nofill and entry is not None:
            entry.nofill.append("".join(text for _, text in line_runs(line)))
        elif in_intro:
            intro += "".join(text for _, text in line_runs(line)) + " "
    return entries


def table():
    """Every text of the programs' tables: (program, number, where, text)."""
    binary = os.environ.get("TARV_PRINT_TEXTS")
    if not binary:
        raise RuntimeError("TARV_PRINT_TEXTS names no tarv-print-texts")
    out = subprocess.run([binary], check=True, capture_output=True).stdout.decode("utf-8")
    texts = []
    for line in out.split("\n"):
        if not line:
            continue
        program, number, where, text = line.split("\t")
        text = re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "\\": "\\"}[m.group(1)], text)
        texts.append((program, int(number), where, text))
    return texts


def problems(page, texts, program):
    """What the page's DIAGNOSTICS section lacks, and what it holds that the
    program's table does not: one line each."""
    entries = diagnostics(page)
    found = {}
    said = []
    for entry in entries:
        for tag in entry.tags:
            if tag in found:
                said.append("listed twice: " + shown(tag))
            found[tag] = entry
    wanted = set()
    entry_of = {}
    for prog, number, where, text in texts:
        if prog != program:
            continue
        lines = text.strip("\n").split("\n")
        tag = format_pattern(lines[0])
        wanted.add(tag)
        entry = found.get(tag)
        if entry is None:
            said.append("missing: " + lines[0])
            continue
        rest = [format_pattern(l) for l in lines[1:] if l != ""]
        body = [pattern([(False, l)]) for l in entry.nofill if l != ""]
        if rest != body:
            said.append("not as printed after its first line: " + lines[0])
        # The console text and its log twin are one entry.
        if number in entry_of and entry_of[number] is not entry:
            said.append("not beside its twin: " + lines[0])
        entry_of[number] = entry
        intro = entry.intro
        if where == "out" and "standard output" not in intro:
            said.append("not under standard output: " + lines[0])
        if where == "err" and ("standard error" not in intro or "tarv-outbound:" not in intro):
            said.append("not under standard error after the program's name: " + lines[0])
        if where == "err-alone" and (
            "standard error" not in intro or "tarv-outbound:" in intro
        ):
            said.append("not under standard error as it stands: " + lines[0])
    for tag in found:
        if tag not in wanted:
            said.append("no such text: " + shown(tag))
    # A console text and its twin may be one text.
    return list(dict.fromkeys(said))


PAGES = [("tarv.1", "tarv"), ("tarv-outbound.8", "tarv-outbound")]


class Diagnostics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = table()

    def test_every_text_is_in_its_page_and_nothing_else(self):
        for page, program in PAGES:
            with self.subTest(page=page):
                self.assertTrue(any(t[0] == program for t in self.texts))
                text = (DOC / page).read_text(encoding="utf-8")
                self.assertEqual([], problems(text, self.texts, program))

    def test_a_missing_text_and_a_stale_one_are_found(self):
        for page, program in PAGES:
            text = (DOC / page).read_text(encoding="utf-8")
            start = text.index(".SH DIAGNOSTICS\n")
            first = text.index("\n.TP\n", start)
            # The first entry's first tag, dropped: its texts go missing.
            tag_end = text.index("\n", first + 5)
            dropped = text[:first] + "\n.TP\n.B Tag of no text" + text[tag_end:]
            said = problems(dropped, self.texts, program)
            with self.subTest(page=page, what="missing"):
                self.assertTrue(any(s.startswith("missing: ") for s in said), said)
                self.assertIn("no such text: Tag of no text", said)
            stale = text[:first] + "\n.TP\n.BI \"Stale text: \" path\nGone.\n" + text[first:]
            with self.subTest(page=page, what="stale"):
                self.assertEqual(
                    sorted(problems(text, self.texts, program) + ["no such text: Stale text: <...>"]),
                    sorted(problems(stale, self.texts, program)),
                )

    def test_a_tag_is_read_as_the_program_prints_it(self):
        cases = [
            (".BI \"Couldn\\(aqt open input file: \" path \" ... Aborting\"",
             "Couldn't open input file: %s ... Aborting"),
            (".IB \"config\" \":\" \"line\" \": not understood: \" \"text\"",
             "%s:%s: not understood: %s"),
            ("\\fIlist\\fP: cannot be read (owner \\fIuser\\fR)", "%s: cannot be read (owner %s)"),
            (".B \"Usage:\\tTarv \\-f<floname>\"", "Usage:\tTarv -f<floname>"),
            (".I list", "%s"),
            (".BR \"Files processed: \" \\fIcount\\fP", "Files processed: %ld"),
            (".B 100% \\e\\-", "100%% \\-"),
        ]
        for line, printed in cases:
            with self.subTest(line=line):
                self.assertEqual(format_pattern(printed), pattern(line_runs(line)))
        # A placeholder stands for a filled-in part, never for literal text.
        self.assertNotEqual(format_pattern("cannot enter %s"),
                            pattern(line_runs(".B \"cannot enter dir\"")))
        with self.assertRaises(GroffError):
            line_runs(".B \\*(Tx")


if __name__ == "__main__":
    unittest.main()
