"""Reads class entries from the host's file registry (the hive files the C++ side writes)."""

import os


def _directory():
    d = os.environ.get("ZPR_REGISTRY_DIR")
    if d:
        return d
    r = os.environ.get("ZPR_RUNTIME_DIR")
    if r:
        return os.path.join(r, "registry")
    return "/tmp/zpr-registry-%d" % os.getuid()


def _unescape(s):
    if s == "%":
        return ""
    out, i = bytearray(), 0
    raw = s.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"%" and i + 2 < len(raw):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def _read(hive):
    keys, current = {}, None
    try:
        with open(os.path.join(_directory(), hive + ".reg"), encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] == "K":
                    current = keys.setdefault(_unescape(parts[1]).lower(), {})
                elif parts and parts[0] == "V" and current is not None and len(parts) == 4:
                    data = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
                    current[_unescape(parts[1]).lower()] = (int(parts[2]), data)
    except FileNotFoundError:
        pass
    return keys


def read_string(path, name=""):
    """A REG_SZ value under HKEY_CLASSES_ROOT-style lookup: the user's classes first."""
    for hive in ("HKCU", "HKLM"):
        key = _read(hive).get(("software\\classes\\" + path).lower())
        if key and name.lower() in key:
            vtype, data = key[name.lower()]
            if vtype in (1, 2):
                return data.decode("utf-8", "replace")
    return None


def clsid_of_progid(progid):
    """The class id registered for the ProgID, or None."""
    return read_string(progid + "\\CLSID")
