"""Round trip from the TRZ writer to the board's reader over random images: random trees
of hostile names ('/', brackets, commas, digits, blanks, UTF-8), types, arrays and
sampling periods go to the writer; whatever it accepts must be found by the reader
exactly as described: every element (and indexed cells of arrays), every group's listing
and the sampling table. What the writer refuses is left out.

  trz_roundtrip_fuzz.py CHECKER [--cases N] [--seed S] [--keep DIR]

CHECKER is the reader's half (engine_trz_roundtrip_check). The seed is printed; a failing
run is repeated with --seed and its images kept with --keep.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import trz_writer as tw  # noqa: E402

K = tw.load_constants()
UINT32 = 0xFFFFFFFF
INDEX_MODE_OFF = 2
SIZES = {4: 8, 5: 8, 12: 8, 13: 8, 20: 8, 21: 8, 8: 1, 9: 1, 14: 1, 15: 1, 10: 2, 11: 2, 16: 2, 17: 2}
PIECES = ["a", "b", "Z", "0", "1", "9", "/", "//", "[", "]", ",", " ", "-", "+", "_", "\t", "\xe9",
          "\u20ac", "x[1,1]", "[2,3]", "[0,0]", "[ 1 ,2]", "..", "\x01"]


def name(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 4)))


def cword(v):
    return "%#x" % v if v else "0"  # C's %#x writes 0 without the prefix


def info_text(code, address, offset, flags, bounds=None):
    s = "ok: type %u address %s offset %u flags %s" % (code, cword(address), offset, cword(flags))
    if bounds is not None:
        s += " bounds %u %u %u %u" % tuple(bounds)
    return s


def not_found(path, found):
    return ("error: No information for variable '%s' found.\nAlready found part of the name: '%s', "
            "not found: '%s'.\nPossible reasons:\nThere is a mistake in the variable name. \n"
            "The path name could be the name of a group and not of an element." % (path, path[:found], path[found:]))


class Model:
    """What was handed to the writer and accepted: groups by their name tuples."""

    def __init__(self):
        self.groups = {(): ({}, {})}  # parts -> (child group names, elements by name)

    def group(self, parts):
        for i in range(1, len(parts) + 1):
            if parts[:i] not in self.groups:
                self.groups[parts[:i]] = ({}, {})
                self.groups[parts[:i - 1]][0][parts[i - 1]] = True


def given(add, rng, parts):
    """Hands parts to the writer as a list of names or as a path text; the names meant are
    those of the list, or those the text reads as (a text never starts a name below the
    root with '/')."""
    if rng.random() < 0.5:
        add(list(parts))
        return parts
    text = "/".join(p.replace("/", "//") for p in parts)
    add(text)
    return tuple(tw.split_path(text))


def random_image(rng):
    old = rng.random() < 0.1
    img = tw.TrzImage(version="1.0.0.1" if old else None, root_name=name(rng))
    model = Model()
    sampling = []
    if not old:
        for _ in range(rng.choice([0, 1, 3])):
            s = (name(rng), rng.randint(-2**31, 2**31 - 1), rng.choice([0.001, 0.5, 1e-9, 3.0, -2.5]))
            img.add_sampling_period(*s)
            sampling.append(s)
    trunk = [()]
    for _ in range(rng.randint(1, 25)):
        parent = rng.choice(trunk)
        parts = parent + tuple(name(rng) for _ in range(rng.randint(0, 2)))
        if rng.random() < 0.15:
            try:
                parts = given(img.add_group, rng, parts)
            except tw.TrzError:
                continue
            model.group(parts)
            trunk.append(parts)
            continue
        leaf = name(rng)
        kind = rng.random()
        code, pointer = rng.choice(list(tw.DATA_TYPES)), rng.random() < 0.2
        if kind < 0.1:
            code, pointer = rng.randint(0, 40), False
        dims, column_major = None, False
        shape = rng.random()
        if shape < 0.15:
            dims = [1, rng.randint(1, 7)]
        elif shape < 0.25:
            dims = [rng.randint(1, 7), 1]
        elif shape < 0.45:
            dims, column_major = [rng.randint(1, 6), rng.randint(1, 6)], rng.random() < 0.8
        elif shape < 0.5:
            dims = [2, 3, rng.randint(1, 3)]
        flags = rng.choice([0, 0, 5, 0x400000, rng.randint(0, UINT32)])
        address, offset = rng.randint(0, UINT32), rng.choice([0, 8, rng.randint(0, 4096), UINT32 - 4])
        try:
            path = given(lambda p: img.add_variable(p, code, address, offset, flags, dims, column_major, pointer),
                         rng, parts + (leaf,))
        except tw.TrzError:
            continue
        parts, leaf = path[:-1], path[-1]
        model.group(parts)
        trunk.append(parts)
        code = tw.data_type_code(code, pointer)
        flags |= tw.COLUMN_MAJOR if column_major else 0
        model.groups[parts][1][leaf] = (code, address, offset, flags, dims)
    return img, model, sampling, old


def questions(rng, model, sampling, old):
    out = []
    for parts, (groups, elements) in model.groups.items():
        base = tw.path_text(parts)
        if parts:
            members = [(n.encode(), 0, n) for n in groups] + [(n.encode(), 1, n) for n in elements]
            members.sort(key=lambda m: (m[0], m[1]))
            for mode in (1, 2, 3):
                if mode & INDEX_MODE_OFF == 0 and tw.reads_as_index(parts[-1]):
                    continue  # the lookup would take the group's name for an index
                names = [n for _, kind, n in members if mode & (K["GROUPS"] if kind == 0 else K["ELEMENTS"])]
                out.append((str(mode), base, "ok:" + "".join(" %s;" % n for n in names)))
        for leaf, (code, address, offset, flags, dims) in elements.items():
            path = base + "/" + leaf.replace("/", "//") if parts else leaf.replace("/", "//")
            if dims is None:
                out.append(("0", path, info_text(code, address, offset, flags)))
                out.append(("0", path + "[1,1]", not_found(path + "[1,1]", len(path) - len(leaf.replace("/", "//")))))
                continue
            out.append(("0", path, info_text(code, address, offset, flags, [0, dims[0] - 1, 0, dims[1] - 1])))
            for _ in range(4):
                r, c = rng.randint(0, dims[0] + 1), rng.randint(0, dims[1] + 1)
                out.append(("0", "%s[%d,%d]" % (path, r, c), cell(path, code, address, offset, flags, dims, r, c)))
    if old:
        out.append(("S", "", "error: Error. The sampling period information is available from TRZ file version "
                             "1.1.0.2 (current version: 1.0.0.1)."))
    elif not sampling:
        out.append(("S", "", "error: Error. No sampling periods found."))
    else:
        out.append(("S", "", "ok: " + "".join("%s=%d,%.17g;" % s for s in sampling)))
    return out


def cell(path, code, address, offset, flags, dims, r, c):
    """The answer for cell (r, c) of an array element, counted from 1; (0, 0) is no index."""
    indexed = "%s[%d,%d]" % (path, r, c)
    if r == 0 and c == 0:
        return info_text(code, address, offset, flags)
    if code > 21:
        return "error: Error. The TRC element type '%d' is not supported." % code
    if len(dims) > 2:
        return "error: Only two dimensions supported. %s" % indexed
    wrong = "error: Error. The variable '%s' has wrong dimensions." % indexed
    if r < 1 or c < 1 or r > dims[0] or c > dims[1]:
        return wrong
    element = (c - 1) * dims[0] + (r - 1) if flags & tw.COLUMN_MAJOR else r + c - 2
    size = SIZES.get(code, 4)
    if element > (UINT32 - offset) // size:
        return wrong
    return info_text(code, address, offset + size * element, flags)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checker")
    ap.add_argument("--cases", type=int, default=300)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", default=None)
    a = ap.parse_args(argv)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(2**32)
    print("seed %d, %d images" % (seed, a.cases), flush=True)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as tmp:
        work = a.keep or tmp
        os.makedirs(work, exist_ok=True)
        bases = []
        for i in range(a.cases):
            img, model, sampling, old = random_image(rng)
            asked = questions(rng, model, sampling, old)
            data = img.to_bytes()
            base = os.path.join(work, "case%d" % i)
            with open(base + ".trz", "wb") as f:
                f.write(data)
            with open(base + ".ask", "w") as f:
                for mode, path, want in asked:
                    f.write("%s x%s x%s\n" % (mode, path.encode().hex(), want.encode().hex()))
            bases.append(base)
        r = subprocess.run([a.checker] + bases, capture_output=True, text=True, errors="replace")
        sys.stdout.write(r.stdout[-20000:])
        sys.stderr.write(r.stderr[-5000:])
        if r.returncode != 0:
            print("round trip failed; repeat with --seed %d --keep DIR" % seed)
        return r.returncode


if __name__ == "__main__":
    sys.exit(main())
