#!/usr/bin/env python3
"""Generates, from the member table of the four vehicle services, what must
agree on every member: the C++ records with their member readers, the
simulated vehicle's encoder (Python) and a tshark UAT profile that decodes the
notifications.

usage: generate_vehicle_records.py <member_table.json> <out dir>
    <out dir>/drn/services/<service>/<service>_types.h
    <out dir>/vehicle_encoder.py
    <out dir>/tshark_profile/{SOMEIP_service_identifiers, ...}
Files are rewritten only when their text changes, so a rebuild stays quiet.
"""

import json
import os
import sys

CPP_TYPES = {
    "bool": "bool",
    "u8": "std::uint8_t",
    "u16": "std::uint16_t",
    "u32": "std::uint32_t",
    "u64": "std::uint64_t",
    "f32": "float",
    "f64": "double",
}
WIDTHS = {"bool": 1, "u8": 1, "u16": 2, "u32": 4, "enum": 4, "u64": 8, "f32": 4, "f64": 8}
READERS = {"bool": "ReadBool", "u8": "ReadUint8", "u16": "ReadUint16", "u32": "ReadUint32", "enum": "ReadUint32",
           "u64": "ReadUint64", "f32": "ReadFloat", "f64": "ReadDouble"}


def upper_first(name):
    return name[0].upper() + name[1:]


def enum_name(service, field, member):
    return "DT_%s_%s_%s" % (service["service"], field["field"], member)


def member_type(service, field, member):
    data_id, name, kind = member
    if kind == "enum":
        return enum_name(service, field, name)
    return CPP_TYPES[kind]


def read_command_line(usage):
    """The member table and the output folder the command line names; exits
    with `usage` on any other call."""
    if len(sys.argv) != 3:
        sys.exit(usage)
    with open(sys.argv[1]) as source:
        return json.load(source), sys.argv[2]


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path) as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as out:
        out.write(text)


def cpp_header(service):
    ns = service["namespace"]
    lines = [
        "// Generated from member_table.json by generate_vehicle_records.py; do not edit.",
        "// Records of the %s service: every member optional, copied with its presence." % service["service"],
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        '#include "ara/core/optional.h"',
        '#include "drn/services/record_members.h"',
        '#include "someip_posix_common/someip/serialization/deserializer.h"',
        "",
        "namespace drn {",
        "namespace services {",
        "namespace %s {" % ns,
        "",
        "constexpr std::uint16_t kServiceId = %s;" % service["service_id"],
        "constexpr std::uint8_t kMajorVersion = %d;" % service["major_version"],
        "",
    ]
    for field in service["fields"]:
        for member in field["members"]:
            if member[2] == "enum":
                lines.append("using %s = std::uint32_t;" % enum_name(service, field, member[1]))
    lines.append("")
    for k, field in enumerate(service["fields"], start=1):
        record = "DT_%s_struct" % field["field"]
        lines.append("// Field %s: getter 0x%04X, event 0x%04X." % (field["field"], 0x4000 + 0x10 * k, 0xC000 + 0x10 * k))
        lines.append("struct %s {" % record)
        for member in field["members"]:
            lines.append("  ara::core::Optional<%s> %s;  // data id %d" % (member_type(service, field, member), member[1], member[0]))
        lines.append("")
        lines.append("  friend bool operator==(const %s& a, const %s& b) {" % (record, record))
        lines.append("    return " + " &&\n           ".join("a.%s == b.%s" % (m[1], m[1]) for m in field["members"]) + ";")
        lines.append("  }")
        lines.append("  friend bool operator!=(const %s& a, const %s& b) { return !(a == b); }" % (record, record))
        lines.append("};")
        lines.append("")
        lines.append("// Reads the member with `data_id` from `reader`: exactly its width, when")
        lines.append("// `length` (the item's value length) holds it.")
        lines.append("inline ::drn::services::MemberRead ReadMember(%s& record, std::uint16_t data_id, std::uint32_t length," % record)
        lines.append("                                              someip_posix_common::someip::serialization::Reader& reader) {")
        lines.append("  switch (data_id) {")
        for data_id, name, kind in field["members"]:
            lines.append("    case %d: return ::drn::services::ReadMemberValue(record.%s, %d, length, reader, &someip_posix_common::someip::serialization::Reader::%s);"
                         % (data_id, name, WIDTHS[kind], READERS[kind]))
        lines.append("    default: return ::drn::services::MemberRead::kUnknown;")
        lines.append("  }")
        lines.append("}")
        lines.append("")
        lines.append("// Calls visit(name, member) for every member, in data-id order.")
        lines.append("template <typename Visit>")
        lines.append("void ForEachMember(const %s& record, Visit&& visit) {" % record)
        for member in field["members"]:
            lines.append('  visit("%s", record.%s);' % (member[1], member[1]))
        lines.append("}")
        lines.append("")
        lines.append('inline const char* RecordName(const %s*) { return "%s"; }' % (record, record))
        lines.append("")
    lines += ["}  // namespace %s" % ns, "}  // namespace services", "}  // namespace drn", ""]
    return "\n".join(lines)


def python_encoder(table):
    services = {}
    for service in table["services"]:
        fields = {}
        for k, field in enumerate(service["fields"], start=1):
            fields[field["field"]] = {"event_id": 0xC000 + 0x10 * k, "method_id": 0x4000 + 0x10 * k,
                                      "members": [(m[0], m[1], m[2]) for m in field["members"]]}
        services[service["namespace"]] = {"service_id": int(service["service_id"], 16),
                                          "major_version": service["major_version"], "fields": fields}
    return '''# Generated from member_table.json by generate_vehicle_records.py; do not edit.
"""The simulated vehicle's encoder: records (dicts of member name to value)
into the TLV payload of a field's notification or getter answer."""

import struct

SERVICES = %s

_FORMATS = {"bool": (0, "B"), "u8": (0, "B"), "u16": (1, ">H"), "u32": (2, ">I"), "enum": (2, ">I"),
            "u64": (3, ">Q"), "f32": (2, ">f"), "f64": (3, ">d")}


def encode_member(data_id, kind, value):
    wire_type, fmt = _FORMATS[kind]
    if kind == "bool":
        value = 1 if value else 0
    return struct.pack(">H", (wire_type << 12) | data_id) + struct.pack(fmt, value)


def encode_record(service, field, record):
    """One element: 32-bit length, then the present members in table order.
    Unknown member names raise KeyError."""
    members = {name: (data_id, kind) for data_id, name, kind in SERVICES[service]["fields"][field]["members"]}
    for name in record:
        if name not in members:
            raise KeyError("%%s.%%s has no member %%s" %% (service, field, name))
    body = b"".join(encode_member(members[name][0], members[name][1], record[name])
                    for _, name, _ in SERVICES[service]["fields"][field]["members"] if name in record)
    return struct.pack(">I", len(body)) + body


def encode_field(service, field, records):
    """out_val: 32-bit length of the elements, then the elements."""
    body = b"".join(encode_record(service, field, record) for record in records)
    return struct.pack(">I", len(body)) + body
''' % json.dumps(services, indent=1)


def uat_profile(table):
    """tshark SOME/IP UAT files: service, method/event and eventgroup names,
    and out_val of every notification and getter answer as an array of the
    record, a TLV struct whose items are keyed by their data id."""
    def row(*values):
        return ",".join('"%s"' % v for v in values)

    base_ids = {"bool": 1, "u8": 1, "u16": 2, "u32": 3, "enum": 3, "u64": 4, "f32": 5, "f64": 6}
    base_types = [row("0x%08x" % i, name, name, "TRUE", bits, bits)
                  for i, name, bits in [(1, "uint8", 8), (2, "uint16", 16), (3, "uint32", 32), (4, "uint64", 64),
                                        (5, "float32", 32), (6, "float64", 64)]]
    services, methods, eventgroups, params, structs, arrays = [], [], [], [], [], []
    next_id = 1
    for service in table["services"]:
        sid = "0x%04x" % int(service["service_id"], 16)
        services.append(row(sid, service["service"]))
        for k, field in enumerate(service["fields"], start=1):
            event = "0x%04x" % (0xC000 + 0x10 * k)
            method = "0x%04x" % (0x4000 + 0x10 * k)
            methods.append(row(sid, event, field["field"]))
            methods.append(row(sid, method, field["field"] + "Get"))
            eventgroups.append(row(sid, event, field["field"]))
            array_id, struct_id = next_id, next_id + 1
            next_id += 2
            # array: id, name, data type 4 (struct), element, dimensions, filter,
            # dimension, lower and upper limit, 32-bit length field, padding
            arrays.append(row("0x%08x" % array_id, "out_val", 4, "0x%08x" % struct_id, 1,
                                    "%s.%s.out_val" % (service["namespace"], field["field"]), 0, 0, 65535, 32, 0))
            # parameter list: service, method/event, version, message type, not
            # TLV, one parameter at position 0, data type 3 (array)
            for message_id, message_type in ((event, "0x02"), (method, "0x80")):
                params.append(row(sid, message_id, service["major_version"], message_type, "FALSE", 1, 0, "out_val", 3,
                                  "0x%08x" % array_id, "%s.%s" % (service["namespace"], field["field"])))
            # struct: id, name, 32-bit length field, no padding, TLV, items; each
            # item at its data id (positions run up to the largest) as a base type
            items = max(m[0] for m in field["members"]) + 1
            for data_id, name, kind in field["members"]:
                structs.append(row("0x%08x" % struct_id, "DT_%s_struct" % field["field"], 32, 0, "TRUE",
                                   items, data_id, name, 1, "0x%08x" % base_ids[kind],
                                   "%s.%s.%s" % (service["namespace"], field["field"], name)))
    header = "# Generated from member_table.json by generate_vehicle_records.py; do not edit.\n"
    return {
        "SOMEIP_service_identifiers": header + "\n".join(services) + "\n",
        "SOMEIP_method_event_identifiers": header + "\n".join(methods) + "\n",
        "SOMEIP_eventgroup_identifiers": header + "\n".join(eventgroups) + "\n",
        "SOMEIP_parameter_list": header + "\n".join(params) + "\n",
        "SOMEIP_parameter_structs": header + "\n".join(structs) + "\n",
        "SOMEIP_parameter_arrays": header + "\n".join(arrays) + "\n",
        "SOMEIP_parameter_base_types": header + "\n".join(base_types) + "\n",
    }


def main():
    table, out = read_command_line(__doc__)
    for service in table["services"]:
        ns = service["namespace"]
        write_if_changed(os.path.join(out, "drn", "services", ns, ns + "_types.h"), cpp_header(service))
    write_if_changed(os.path.join(out, "vehicle_encoder.py"), python_encoder(table))
    for name, text in uat_profile(table).items():
        write_if_changed(os.path.join(out, "tshark_profile", name), text)


if __name__ == "__main__":
    main()
