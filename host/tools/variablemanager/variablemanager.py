#!/usr/bin/python3.11
"""The variable manager: converts a model's variable description (TRC file) into the TRZ
image the board's variable manager reads.

  variablemanager -g FILE.trc [-o OUT.trz] [--image IMAGE]

-g FILE.trc   the description; the image is written beside it as FILE.trz.
-o OUT.trz    write the image there instead.
--image IMAGE the board image (ELF) or linker map file whose symbols give the addresses,
              in place of the one the description names ("_application", else FILE.map).

The description is read through zprtrcparserlib, addresses come from the image's map file
or symbol table, and the image is built with trz_writer. Exit status 0 when the image was
written, 1 when the description or its addresses could not be converted (nothing is
written then; a parse error leaves the listing FILE.trcerr), 2 for a bad command line.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

if sys.version_info[:2] < (3, 11):
    sys.exit("variablemanager: needs Python 3.11, not %s" % sys.version.split()[0])

import trz_writer as tw
import zprtrcparserlib as trc

# Bytes of a value by TRC type code (the board's element sizes agree).
_SIZES = {4: 8, 5: 8, 12: 8, 13: 8, 20: 8, 21: 8, 8: 1, 9: 1, 14: 1, 15: 1,
          10: 2, 11: 2, 16: 2, 17: 2}
COLUMN_MAJOR = tw.COLUMN_MAJOR
_CELL_SUFFIX = re.compile(r"\[(\d+)\]\Z")
_APPLICATION_LINE = re.compile(rb"^([ \t]*)(_application\b)", re.M)


class ConvertError(Exception):
    """A description that cannot become an image; the text says which part and why."""


def type_size(code):
    return _SIZES.get(code, 4 if 0 <= code <= 21 else 0)


def _path_text(names):
    return "/".join(n.replace("/", "//") for n in names)


def _element(img, group_names, e):
    """One TRC element as one node of the image: a scalar, a cell of an array expanded by
    its declaration's index list, or a whole array of a user type."""
    try:
        name = e.ObjectName2
        path = group_names + [name]
        code = e.ObjectType
        offset = e.ObjectAddressOffset
        address = e.ObjectBaseAddress & 0xFFFFFFFF
        flags = e.Flags & 0xFFFFFFFF
        ranges = [(e.DimensionMin(i), e.DimensionMax(i)) for i in range(e.Dimension)]
    except trc.Error as err:
        raise ConvertError("%s: %s" % (_path_text(group_names + [_safe_name(e)]), err)) from None
    cell = _CELL_SUFFIX.search(name)
    dimensions = None
    # An element named "x[i]" at i cells from its symbol is one cell of an expanded array
    # (it carries the declaration's ranges only for reference); an element with ranges and
    # no such name is a user-typed array as a whole.
    if ranges and not (cell and int(cell.group(1)) * type_size(code) == offset):
        if any(lo < 0 or hi < lo for lo, hi in ranges):
            raise ConvertError("%s: dimension ranges %r cannot be written" % (_path_text(path), ranges))
        # Cells are counted from index 0 up to the upper bound, first index fastest.
        dimensions = [hi + 1 for _, hi in ranges]
        if len(dimensions) == 1:
            dimensions = [1] + dimensions
        # The first index runs fastest in a TRC array: a matrix is stored by columns, and
        # the board's element formula must say so.
        if len(dimensions) == 2 and dimensions[0] > 1 and dimensions[1] > 1:
            flags |= COLUMN_MAJOR
    try:
        img.add_variable(path, code, address, offset=offset, flags=flags, dimensions=dimensions)
    except tw.TrzError as err:
        raise ConvertError("%s: %s" % (_path_text(path), err)) from None


def _safe_name(e):
    try:
        return e.ObjectName2
    except trc.Error:
        return "?"


def image_of(parser, constants=None):
    """A trz_writer.TrzImage of everything a parsed description holds."""
    img = tw.TrzImage(constants=constants)
    try:
        count = parser.SamplingPeriodCount
    except trc.Error:
        count = 0  # the description declares no sampling period
    for i in range(count):
        period = parser.SamplingPeriod(i)
        if period != -1.0:  # a slot no declaration filled
            img.add_sampling_period("sampling_period[%d]" % i, i, period)
    stack = [([], parser.RootNode)]
    while stack:
        names, node = stack.pop()
        if names:
            img.add_group(names)
        for i in range(node.NumberOfElements):
            _element(img, names, node.Element(i))
        for i in reversed(range(node.NumberOfChildNodes)):
            child = node.ChildNode(i)
            stack.append((names + [child.GroupName], child))
    return img


def _parse(trc_path, image):
    """The parsed description; with image, its symbols replace those the file names."""
    if image is None:
        try:
            return trc.TrcParser(trc_path)
        except trc.Error as err:
            raise ConvertError(str(err)) from None
    if not os.path.isfile(image):
        raise ConvertError("the image %s is not a file" % image)
    with open(trc_path, "rb") as f:
        text = f.read()
    work = tempfile.mkdtemp(prefix="variablemanager-")
    try:
        stem = os.path.splitext(os.path.basename(trc_path))[0] or "model"
        copy = os.path.join(work, stem + ".trc")
        # The copy's map path is its own <stem>.map: a link to the image. An
        # "_application" line would name another, so it becomes a comment (the line
        # count stays, and with it the listing's line numbers).
        with open(copy, "wb") as f:
            f.write(_APPLICATION_LINE.sub(rb"\1-- \2", text))
        os.symlink(os.path.abspath(image), os.path.join(work, stem + ".map"))
        try:
            return trc.TrcParser(copy)
        except trc.Error as err:
            message = str(err)
            listing = copy + "err"
            if os.path.exists(listing):
                shutil.copyfile(listing, trc_path + "err")
                message = message.replace(listing, trc_path + "err")
            raise ConvertError(message) from None
    finally:
        shutil.rmtree(work, True)


def convert(trc_path, out_path=None, image=None, constants=None):
    """Converts one description; returns (output path, image bytes)."""
    if not os.path.isfile(trc_path):
        raise ConvertError("the description %s does not exist or is not a file" % trc_path)
    if out_path is None:
        out_path = os.path.splitext(trc_path)[0] + ".trz"
    parser = _parse(trc_path, image)
    try:
        data = image_of(parser, constants).to_bytes()
    except tw.TrzError as err:
        raise ConvertError(str(err)) from None
    tw.write_file(out_path, data)
    return out_path, data


def _unquoted(path):
    # The server quotes the path as it would on a command line; inside an argument
    # vector the quotes are part of the text.
    if len(path) >= 2 and path[0] == path[-1] == '"':
        return path[1:-1]
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(prog="variablemanager", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-g", dest="trc", required=True, metavar="FILE.trc",
                    help="the variable description to convert")
    ap.add_argument("-o", dest="out", metavar="OUT.trz", help="output path (default: beside FILE)")
    ap.add_argument("--image", metavar="IMAGE",
                    help="board image or map file whose symbols give the addresses")
    a = ap.parse_args(argv)
    trc_path = _unquoted(a.trc)
    try:
        out, data = convert(trc_path, a.out and _unquoted(a.out), a.image and _unquoted(a.image))
    except (ConvertError, tw.TrzError, OSError) as err:
        print("variablemanager: %s: %s" % (trc_path, err), file=sys.stderr)
        return 1
    print("%s: %d bytes" % (out, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
