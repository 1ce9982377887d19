#!/usr/bin/env python3
"""Doxygen input filter for the public headers.

The headers carry their contracts in plain // comments, written for people who
read the header. This filter hands them to Doxygen as documentation without
changing a header: a comment block right before a declaration becomes a ///
block, a comment after code on the same line a ///< comment, the block at the
top of a file the file's description. Characters Doxygen would take for
commands or markup in running text are escaped; lines indented deeper inside a
comment (examples, small tables) become code blocks. Every line stays on its
line, so Doxygen's warnings point at the header's own lines.
"""

import re
import sys

COMMENT = re.compile(r"^(\s*)//(?!/)(.*)$")
TRAILING = re.compile(r"^(\s*\S.*?\S)(\s+)//(?!/) ?(.*)$")
DIRECTIVE = re.compile(r"^\s*#")


def escape(text):
    """Running text: backslashes, @, and angle brackets are meant literally.
    Backtick spans and quoted texts are left alone: Doxygen shows both as they
    are."""
    parts = re.split(r"(`[^`]*`|\"[^\"]*\")", text)
    out = []
    for i, part in enumerate(parts):
        if i % 2 == 1:
            out.append(part)
            continue
        part = part.replace("\\", "\\\\").replace("@", "\\@")
        part = part.replace("<", "\\<").replace(">", "\\>")
        part = re.sub(r"(?<![\w\\])#(?=\w)", r"\\#", part)
        part = part.replace("%", "\\%")
        part = part.replace(">::", ">\\::")
        if i == 0:
            # A line that starts with a number and a dot would be a list item.
            part = re.sub(r"^(\d+)\.", r"\1\\.", part)
        out.append(part)
    return "".join(out)


def convert_block(lines, first_in_file):
    """A run of // lines (with their indentation) ending right before a
    declaration. Returns the same number of lines."""
    out = []
    in_code = False
    for indent, body in lines:
        text = body[1:] if body.startswith(" ") else body
        deep = text.startswith("  ") and text.strip() != ""
        if deep:
            # Markdown code block: four spaces past the comment's margin, after
            # an empty comment line (the headers always leave one).
            out.append("%s///     %s" % (indent, text.rstrip()))
            in_code = True
            continue
        if in_code and text.strip() == "":
            out.append("%s///" % indent)
            in_code = False
            continue
        in_code = False
        out.append("%s/// %s" % (indent, escape(text.rstrip())) if text.strip()
                   else "%s///" % indent)
    if first_in_file:
        # The file's description; @file ends its line, so no line is added.
        out[-1] += " @file"
    return out


def next_code_line(lines, start):
    for line in lines[start:]:
        if line.strip() == "":
            return None  # a blank line ends the block: not attached to anything
        if not COMMENT.match(line):
            return line
    return None


def filter_header(source):
    lines = source.split("\n")
    out = []
    i = 0
    seen_code = False
    while i < len(lines):
        line = lines[i]
        match = COMMENT.match(line)
        if match:
            start = i
            block = []
            while i < len(lines) and COMMENT.match(lines[i]):
                m = COMMENT.match(lines[i])
                block.append((m.group(1), m.group(2)))
                i += 1
            follower = lines[i] if i < len(lines) else ""
            top_of_file = not seen_code and start == 0 and follower.strip() == "#pragma once"
            attached = (follower.strip() != "" and not DIRECTIVE.match(follower)
                        and not follower.strip().startswith("}"))
            if top_of_file:
                out.extend(convert_block(block, True))
            elif attached:
                out.extend(convert_block(block, False))
            else:
                out.extend(lines[start:i])
            continue
        if line.strip():
            seen_code = True
        trailing = TRAILING.match(line)
        if trailing and not DIRECTIVE.match(line) and '"' not in trailing.group(1):
            out.append("%s%s///< %s" % (trailing.group(1), trailing.group(2),
                                        escape(trailing.group(3))))
        else:
            out.append(line)
        i += 1
    return "\n".join(out)


def main():
    with open(sys.argv[1], encoding="utf-8") as header:
        sys.stdout.write(filter_header(header.read()))


if __name__ == "__main__":
    main()
