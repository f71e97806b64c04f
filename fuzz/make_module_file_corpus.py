#!/usr/bin/env python3
"""Writes the seed inputs of the module-file fuzzer into fuzz/corpus/module-file/.

usage: fuzz/make_module_file_corpus.py PROPERTY_RESOURCE_FILE
(the 358 bytes the build writes, e.g. objcopy -O binary --only-section=.ZOKL
build/velko.so resource.bin)

The seeds are the smallest files that carry the resource as a module does: an
ELF64 shared object with a loadable segment, a dynamic segment and a ".ZOKL"
section, and a PE32+ DLL with one ".rsrc" section holding resource "ZOKL" 16000,
language neutral; the raw property list; and each file damaged the way the
loader was found to trust: a resource that claims more bytes than the file
holds or lies at an address no section has, a dynamic segment past the end of
the file, a section far larger than a property resource, an entry point name
of length 0.
"""
import os
import struct
import sys

ELF_HEADER = 64
PROGRAM_HEADER = 56
SECTION_HEADER = 64


def align(value, to):
    return (value + to - 1) // to * to


def elf(resource, dynamic_offset=None, zokl_size=None):
    dynamic_at = ELF_HEADER + 2 * PROGRAM_HEADER
    dynamic = bytes(16)  # DT_NULL
    zokl_at = dynamic_at + len(dynamic)
    names = b"\0.dynamic\0.ZOKL\0.shstrtab\0"
    names_at = zokl_at + len(resource)
    sections_at = align(names_at + len(names), 8)
    end = sections_at + 4 * SECTION_HEADER
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, ELF_HEADER, sections_at, 0, ELF_HEADER,
                          PROGRAM_HEADER, 2, SECTION_HEADER, 4, 3)
    load = struct.pack("<IIQQQQQQ", 1, 4, 0, 0, 0, end, end, 0x1000)
    dyn = struct.pack("<IIQQQQQQ", 2, 6, dynamic_at if dynamic_offset is None else dynamic_offset,
                      dynamic_at, dynamic_at, len(dynamic), len(dynamic), 8)
    body = header + load + dyn + dynamic + resource + names
    body += bytes(sections_at - len(body))

    def section(name, kind, offset, size):
        return struct.pack("<IIQQQQIIQQ", name, kind, 2, offset, offset, size, 0, 0, 1, 0)

    body += bytes(SECTION_HEADER)
    body += section(names.index(b".dynamic"), 6, dynamic_at, len(dynamic))
    body += section(names.index(b".ZOKL"), 1, zokl_at, len(resource) if zokl_size is None else zokl_size)
    body += section(names.index(b".shstrtab"), 3, names_at, len(names))
    return body


def pe(resource, data_size=None, data_rva=None, language=0, type_name="ZOKL"):
    file_alignment, section_alignment, rsrc_rva, rsrc_at = 0x200, 0x1000, 0x1000, 0x200
    root, types, ids, entry, name = 0, 24, 48, 72, 88
    data = align(name + 2 + 2 * len(type_name), 8)
    tree = bytearray(data + len(resource))
    struct.pack_into("<IIHHHH", tree, root, 0, 0, 0, 0, 1, 0)
    struct.pack_into("<II", tree, root + 16, 0x80000000 | name, 0x80000000 | types)
    struct.pack_into("<IIHHHH", tree, types, 0, 0, 0, 0, 0, 1)
    struct.pack_into("<II", tree, types + 16, 16000, 0x80000000 | ids)
    struct.pack_into("<IIHHHH", tree, ids, 0, 0, 0, 0, 0, 1)
    struct.pack_into("<II", tree, ids + 16, language, entry)
    struct.pack_into("<IIII", tree, entry, rsrc_rva + data if data_rva is None else data_rva,
                     len(resource) if data_size is None else data_size, 0, 0)
    struct.pack_into("<H", tree, name, len(type_name))
    tree[name + 2:name + 2 + 2 * len(type_name)] = type_name.encode("utf-16-le")
    tree[data:] = resource
    raw_size = align(len(tree), file_alignment)

    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3c, 64)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x2022)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20b)
    struct.pack_into("<QII", optional, 24, 0x180000000, section_alignment, file_alignment)
    struct.pack_into("<II", optional, 56, rsrc_rva + align(len(tree), section_alignment), rsrc_at)
    struct.pack_into("<I", optional, 108, 16)
    struct.pack_into("<II", optional, 128, rsrc_rva, len(tree))
    section = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", len(tree), rsrc_rva, raw_size, rsrc_at, 0, 0, 0, 0,
                                           0x40000040)
    headers = bytes(dos) + coff + bytes(optional) + section
    return headers + bytes(rsrc_at - len(headers)) + bytes(tree) + bytes(raw_size - len(tree))


def without_entry_point_name(resource):
    """The list with its "8664" property's data cut to length 0."""
    count = struct.unpack_from("<I", resource, 6)[0]
    out, at = bytearray(resource[:10]), 10
    for _ in range(count):
        vendor, key, ident, length = struct.unpack_from("<4s4sII", resource, at)
        data = resource[at + 16:at + 16 + length]
        if key == b"4668":
            data = b""
        out += struct.pack("<4s4sII", vendor, key, ident, len(data)) + data + bytes(align(len(data), 4) - len(data))
        at += 16 + align(length, 4)
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as source:
        resource = source.read()
    seeds = {
        "elf-module": elf(resource),
        "elf-dynamic-segment-past-the-end": elf(resource, dynamic_offset=0x7ffffff0),
        "elf-resource-section-of-3-gib": elf(resource, zokl_size=3 << 30),
        "elf-entry-point-name-of-length-0": elf(without_entry_point_name(resource)),
        "pe-module": pe(resource),
        "pe-resource-claims-1-mib": pe(resource, data_size=0x100000),
        "pe-resource-claims-4-gib": pe(resource, data_size=0xfffffff0),
        "pe-resource-at-an-address-no-section-has": pe(resource, data_rva=0x7ffffff0),
        "pe-resource-not-language-neutral": pe(resource, language=9),
        "property-list": resource,
        "property-list-entry-point-name-of-length-0": without_entry_point_name(resource),
    }
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "module-file")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    print(f"wrote {len(seeds)} seeds into {folder}")


if __name__ == "__main__":
    main()
