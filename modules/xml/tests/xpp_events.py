#!/usr/bin/env python3
"""Reference event stream of an XML file, from Python's expat module.

Prints one line per event, in the form the pull-parser test prints its own events:
  S d=<depth> e=<empty> <name> [<attr>=<value>]...   start tag
  E d=<depth> <name>                                  end tag
  T <text>                                            text (adjacent runs merged)
  D                                                   end of document
  X <code> <line> <column>                            error
Names are expat's, with namespace processing and ':' as separator. Bytes outside
'!'..'~' and the characters '\\' and '=' are written as \\xHH of their UTF-8 form.

An empty-element tag is recognised independently of the parser under test: expat
calls the end handler right after the start handler, with the event position moved
to just behind the tag, so the bytes before it are "/>" (an ordinary end tag is
reported at its "</", an element expanded from an internal entity at the '&' of the
reference).
"""
import sys
import xml.parsers.expat as expat


def esc(s):
    out = []
    for b in s.encode("utf-8"):
        if 0x21 <= b <= 0x7E and b not in (0x5C, 0x3D):
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def main(path):
    data = open(path, "rb").read()
    p = expat.ParserCreate(namespace_separator=":")
    p.ordered_attributes = True
    events = []  # [kind, name, attrs, index] or ["T", text]

    def after_empty_tag(idx):
        return (data[max(idx - 2, 0):idx] == b"/>" or data[max(idx - 4, 0):idx] in (b"/\x00>\x00", b"\x00/\x00>"))

    def start(name, attrs):
        events.append(["S", name, attrs, p.CurrentByteIndex, False])

    def end(name):
        idx = p.CurrentByteIndex
        last = events[-1] if events else None
        if (last and last[0] == "S" and not last[4] and idx > last[3]
                and after_empty_tag(idx)):
            last[4] = True  # empty-element tag: one start event, no end
            return
        events.append(["E", name])

    def text(s):
        if events and events[-1][0] == "T":
            events[-1][1] += s
        else:
            events.append(["T", s])

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text
    error = None
    try:
        p.Parse(data, True)
    except expat.ExpatError as e:
        error = e

    depth = 0
    lines = []
    for ev in events:
        if ev[0] == "S":
            attrs = ev[2]
            parts = ["S d=%d e=%d %s" % (depth, 1 if ev[4] else 0, esc(ev[1]))]
            for i in range(0, len(attrs), 2):
                parts.append("%s=%s" % (esc(attrs[i]), esc(attrs[i + 1])))
            lines.append(" ".join(parts))
            if not ev[4]:
                depth += 1
        elif ev[0] == "E":
            depth -= 1
            lines.append("E d=%d %s" % (depth, esc(ev[1])))
        else:
            lines.append("T %s" % esc(ev[1]))
    if error is not None:
        lines.append("X %d %d %d" % (error.code, error.lineno, error.offset))
    else:
        lines.append("D")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
