#!/usr/bin/env python3
"""Checks the built velko.dll as the host sees it before running any of its code:
an x86-64 DLL that exports exactly EffectMainExtra, imports only system DLLs and
carries the property resource (type name ZOKL, id 16000, language neutral) with
exactly the bytes that the native property tool writes.

usage: check_dll.py VELKO_DLL PROPERTY_RESOURCE_BYTES
"""
import struct
import sys

import pefile

EXPECTED_EXPORTS = [b"EffectMainExtra"]
RESOURCE_TYPE = "ZOKL"
RESOURCE_ID = 16000
RESOURCE_SIZE = 358
# DLLs present on every Windows x86-64 installation. Anything else (the mingw
# runtimes libstdc++-6, libgcc_s_seh-1, libwinpthread-1) would have to ship
# beside the module, so it must be linked in statically.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll"}
SYSTEM_DLL_PREFIXES = ("api-ms-win-crt-", "api-ms-win-core-")


def is_system_dll(name):
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith(SYSTEM_DLL_PREFIXES)


def entry_point_named_by(properties):
    """The text of the "8664" property, walking the list as the host does."""
    (count,) = struct.unpack_from("<I", properties, 6)
    offset = 10
    for _ in range(count):
        if offset + 16 > len(properties):
            return None
        key = properties[offset + 4 : offset + 8][::-1]
        (length,) = struct.unpack_from("<I", properties, offset + 12)
        data = properties[offset + 16 : offset + 16 + length]
        if key == b"8664":
            return data.split(b"\0", 1)[0]
        offset += 16 + (length + 3) // 4 * 4
    return None


def resource_entries(pe):
    """(type, id, language, sublanguage, bytes) for every resource leaf."""
    found = []
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for type_entry in directory.entries if directory else []:
        type_key = str(type_entry.name) if type_entry.name is not None else type_entry.id
        for id_entry in type_entry.directory.entries:
            id_key = str(id_entry.name) if id_entry.name is not None else id_entry.id
            for language_entry in id_entry.directory.entries:
                data = language_entry.data
                blob = pe.get_data(data.struct.OffsetToData, data.struct.Size)
                found.append((type_key, id_key, data.lang, data.sublang, blob))
    return found


def main(dll_path, properties_path):
    failures = []
    pe = pefile.PE(dll_path)
    with open(properties_path, "rb") as file:
        expected_properties = file.read()

    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        failures.append(f"machine is {pe.FILE_HEADER.Machine:#x}, not x86-64")
    if not pe.is_dll():
        failures.append("not a DLL")

    export_directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    exports = [symbol.name for symbol in export_directory.symbols] if export_directory else []
    if exports != EXPECTED_EXPORTS:
        failures.append(f"exports are {exports}, expected exactly {EXPECTED_EXPORTS}")

    imports = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    foreign = [name for name in imports if not is_system_dll(name)]
    if foreign:
        failures.append(f"imports DLLs that are not part of Windows: {foreign}")

    properties = [entry for entry in resource_entries(pe) if entry[0] == RESOURCE_TYPE]
    if len(properties) != 1:
        failures.append(f"{len(properties)} resources of type {RESOURCE_TYPE}, expected 1")
    else:
        _, resource_id, language, sublanguage, blob = properties[0]
        if resource_id != RESOURCE_ID:
            failures.append(f"property resource id {resource_id}, expected {RESOURCE_ID}")
        if (language, sublanguage) != (0, 0):
            failures.append(f"property resource language {language}/{sublanguage}, expected neutral 0/0")
        if len(blob) != RESOURCE_SIZE:
            failures.append(f"property resource holds {len(blob)} bytes, expected {RESOURCE_SIZE}")
        if blob != expected_properties:
            failures.append("property resource differs from the native property tool's bytes")
        entry_point = entry_point_named_by(blob)
        if entry_point not in exports:
            failures.append(f"property resource names entry point {entry_point}, which is not exported")

    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"ok: {dll_path}: exports {exports}, imports {imports}, {RESOURCE_TYPE}/{RESOURCE_ID} {RESOURCE_SIZE} bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
