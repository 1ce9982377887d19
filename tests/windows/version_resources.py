"""Reads the version resource of every DLL and program the Windows build
installs, from the files' own bytes (the PE headers, the resource tree, the
VS_VERSIONINFO block), and checks it: the project's version as numbers and as
texts, the file type (a DLL or a program), the file's own name, a description.

    version_resources.py VERSION CMAKE BUILD_DIR

installs BUILD_DIR into a temporary prefix with CMAKE and checks every .dll
and .exe there."""

import glob
import os
import struct
import subprocess
import sys
import tempfile

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD
FILE_TYPES = {".dll": 2, ".exe": 1}  # VFT_DLL, VFT_APP


class Unreadable(Exception):
    pass


def sections(data):
    """(the resource directory's RVA, [(virtual address, size, file offset)])."""
    if data[:2] != b"MZ":
        raise Unreadable("no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise Unreadable("no PE signature")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise Unreadable("optional header of magic %#x" % magic)
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if not resource_size:
        raise Unreadable("no resources at all")
    table = optional + optional_size
    found = []
    for i in range(count):
        size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        found.append((address, max(size, raw_size), raw_offset))
    return resource_rva, found


def file_offset(rva, found):
    for address, size, raw_offset in found:
        if address <= rva < address + size:
            return raw_offset + rva - address
    raise Unreadable("RVA %#x in no section" % rva)


def directory_entries(data, base, offset):
    named, numbered = struct.unpack_from("<HH", data, base + offset + 12)
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
        yield name, target


def version_blocks(data):
    """The raw VS_VERSIONINFO blocks of the file, one per name and language."""
    resource_rva, found = sections(data)
    base = file_offset(resource_rva, found)
    blocks = []
    for type_id, by_name in directory_entries(data, base, 0):
        if type_id != RT_VERSION or not by_name & 0x80000000:
            continue
        for _, by_language in directory_entries(data, base, by_name & 0x7FFFFFFF):
            for _, leaf in directory_entries(data, base, by_language & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                at = file_offset(rva, found)
                blocks.append(data[at : at + size])
    return blocks


def aligned(offset):
    return (offset + 3) & ~3


def parse_block(raw, offset=0):
    """(key, value bytes, is text, children) of one version block."""
    length, value_length, kind = struct.unpack_from("<HHH", raw, offset)
    end = offset + length
    key_end = offset + 6
    while raw[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = raw[offset + 6 : key_end].decode("utf-16-le")
    value_at = aligned(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = raw[value_at : value_at + value_size]
    children = []
    at = aligned(value_at + value_size)
    while at < end:
        child = parse_block(raw, at)
        children.append(child)
        at = aligned(at + struct.unpack_from("<H", raw, at)[0])
    return key, value, kind == 1, children


def text(value):
    return value.decode("utf-16-le").rstrip("\0")


def read_version(path):
    """What a file's version resource says: the fixed numbers and the texts."""
    with open(path, "rb") as file:
        blocks = version_blocks(file.read())
    if len(blocks) != 1:
        raise Unreadable("%d version resources" % len(blocks))
    key, fixed, _, children = parse_block(blocks[0])
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        raise Unreadable("the block is %r with %d bytes of fixed information" % (key, len(fixed)))
    words = struct.unpack("<13I", fixed)
    if words[0] != FIXED_SIGNATURE:
        raise Unreadable("fixed information signed %#x" % words[0])
    version = {"file": words[2:4], "product": words[4:6], "type": words[9], "strings": {}, "translations": []}
    for child_key, _, _, grandchildren in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, strings in grandchildren:
                for name, value, _, _ in strings:
                    version["strings"][name] = text(value)
                version["table"] = table_key.lower()
        elif child_key == "VarFileInfo":
            for _, value, _, _ in grandchildren:
                for i in range(0, len(value), 4):
                    version["translations"].append("%04x%04x" % struct.unpack_from("<HH", value, i))
    return version


def faults(path, expected_version):
    """What is wrong with one file's version resource, as texts."""
    try:
        version = read_version(path)
    except (Unreadable, struct.error, UnicodeDecodeError) as error:
        return ["unreadable version resource: %s" % error]
    major, minor, patch = (int(part) for part in expected_version.split("."))
    numbers = (major << 16 | minor, patch << 16)
    name = os.path.basename(path)
    stem, suffix = os.path.splitext(name)
    wrong = []
    for which in ("file", "product"):
        if tuple(version[which]) != numbers:
            wrong.append("%s version %s" % (which, version[which]))
    if version["type"] != FILE_TYPES[suffix.lower()]:
        wrong.append("file type %d for a %s" % (version["type"], suffix))
    strings = version["strings"]
    expected = {"FileVersion": expected_version, "ProductVersion": expected_version, "ProductName": "QorRpc",
                "OriginalFilename": name, "InternalName": stem}
    for key, value in expected.items():
        if strings.get(key) != value:
            wrong.append("%s is %r, not %r" % (key, strings.get(key), value))
    if not strings.get("FileDescription"):
        wrong.append("no FileDescription")
    if version.get("table") not in version["translations"]:
        wrong.append("string table %s not among the translations %s" % (version.get("table"), version["translations"]))
    return wrong


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    expected_version, cmake, build_dir = sys.argv[1:]
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        files = sorted(glob.glob(os.path.join(prefix, "**", "*.dll"), recursive=True)
                       + glob.glob(os.path.join(prefix, "**", "*.exe"), recursive=True))
        if not files:
            sys.exit("no .dll or .exe installed from %s" % build_dir)
        failed = 0
        for path in files:
            wrong = faults(path, expected_version)
            shown = os.path.relpath(path, prefix)
            if wrong:
                failed += 1
                print("%s: %s" % (shown, "; ".join(wrong)))
            else:
                print("%s: version %s" % (shown, expected_version))
    print("%d passed, %d failed" % (len(files) - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
