#!/usr/bin/env python3
"""Generates the calibration area's C++ sources from calram.tbl.

Usage: gen_calram.py <table> <output folder>

Writes, into <output folder>/modules/meas/:
  seram_pages.h      page structures with static_asserts on every fixed address,
                     references to the pages and the few global aliases
  seram_pages.cpp    the area itself with its built-in values
  meascalinfo_gen.cpp  the generated label rows, their names and pre-allocated entries
Files are rewritten only when their text changes, so an unchanged table rebuilds nothing.
"""
import os
import re
import sys

TYPES = {  # name: (C type, size, label dType)
    "char": ("char", 1, 0),
    "u8": ("uint8_t", 1, 0),
    "s8": ("int8_t", 1, 1),
    "u16": ("uint16_t", 2, 2),
    "s16": ("int16_t", 2, 3),
    "u32": ("uint32_t", 4, 4),
    "s32": ("int32_t", 4, 5),
    "f32": ("float", 4, 6),
}

PAGES = {  # name: (struct, reference name, virtual start, size)
    "ref": ("seram_dataPage_t", "seramDataPage", 0x00000, 0x20000),
    # the signal page's size follows its rows (at least the first layout's 0x1964 bytes)
    "sig": ("seram_signalPage_t", "seramSignalPage", 0x40000, None),
    "adapt": ("seram_adaptVolatilePage_t", "seramAdaptVolatilePage", 0x50000, 0x1C00),
}
AREA_END = 0x60000
SIG_MIN_SIZE = 0x1964
SIG_MAX_END = 0x50000  # the signal page may grow up to the volatile adapt page
PAYLOAD_END = 0x1E310


class Error(Exception):
    pass


def parse_number(text):
    text = text.strip()
    if re.fullmatch(r"[-+]?0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    if re.fullmatch(r"[-+]?\d+", text):
        return int(text)
    return float(text)


def tokenize(line):
    # words, with "quoted texts" kept whole (also after '=')
    return re.findall(r'(?:[^\s"]*"[^"]*")|\S+', line)


class Field:
    def __init__(self, page, name, typ, count, addr, init, opts, lineno):
        self.page, self.name, self.typ, self.count = page, name, typ, count
        self.fixed, self.init, self.opts, self.lineno = addr, init, opts, lineno
        self.offset = None

    @property
    def size(self):
        return TYPES[self.typ][1] * self.count


def label_opts(words, lineno):
    opts = {"mask": 0, "sens": 1.0, "off": 0.0}
    flags = set()
    for w in words:
        if "=" in w:
            k, v = w.split("=", 1)
            if k in ("mask", "sens", "off"):
                opts[k] = parse_number(v)
            elif k == "len":
                opts["len"] = v if v == "epk" else int(parse_number(v))
            else:
                raise Error(f"line {lineno}: unknown option {w}")
        elif w in ("nolabel", "alias"):
            flags.add(w)
        else:
            raise Error(f"line {lineno}: unknown word {w}")
    return opts, flags


def parse(path):
    epk, nodeid, page = None, None, None
    fields, labels = [], []  # labels: (name, field, opts)
    byname = {}
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
            if not line:
                continue
            w = tokenize(line)
            if w[0] == "epk":
                epk = w[1].strip('"')
                continue
            if w[0] == "nodeid":
                nodeid = parse_number(w[1])
                continue
            if w[0] == "page":
                if w[1] not in PAGES:
                    raise Error(f"line {lineno}: unknown page {w[1]}")
                page = w[1]
                continue
            if page is None:
                raise Error(f"line {lineno}: field before any page")
            if w[0] == "label":
                name, fname = w[1], w[2]
                if fname not in byname:
                    raise Error(f"line {lineno}: label on unknown field {fname}")
                opts, flags = label_opts(w[3:], lineno)
                labels.append((name, byname[fname], opts))
                continue
            name = w[0]
            m = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", w[1])
            if not m or m.group(1) not in TYPES:
                raise Error(f"line {lineno}: bad type {w[1]}")
            typ, count = m.group(1), int(m.group(2) or 1)
            addr, init, rest = None, None, []
            for word in w[2:]:
                if word.startswith("@"):
                    addr = parse_number(word[1:])
                elif word.startswith("="):
                    init = word[1:]
                else:
                    rest.append(word)
            opts, flags = label_opts(rest, lineno)
            if name in byname:
                raise Error(f"line {lineno}: field {name} defined twice")
            fld = Field(page, name, typ, count, addr, init, flags, lineno)
            fields.append(fld)
            byname[name] = fld
            if "nolabel" not in flags:
                labels.append((name, fld, opts))
    if epk is None or len(epk) > 32:
        raise Error("the table needs an epk text of at most 32 characters")
    if nodeid is None:
        raise Error("the table needs a nodeid")
    return epk, nodeid, fields, labels


def layout(fields):
    sig = [f for f in fields if f.page == "sig"]
    for pname, (_, _, base, size) in PAGES.items():
        if size is None:
            size = SIG_MAX_END - base
        cursor = 0
        for fld in (f for f in fields if f.page == pname):
            align = TYPES[fld.typ][1]
            cursor = (cursor + align - 1) // align * align
            if fld.fixed is not None:
                want = fld.fixed - base
                if want < cursor:
                    raise Error(f"line {fld.lineno}: {fld.name} cannot start at 0x{fld.fixed:05X}: "
                                f"the fields before it end at 0x{base + cursor:05X}")
                if want % align:
                    raise Error(f"line {fld.lineno}: {fld.name} misaligned")
                cursor = want
            fld.offset = cursor
            cursor += fld.size
            if cursor > size:
                raise Error(f"line {fld.lineno}: {fld.name} runs past its page")
            if pname == "ref" and fld.name not in ("SERAM_CRC", "SERAM_CRC_RESERVED") and cursor > PAYLOAD_END:
                raise Error(f"line {fld.lineno}: {fld.name} runs into the CRC field")
    end = max([f.offset + f.size for f in sig] + [SIG_MIN_SIZE])
    sname, rname, base, _ = PAGES["sig"]
    PAGES["sig"] = (sname, rname, base, (end + 3) // 4 * 4)


def c_float(v):
    r = repr(float(v))
    if "e" not in r and "." not in r:
        r += ".0"
    return r + "f"


def c_value(fld, text, epk):
    ctype = TYPES[fld.typ][0]
    if fld.typ == "f32":
        return c_float(parse_number(text))
    v = parse_number(text)
    if isinstance(v, float):
        raise Error(f"line {fld.lineno}: {fld.name} needs an integer value")
    bits = TYPES[fld.typ][1] * 8
    signed = fld.typ.startswith("s")
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not lo <= v <= hi:
        raise Error(f"line {fld.lineno}: value {text} does not fit {ctype}")
    return f"{v}u" if not signed else f"{v}"


def c_init(fld, epk):
    text = fld.init
    if text == "epk":
        text = '"' + epk + '"'
    if text.startswith('"'):
        s = text.strip('"')
        if fld.typ != "char" or len(s) >= fld.count:
            raise Error(f"line {fld.lineno}: text too long for {fld.name}")
        return '"' + s.replace("\\", "\\\\") + '"'
    parts = []
    for p in text.split(","):
        m = re.fullmatch(r"(.+)\*(\d+)", p.strip())
        parts.extend([m.group(1)] * int(m.group(2)) if m else [p])
    if len(parts) > fld.count:
        raise Error(f"line {fld.lineno}: too many values for {fld.name}")
    vals = [c_value(fld, p, epk) for p in parts]
    if fld.count == 1:
        return vals[0]
    return "{" + ", ".join(vals) + "}"


def struct_text(pname, fields):
    sname, _, base, size = PAGES[pname]
    out = [f"struct {sname} {{"]
    cursor, pad = 0, 0
    asserts = []
    for fld in (f for f in fields if f.page == pname):
        if fld.offset > cursor:
            out.append(f"  uint8_t reserved_{pad}[0x{fld.offset - cursor:X}];")
            pad += 1
        ctype = TYPES[fld.typ][0]
        arr = f"[{fld.count}]" if fld.count > 1 or fld.typ == "char" else ""
        out.append(f"  {ctype} {fld.name}{arr};")
        cursor = fld.offset + fld.size
        if fld.fixed is not None:
            asserts.append(f"static_assert(offsetof({sname}, {fld.name}) == 0x{fld.fixed - base:05X}, "
                           f"\"{fld.name} moved\");")
    if size > cursor:
        out.append(f"  uint8_t reserved_{pad}[0x{size - cursor:X}];")
    out.append("};")
    out.append(f"static_assert(sizeof({sname}) == 0x{size:X}, \"{sname} size\");")
    out.extend(asserts)
    return "\n".join(out)


def alias_declarator(fld):
    """The C++ declarator of a field's global alias: a reference to the field (to its
    array for arrays and texts)."""
    ctype = TYPES[fld.typ][0]
    if fld.count > 1 or fld.typ == "char":
        return f"{ctype} (&{fld.name})[{fld.count}]"
    return f"{ctype}& {fld.name}"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


HEAD = "// Generated by modules/meas/gen/gen_calram.py from modules/meas/gen/calram.tbl: do not edit.\n"


def generate(table, outdir):
    epk, nodeid, fields, labels = parse(table)
    layout(fields)
    os.makedirs(os.path.join(outdir, "modules", "meas"), exist_ok=True)

    h = [HEAD, "// The calibration area: reference page, working page, signal page, volatile adapt page.",
         "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
         f"#define SERAM_BUILTIN_EPK \"{epk}\"", f"#define SERAM_NODE_ID 0x{nodeid:02X}u",
         f"#define SERAM_PAYLOAD_SIZE 0x{PAYLOAD_END:05X}u", ""]
    for p in PAGES:
        h.append(struct_text(p, fields))
        h.append("")
    h.append("""// The whole area, 393,216 bytes, in the layout of the virtual addresses.
struct seram_area_t {
  seram_dataPage_t ref;                     // 0x00000
  seram_dataPage_t work;                    // 0x20000
  seram_signalPage_t sig;                   // 0x40000
  uint8_t gap_sig[0x50000 - 0x40000 - sizeof(seram_signalPage_t)];
  seram_adaptVolatilePage_t adaptVolatile;  // 0x50000 (the adapt page before it is empty)
  uint8_t gap_adapt[0x60000 - 0x51C00];
};
static_assert(offsetof(seram_area_t, work) == 0x20000, "working page moved");
static_assert(offsetof(seram_area_t, sig) == 0x40000, "signal page moved");
static_assert(sizeof(seram_signalPage_t) <= 0x10000, "the signal page runs into the adapt page");
static_assert(offsetof(seram_area_t, adaptVolatile) == 0x50000, "adapt page moved");
static_assert(sizeof(seram_area_t) == 0x60000, "area size");

extern seram_area_t seramArea;
extern seram_dataPage_t& seramDataPage;      // reference page
extern seram_dataPage_t& seramWorkPage;      // working page
extern seram_signalPage_t& seramSignalPage;  // signals
extern seram_adaptVolatilePage_t& seramAdaptVolatilePage;
""")
    for fld in fields:
        if "alias" in fld.opts:
            h.append(f"extern {alias_declarator(fld)};  // {PAGES[fld.page][1]}.{fld.name}")
    h.append("""
// Every field of the reference page by name (host tools address parameters by name):
// offset in the page, element type ("u8", "f32", ... "char") and element count.
struct seram_field_desc_t {
  const char* name;
  uint32_t offset;
  const char* type;
  uint32_t count;
};
extern const seram_field_desc_t seramRefFields[];
extern const uint32_t seramRefFieldCount;""")
    write_if_changed(os.path.join(outdir, "modules", "meas", "seram_pages.h"), "\n".join(h) + "\n")

    c = [HEAD, '#include "modules/meas/seram_pages.h"', "",
         "// Only the fields with a built-in value are named; every other byte starts as 0.",
         '#pragma GCC diagnostic ignored "-Wmissing-field-initializers"',
         "alignas(64) seram_area_t seramArea = {"]
    member = {"ref": "ref", "sig": "sig", "adapt": "adaptVolatile"}
    for p in PAGES:
        inits = [f for f in fields if f.page == p and f.init is not None]
        if not inits:
            continue
        c.append(f"    .{member[p]} = {{")
        for fld in inits:
            c.append(f"        .{fld.name} = {c_init(fld, epk)},")
        c.append("    },")
    c.append("};")
    c.append("seram_dataPage_t& seramDataPage = seramArea.ref;")
    c.append("seram_dataPage_t& seramWorkPage = seramArea.work;")
    c.append("seram_signalPage_t& seramSignalPage = seramArea.sig;")
    c.append("seram_adaptVolatilePage_t& seramAdaptVolatilePage = seramArea.adaptVolatile;")
    for fld in fields:
        if "alias" in fld.opts:
            c.append(f"{alias_declarator(fld)} = seramArea.{member[fld.page]}.{fld.name};")
    ref = [f for f in fields if f.page == "ref"]
    c.append("const seram_field_desc_t seramRefFields[] = {")
    c.extend(f'    {{"{f.name}", 0x{f.offset:05X}u, "{f.typ}", {f.count}u}},' for f in ref)
    c.append("};")
    c.append(f"const uint32_t seramRefFieldCount = {len(ref)}u;")
    write_if_changed(os.path.join(outdir, "modules", "meas", "seram_pages.cpp"), "\n".join(c) + "\n")

    names = set()
    rows, nm, asserts = [], [], []
    for name, fld, opts in labels:
        names.add(name)
        base = PAGES[fld.page][2]
        addr = base + fld.offset
        length = opts.get("len", fld.count)
        if length == "epk":
            length = len(epk)
        dtype = TYPES[fld.typ][2]
        rows.append(f"    {{0x{(nodeid << 24) | addr:08X}u, {dtype}, {length}, {int(opts['mask'])}, "
                    f"{c_float(opts['sens'])}, {c_float(opts['off'])}}},  // {name}")
        nm.append(f'    "{name}",')
        asserts.append(f"static_assert(offsetof(seram_area_t, {member[fld.page]}) + "
                       f"offsetof({PAGES[fld.page][0]}, {fld.name}) == 0x{addr:05X});")
    n = len(rows)
    m = [HEAD, "// The generated label rows: entries, names and pre-allocated hash entries, in one order.",
         '#include "modules/meas/meascalinfo.h"', '#include "modules/meas/seram_pages.h"', "",
         f"const uint32_t meascalinfo_genRowCount = {n};", f"meascalinfo_t allmeascalinfo[{n}] = {{"]
    m.extend(rows)
    m.append("};")
    m.append(f"const char* const labelNames[{n}] = {{")
    m.extend(nm)
    m.append("};")
    m.append(f"rynhash_entry_t preAllocHashTabEntries[{n}];")
    m.append("")
    m.extend(asserts)
    write_if_changed(os.path.join(outdir, "modules", "meas", "meascalinfo_gen.cpp"), "\n".join(m) + "\n")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        generate(sys.argv[1], sys.argv[2])
    except Error as e:
        print(f"{sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
