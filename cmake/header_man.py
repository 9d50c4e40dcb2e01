#!/usr/bin/env python3
"""Section-3 manual pages from a C header's own comments.

  header_man.py HEADER OUTDIR VERSION

Writes OUTDIR/NAME.3.gz for every exported function (TQ_EXPORT) and for the
header itself (its first comment), and OUTDIR/pages.txt naming them. A function's page: NAME from the first
sentence of the comment above it, SYNOPSIS with the prototype, DESCRIPTION
from that comment (and the comments of the records and macros it takes),
RETURN VALUE from the comment's first sentence that says what it returns to
the end of that paragraph, SEE ALSO the other pages.

The comments are read as they are written: a paragraph is a run of lines, a
blank comment line ends it; "1. " and "- " start list items, whose further
lines are indented; "TAG   text" deeper than the paragraph is a tagged
item (a return code and what it means); other deeper lines are kept as
they are; in the first comment a short unindented line with indented lines
after it is a heading.
"""
import gzip
import os
import re
import sys
import time

RETURN_RE = re.compile(r"^Returns\b|\breturns? -?\d")


def roff_text(s):
    """Escapes running text: backslashes, a leading control character, minus signs."""
    s = s.replace("\\", "\\e")
    # A hyphen before a digit or standing alone is a minus sign; in words it stays one.
    s = re.sub(r"(?<![A-Za-z0-9])-(?=[0-9.\s]|$)", r"\\-", s)
    s = re.sub(r"(?<=[\s(\[])-(?=-?[A-Za-z])", r"\\-", s)
    if s.startswith((".", "'")):
        s = "\\&" + s
    return s


def roff_code(s):
    s = s.replace("\\", "\\e").replace("-", "\\-")
    if s.startswith((".", "'")):
        s = "\\&" + s
    return s


def sentences(text):
    """Splits at '. ' (or '; ', ': ') before a capital, keeping the punctuation."""
    return re.split(r"(?<=\.)\s+(?=[A-Z(])", text)


# ---- the header --------------------------------------------------------------

def comment_lines(raw):
    """The lines of a /* ... */ comment without the delimiters and the ' * ' margin."""
    body = raw[2:-2]
    lines = body.split("\n")
    out = []
    for i, line in enumerate(lines):
        if i == 0:
            line = line.lstrip()
        else:
            m = re.match(r"^\s*\* ?(.*)$", line)
            line = m.group(1) if m else line.strip()
        out.append(line.rstrip())
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return out


class Item:
    """A documented declaration: a function, a record or a group of macros."""

    def __init__(self, kind, names, code, comment):
        self.kind = kind        # function, record, macro, other
        self.names = names      # names it declares
        self.code = code        # the declaration without comments
        self.comment = comment  # comment lines above it ([] if none)
        self.members = []       # (name, comment) of a record's members or of macros
        self.adjacent_end = -1  # macros: where the last line ends (the next joins the group)


def parse_header(text):
    top = None
    items = []
    pending = []  # the comment right above the next declaration
    pos = 0
    n = len(text)
    while pos < n:
        if text.startswith("/*", pos):
            end = text.index("*/", pos) + 2
            lines = comment_lines(text[pos:end])
            if top is None:
                top = lines
            else:
                pending = lines
            pos = end
            continue
        if text[pos] in " \t":
            pos += 1
            continue
        if text[pos] == "\n":
            # A blank line parts a comment from what follows.
            if text.startswith("\n", pos + 1):
                pending = []
            pos += 1
            continue
        m = re.match(r'extern\s+"C"\s*\{', text[pos:pos + 40])
        if m:
            pos += m.end()
            continue
        if text[pos] == "}":
            # The end of extern "C" (a record's braces end within its declaration).
            pos += 1
            continue
        if text[pos] == "#":
            end = text.find("\n", pos)
            end = n if end < 0 else end
            line = text[pos:end]
            m = re.match(r"#\s*define\s+(\w+)(.*)$", line)
            if m and not m.group(1).endswith("_H"):
                name = m.group(1)
                value, _, mc = m.group(2).partition("/*")
                member_comment = mc.rsplit("*/", 1)[0].strip() if mc else ""
                last = items[-1] if items else None
                code = "#define %s %s" % (name, value.strip())
                if last and last.kind == "macro" and not pending and last.adjacent_end == pos - 1:
                    last.names.append(name)
                    last.code += "\n" + code
                    last.members.append((name, member_comment))
                    last.adjacent_end = end
                else:
                    it = Item("macro", [name], code, pending)
                    it.members.append((name, member_comment))
                    it.adjacent_end = end
                    items.append(it)
            pending = []
            pos = end
            continue
        # A declaration: up to the ';' that ends it at brace depth 0.
        depth = 0
        i = pos
        while i < n:
            if text.startswith("/*", i):
                i = text.index("*/", i) + 2
                continue
            c = text[i]
            if c in "{(":
                depth += 1
            elif c in "})":
                depth -= 1
            elif c == ";" and depth == 0:
                break
            i += 1
        decl = text[pos:i + 1]
        pos = i + 1
        item = declaration(decl, pending)
        if item:
            items.append(item)
        pending = []
    return top or [], items


def strip_comments(s):
    return re.sub(r"/\*.*?\*/", "", s, flags=re.S)


def declaration(decl, comment):
    d = decl.strip()
    if not d or d == ";":
        return None
    flat = " ".join(strip_comments(d).split())
    if "TQ_EXPORT" in flat or re.match(r"^[\w\s\*]+\w+\s*\([^;]*\)\s*;$", flat):
        flat = flat.replace("TQ_EXPORT ", "")
        m = re.match(r"^(.*?)(\w+)\s*\((.*)\)\s*;$", flat)
        if not m:
            return None
        item = Item("function", [m.group(2)], flat, comment)
        item.ret = m.group(1).strip()
        item.params = split_params(m.group(3))
        return item
    m = re.match(r"^typedef\s+(struct|union|enum)\s*(\w*)\s*\{(.*)\}\s*(\w+)\s*;$", d, re.S)
    if m:
        item = Item("record", [m.group(4)], "", comment)
        code = ["typedef %s %s {" % (m.group(1), m.group(2) or m.group(4))]
        for line in m.group(3).split("\n"):
            text, _, mc = line.partition("/*")
            text = text.strip()
            if text:
                code.append("    " + " ".join(text.split()))
                name = re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*[;,=]?\s*$", text.rstrip(";,"))
                if name and mc:
                    item.members.append((name[0], mc.rsplit("*/", 1)[0].strip()))
            elif mc and item.members:
                # A member's comment that goes on over the next line.
                n, c = item.members[-1]
                item.members[-1] = (n, c + " " + mc.rsplit("*/", 1)[0].strip())
        code.append("} %s;" % m.group(4))
        item.code = "\n".join(code)
        return item
    names = re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*;$", flat)
    item = Item("other", names[:1] or ["?"], flat, comment)
    return item if comment else None


def split_params(s):
    parts, depth, cur = [], 0, ""
    for c in s:
        if c == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        depth += c in "(["
        depth -= c in ")]"
        cur += c
    if cur.strip():
        parts.append(cur.strip())
    out = []
    for p in parts:
        m = re.search(r"\(\s*\*\s*(\w+)\s*\)", p)
        if m:
            out.append((p[:m.start(1)], m.group(1), p[m.end(1):]))
            continue
        m = re.match(r"^(.*?[\s\*])(\w+)(\s*(?:\[[^\]]*\])*)$", p)
        if m and p != "void" and m.group(1).strip():
            out.append((m.group(1), m.group(2), m.group(3)))
        else:
            out.append((p, "", ""))
    return out


# ---- comment text to roff ------------------------------------------------------

LIST_RE = re.compile(r"^(\s*)(\d+\.|-)\s+(\S.*)$")
TAG_RE = re.compile(r"^(\s*)(\S{1,6})(\s{2,})(\S.*)$")


def indent(line):
    return len(line) - len(line.lstrip())


def blocks_of(lines):
    """Elements (kind, data, block number): ('p', text), ('li', (mark, text)),
    ('tag', (tag, text)), ('pre', [lines]); a blank line starts a new block."""
    elems = []
    nonblank = [indent(l) for l in lines if l.strip()]
    base = min(nonblank) if nonblank else 0
    block = 0
    i = 0
    cur = None  # the element the next line may continue

    def add(kind, data):
        elems.append([kind, data, block])
        return elems[-1]

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            block += 1
            cur = None
            i += 1
            continue
        ind = indent(line)
        m = LIST_RE.match(line)
        t = TAG_RE.match(line)
        if m and ind <= base + 2:
            cur = add("li", [m.group(2), m.group(3), len(m.group(1)) + len(m.group(2)) + 1])
        elif cur is not None and cur[0] in ("li", "tag") and ind > cur[1][2]:
            # Deeper than the item's text: code within the item.
            cur = add("pre", [line[base:]])
        elif cur is not None and cur[0] in ("li", "tag") and ind == cur[1][2]:
            cur[1][1] += " " + line.strip()
        elif cur is not None and cur[0] == "tag" and ind == cur[1][3] and re.match(r"^\s*\S{1,6}\s+\S", line):
            # The next item of a tagged list, whatever the room after its tag.
            t = re.match(r"^(\s*)(\S+)(\s+)(\S.*)$", line)
            cur = add("tag", [t.group(2), t.group(4), cur[1][2], ind])
        elif t and ind > base and (i + 1 >= len(lines) or not lines[i + 1].strip()
                                   or indent(lines[i + 1]) in (ind, len(t.group(1)) + len(t.group(2)) + len(t.group(3)))
                                   or TAG_RE.match(lines[i + 1])):
            cur = add("tag", [t.group(2), t.group(4), len(t.group(1)) + len(t.group(2)) + len(t.group(3)), ind])
        elif ind > base:
            if cur is not None and cur[0] == "pre":
                cur[1].append(line[base:])
            else:
                cur = add("pre", [line[base:]])
        elif cur is not None and cur[0] == "p":
            cur[1] += " " + line.strip()
        else:
            cur = add("p", line.strip())
        i += 1
    return elems


def roff_elems(elems):
    out = []
    prev = None
    for kind, data, _ in elems:
        if kind == "p":
            out += [".PP", roff_text(data)]
        elif kind == "li":
            mark = "\\(bu" if data[0] == "-" else data[0]
            out += [".IP %s %d" % (mark, 3 if data[0] == "-" else len(data[0]) + 2), roff_text(data[1])]
        elif kind == "tag":
            out += [".TP", ".B " + roff_code(data[0]), roff_text(data[1])]
        elif kind == "pre":
            if prev in ("li", "tag"):
                out.append(".RS")
            out += [".PP", ".EX"] + [roff_code(l) for l in data] + [".EE"]
            if prev in ("li", "tag"):
                out.append(".RE")
                kind = prev
        prev = kind
    return out


def split_sections(lines):
    """The first comment's headings: [(title or None, lines)]."""
    sections = [(None, [])]
    for i, line in enumerate(lines):
        nxt = lines[i + 1] if i + 1 < len(lines) else ""
        if (line.strip() and indent(line) == 0 and nxt.strip() and indent(nxt) > 0 and len(line) < 40
                and not line.rstrip().endswith((".", ",", ";", ":"))):
            sections.append((line.strip(), []))
        else:
            sections[-1][1].append(line)
    return [(t, l) for t, l in sections if t or any(x.strip() for x in l)]


def summary(lines):
    """The NAME line's description: the first sentence, up to a colon or semicolon."""
    text = " ".join(l.strip() for l in lines).strip()
    if not text:
        return ""
    first = sentences(text)[0]
    first = re.split(r"[:;]\s", first)[0].rstrip(". ")
    if len(first) > 1 and first[1].islower():
        first = first[0].lower() + first[1:]
    return first


def split_return(elems):
    """DESCRIPTION and RETURN VALUE: from the first sentence saying what is
    returned to the end of its block."""
    for k, (kind, data, block) in enumerate(elems):
        if kind != "p":
            continue
        parts = sentences(data)
        for j, s in enumerate(parts):
            if RETURN_RE.search(s):
                before = " ".join(parts[:j])
                after = " ".join(parts[j:])
                desc = elems[:k] + ([["p", before, block]] if before else [])
                ret = [["p", after, block]]
                rest = elems[k + 1:]
                while rest and rest[0][2] == block:
                    ret.append(rest.pop(0))
                return desc + rest, ret
    return elems, []


# ---- pages ---------------------------------------------------------------------

def synopsis_lines(fn):
    """The prototype as .BI lines, wrapped after a comma beyond 70 columns."""
    # "const char *f(" rather than "const char * f(".
    head = "%s%s%s(" % (fn.ret, "" if fn.ret.endswith("*") else " ", fn.names[0])
    pieces = []
    for k, (typ, name, suffix) in enumerate(fn.params):
        last = k == len(fn.params) - 1
        pieces.append((typ, name, suffix + (");" if last else ",")))
    if not pieces:
        pieces = [("void", "", ");")]
    lines, cur, width = [], [head], len(head)
    for typ, name, tail in pieces:
        piece_len = len(typ) + len(name) + len(tail) + 1
        if width + piece_len > 70 and len(cur) > 1:
            lines.append(cur)
            pad = " " * len(head)
            cur, width = [pad], len(pad)
        elif len(cur) > 1:
            cur.append(" ")
            width += 1
        cur.append((typ, name, tail))
        width += piece_len
    lines.append(cur)
    out = []
    for parts in lines:
        args = []
        roman = ""
        for p in parts:
            if isinstance(p, str):
                roman += p
                continue
            typ, name, tail = p
            roman += typ
            if name:
                args += ['"%s"' % roff_code(roman), roff_code(name)]
                roman = tail
            else:
                roman += tail
        if roman:
            args.append('"%s"' % roff_code(roman))
        out.append(".BI " + " ".join(args) if len(args) > 1 else ".B " + args[0])
    return out


def words(text):
    return set(re.findall(r"\w+", text))


def taken(root, items):
    """The records and macros a function or record takes: named in its code,
    or as PREFIX_* in its members' comments; records first, then macros."""
    seen, order, todo = set(), [], [root]
    while todo:
        it = todo.pop(0)
        text = it.code + " " + " ".join(c for _, c in it.members)
        stars = re.findall(r"\b(\w+_)\*", text)
        for other in items:
            if other is root or id(other) in seen or other.kind == "function":
                continue
            if words(it.code) & set(other.names) or any(n.startswith(s) for s in stars for n in other.names):
                seen.add(id(other))
                order.append(other)
                todo.append(other)
    return sorted(order, key=lambda x: x.kind != "record")


def record_section(it):
    title = it.names[0] if len(it.names) == 1 else common_prefix(it.names) + "*"
    out = [".SS " + roff_text(title)]
    out += roff_elems(blocks_of(it.comment)) if it.comment else []
    out += [".PP", ".in +4n", ".EX"] + [roff_code(l) for l in it.code.split("\n")] + [".EE", ".in"]
    for name, c in it.members:
        if c:
            out += [".TP", ".I " + roff_code(name), roff_text(c)]
    return out


def common_prefix(names):
    p = os.path.commonprefix(names)
    return p if p else names[0]


def page(name, version, date, description, sections):
    # No hyphenation: the text is full of identifiers.
    out = ['.TH %s 3 %s "tq_det_motor %s" "Library Functions Manual"' % (name.upper(), date, version), ".nh",
           ".SH NAME", "%s \\- %s" % (roff_code(name), roff_text(description))]
    for title, body in sections:
        if body:
            out += [".SH " + title] + body
    return "\n".join(out) + "\n"


def see_also(names):
    return [".BR %s (%s)%s" % (roff_code(n), s, "," if k < len(names) - 1 else "")
            for k, (n, s) in enumerate(names)]


INCLUDE = [".nf", ".B #include <tq_det_motor.h>", ".fi"]
LINK = [".PP", "Compile and link with", ".IR \"pkg\\-config \\-\\-cflags \\-\\-libs tq_det_motor\" ,",
        "or in CMake with", ".B find_package(tq_det_motor)", "and the target", ".BR tq_det_motor::tq_det_motor ."]


def main():
    header, outdir, version = sys.argv[1:4]
    with open(header, encoding="utf-8") as f:
        text = f.read()
    top, items = parse_header(text)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    stamp = int(epoch) if epoch else int(os.stat(header).st_mtime)
    date = time.strftime("%Y-%m-%d", time.gmtime(stamp))
    functions = [it for it in items if it.kind == "function"]
    if not functions:
        sys.exit("header_man.py: no exported function in %s" % header)
    base = os.path.splitext(os.path.basename(header))[0]
    os.makedirs(outdir, exist_ok=True)
    written = []

    for fn in functions:
        name = fn.names[0]
        elems = blocks_of(fn.comment)
        desc, ret = split_return(elems)
        body = roff_elems(desc)
        for it in taken(fn, items):
            body += record_section(it)
        others = [(f.names[0], 3) for f in functions if f is not fn]
        synopsis = INCLUDE + [".PP", ".nf"] + synopsis_lines(fn) + [".fi"] + LINK
        written.append((name, page(name, version, date, summary(fn.comment), [
            ("SYNOPSIS", synopsis), ("DESCRIPTION", body), ("RETURN VALUE", roff_elems(ret)),
            ("SEE ALSO", see_also([(base, 3)] + others))])))

    # The header's page: its first comment, every prototype and every record
    # (the comment speaks of the records "below").
    secs = split_sections(top)
    body = []
    for title, lines in secs:
        if title:
            body.append(".SS " + roff_text(title))
        body += roff_elems(blocks_of(lines))
    types = []
    for it in items:
        if it.kind != "function":
            types += record_section(it)
    synopsis = INCLUDE + [".PP", ".nf"]
    for fn in functions:
        synopsis += synopsis_lines(fn)
    synopsis += [".fi"] + LINK
    written.append((base, page(base, version, date, summary(secs[0][1] if secs and not secs[0][0] else top), [
        ("SYNOPSIS", synopsis), ("DESCRIPTION", body), ("TYPES", types),
        ("SEE ALSO", see_also([(f.names[0], 3) for f in functions] + [("tq_motor_detect", 1)]))])))

    # Compressed as Debian keeps manual pages (gzip -9n: no name, no time);
    # pages of functions that are gone go too.
    for old in os.listdir(outdir):
        if old.endswith(".3.gz"):
            os.remove(os.path.join(outdir, old))
    for name, content in written:
        with open(os.path.join(outdir, name + ".3.gz"), "wb") as f:
            f.write(gzip.compress(content.encode("utf-8"), compresslevel=9, mtime=0))
    with open(os.path.join(outdir, "pages.txt"), "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n, _ in written))


if __name__ == "__main__":
    main()
