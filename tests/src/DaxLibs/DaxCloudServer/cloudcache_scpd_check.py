#!/usr/bin/python3
"""Checks the cache service's description (SCPD) against the table of its
actions: every action with its in and out arguments, in order, nothing
more; the evented variables UpdateID (ui4) and UpdateData (string); and
xmllint reads the file as well-formed.

    cloudcache_scpd_check.py <SCPD file>
"""

import subprocess
import sys
import xml.etree.ElementTree as ET

NS = "{urn:schemas-upnp-org:service-1-0}"

# action: (in arguments, out arguments)
EXPECTED_ACTIONS = {
    "GetTrack": (["AdapterID", "CacheOnly", "CacheUID"],
                 ["RemoteUrl", "PlayerParams", "CacheInfo", "CacheUrl", "Options"]),
    "UpsertTrack": (["AdapterID", "CacheOnly", "CacheUID", "RemoteURL", "CacheInfo", "ServiceID", "UserID",
                     "PlayerParams", "Options"], ["CacheUrl"]),
    "DirectStreamingUrls": (["AdapterID", "CacheUID", "Request"], ["Response"]),
    "UpsertResources": (["AdapterID", "CacheUID", "CacheOnly", "Request"], ["Response"]),
    "RequestData": (["AdapterID", "CacheUID", "Request"], []),
    "CancelRequests": (["AdapterID", "CacheUID", "ResourceID", "Tag"], []),
    "RemoveResources": (["CacheUID", "Request"], []),
    "GetResourceData": (["CacheUID", "ResourceID", "MaxSize"], ["ResourceData"]),
    "UpdateResourceData": (["CacheUID", "ResourceID", "ResourceData"], []),
    "GetResourceTransferState": (["Request"], ["Response"]),
    "Reset": (["ServiceID", "UserID", "Mode"], []),
    "PausePrefetching": (["Pause"], []),
    "RegisterTrackProvider": (["CallbackURL", "ProviderID"], []),
    "UnRegisterTrackProvider": (["ProviderID"], []),
    "UpdateTrackProvider": (["ProviderID", "TrackID", "CacheUID", "CacheInfo"], []),
    "GetFunction": (["CacheUID", "FunctionID", "Input"], []),
    "UpsertFunction": (["CacheUID", "FunctionID", "Input", "Output"], []),
    "LoadTrackMetadata": (["CacheUID"], ["Data"]),
    "StoreTrackMetadata": (["CacheUID", "Data", "Hash"], []),
    "LoadResourceMetadata": (["CacheUID", "ResourceID"], ["Data"]),
    "StoreResourceMetadata": (["CacheUID", "ResourceID", "Data", "Hash"], []),
}


def main():
    path = sys.argv[1]
    subprocess.run(["xmllint", "--noout", path], check=True)
    root = ET.parse(path).getroot()
    failures = []
    variables = {v.findtext(NS + "name"): v for v in root.iter(NS + "stateVariable")}
    found = {}
    for action in root.iter(NS + "action"):
        name = action.findtext(NS + "name")
        ins, outs = [], []
        for argument in action.iter(NS + "argument"):
            (ins if argument.findtext(NS + "direction") == "in" else outs).append(argument.findtext(NS + "name"))
            related = argument.findtext(NS + "relatedStateVariable")
            if related not in variables:
                failures.append("%s: %s names no state variable" % (name, related))
        if name in found:
            failures.append("%s declared twice" % name)
        found[name] = (ins, outs)
    for name, expected in EXPECTED_ACTIONS.items():
        if found.get(name) != expected:
            failures.append("%s: %s, expected %s" % (name, found.get(name), expected))
    for name in set(found) - set(EXPECTED_ACTIONS):
        failures.append("%s is not a cache action" % name)
    for name, data_type in (("UpdateID", "ui4"), ("UpdateData", "string")):
        variable = variables.get(name)
        if variable is None or variable.get("sendEvents") != "yes" or variable.findtext(NS + "dataType") != data_type:
            failures.append("%s is not an evented %s" % (name, data_type))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
