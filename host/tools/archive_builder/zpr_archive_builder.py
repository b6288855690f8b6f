#!/usr/bin/python3.11
"""Builds the board's compiled archives (.bcg): ZIP archives of stored members holding
byte code of the board's interpreter (CPython 3.11, 16-byte .pyc headers).

  zpr_archive_builder.py sequence OUT.bcg SOURCE...
      SOURCE is a module file (x.py -> x.pyc) or a package directory (pkg/ -> pkg/...).
  zpr_archive_builder.py stdlib OUT.bcg [--modules M,M...] [--package DIR]...
      The standard-library modules a sequence needs (the named ones and every pure-Python
      module they import, minus what the interpreter has frozen or built in) and the
      given packages (for example zprlib).
  zpr_archive_builder.py sign --signer ZPRBCGSIGN ARCHIVE...
      Signs archives under the archive key, with the test manager server's own signing
      program (the server checks the signature before it sends an archive to a board).

In sequence code every comparison (==, !=, <, <=, >, >=) is compiled into a call of the
board interpreter's builtin __zpr_compare__, which applies the tolerance a sequence sets
with vtzprsysmodule.SetFloatCmpEpsilon: 3.11 compares floats inline, out of reach of any
change to the float type. Chained comparisons keep single evaluation and short-circuit;
`is` and `in` stay exact, and so does the standard library.

Output is deterministic: members in sorted order, fixed time stamps and attributes,
unchecked hash-based .pyc, so an archive's bytes depend only on its sources.
"""
import argparse
import ast
import importlib.util
import os
import subprocess
import sys
import tempfile
import zipfile

if sys.version_info[:2] != (3, 11):
    sys.exit("zpr_archive_builder: needs Python 3.11 (the board interpreter's version), not %s"
             % sys.version.split()[0])

FIXED_TIME = (1980, 1, 1, 0, 0, 0)

# What the interpreter's start and the engine's start-up imports need, and what sequences
# commonly use. encodings comes from the archive; latin_1 and ascii serve the unpickler.
DEFAULT_MODULES = [
    "encodings", "encodings.aliases", "encodings.utf_8", "encodings.latin_1",
    "encodings.ascii",
    "copyreg", "_compat_pickle", "functools", "collections", "keyword", "operator",
    "reprlib", "types", "random", "warnings", "bisect", "copy", "weakref", "_weakrefset",
    "re", "enum", "pickle", "struct", "heapq",
    "json", "datetime", "textwrap", "traceback", "string", "contextlib",
]


COMPARE_BUILTIN = "__zpr_compare__"
# The interpreter's rich comparison codes (Py_LT .. Py_GE).
_OPS = {ast.Lt: 0, ast.LtE: 1, ast.Eq: 2, ast.NotEq: 3, ast.Gt: 4, ast.GtE: 5}
_COMPREHENSIONS = (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)


class _TolerantCompares(ast.NodeTransformer):
    """a < b        -> __zpr_compare__(a, 0, b)
    a < b <= c      -> __zpr_compare__(a, 0, (_zpr_cmp_0 := b)) and __zpr_compare__(_zpr_cmp_0, 1, c)
    The middle operand is kept in a name of the enclosing scope; where Python allows no
    assignment expression (a comprehension's iterable, a comprehension in a class body)
    a chained comparison stays exact. Annotations are left as written."""

    def __init__(self):
        self.scopes = ["module"]  # module / class / function / comprehension
        self.no_walrus = 0
        self.depth = 0

    def _walrus_allowed(self):
        if self.no_walrus:
            return False
        if self.scopes[-1] == "comprehension":
            outer = next(s for s in reversed(self.scopes) if s != "comprehension")
            return outer != "class"
        return True

    def _scoped(self, node, kind, skip=()):
        self.scopes.append(kind)
        try:
            for field, value in ast.iter_fields(node):
                if field in skip:
                    continue
                if isinstance(value, list):
                    setattr(node, field, [self.visit(v) if isinstance(v, ast.AST) else v for v in value])
                elif isinstance(value, ast.AST):
                    setattr(node, field, self.visit(value))
        finally:
            self.scopes.pop()
        return node

    def visit_FunctionDef(self, node):
        node.decorator_list = [self.visit(d) for d in node.decorator_list]
        node.args = self._defaults(node.args)
        return self._scoped(node, "function", skip=("decorator_list", "args", "returns"))

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_Lambda(self, node):
        node.args = self._defaults(node.args)
        return self._scoped(node, "function", skip=("args",))

    def _defaults(self, args):
        args.defaults = [self.visit(d) for d in args.defaults]
        args.kw_defaults = [self.visit(d) if d is not None else None for d in args.kw_defaults]
        return args

    def visit_ClassDef(self, node):
        node.decorator_list = [self.visit(d) for d in node.decorator_list]
        node.bases = [self.visit(b) for b in node.bases]
        node.keywords = [self.visit(k) for k in node.keywords]
        return self._scoped(node, "class", skip=("decorator_list", "bases", "keywords"))

    def visit_AnnAssign(self, node):
        node.target = self.visit(node.target)
        if node.value is not None:
            node.value = self.visit(node.value)
        return node

    def _comprehension(self, node):
        # The first iterable is evaluated in the enclosing scope, the rest inside.
        gens = node.generators
        self.no_walrus += 1
        gens[0].iter = self.visit(gens[0].iter)
        self.no_walrus -= 1
        self.scopes.append("comprehension")
        try:
            for i, g in enumerate(gens):
                g.target = self.visit(g.target)
                if i:
                    self.no_walrus += 1
                    g.iter = self.visit(g.iter)
                    self.no_walrus -= 1
                g.ifs = [self.visit(c) for c in g.ifs]
            for field in ("elt", "key", "value"):
                if hasattr(node, field):
                    setattr(node, field, self.visit(getattr(node, field)))
        finally:
            self.scopes.pop()
        return node

    visit_ListComp = visit_SetComp = visit_DictComp = visit_GeneratorExp = _comprehension

    def _call(self, left, op, right, like):
        call = ast.Call(func=ast.Name(id=COMPARE_BUILTIN, ctx=ast.Load()),
                        args=[left, ast.Constant(_OPS[type(op)]), right], keywords=[])
        return ast.copy_location(call, like)

    def visit_Compare(self, node):
        self.depth += 1
        try:
            node.left = self.visit(node.left)
            node.comparators = [self.visit(c) for c in node.comparators]
        finally:
            self.depth -= 1
        if len(node.ops) == 1:
            if type(node.ops[0]) not in _OPS:
                return node
            return self._call(node.left, node.ops[0], node.comparators[0], node)
        if not self._walrus_allowed():
            return node
        temp = "_zpr_cmp_%d" % self.depth
        links, left = [], node.left
        for i, (op, right) in enumerate(zip(node.ops, node.comparators)):
            last = i == len(node.ops) - 1
            if not last:
                right = ast.copy_location(ast.NamedExpr(target=ast.Name(id=temp, ctx=ast.Store()), value=right), right)
            if type(op) in _OPS:
                links.append(self._call(left, op, right, node))
            else:
                links.append(ast.copy_location(ast.Compare(left=left, ops=[op], comparators=[right]), node))
            left = ast.Name(id=temp, ctx=ast.Load())
        return ast.copy_location(ast.BoolOp(op=ast.And(), values=links), node)


def tolerant_compares(tree: ast.AST) -> ast.AST:
    return ast.fix_missing_locations(_TolerantCompares().visit(tree))


def compile_pyc(source: bytes, filename: str, rewrite: bool = False) -> bytes:
    tree = tolerant_compares(ast.parse(source, filename)) if rewrite else source
    code = compile(tree, filename, "exec", dont_inherit=True)
    return bytes(importlib._bootstrap_external._code_to_hash_pyc(
        code, importlib.util.source_hash(source), checked=False))


def write_archive(out: str, members: dict) -> None:
    """members: archive path -> bytes."""
    directory = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(prefix=".bcg-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f, zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as z:
            for name in sorted(members):
                info = zipfile.ZipInfo(name, FIXED_TIME)
                info.compress_type = zipfile.ZIP_STORED
                info.create_system = 3
                info.external_attr = 0o644 << 16
                z.writestr(info, members[name])
        os.chmod(tmp, 0o644)
        os.replace(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def module_member(name: str, is_package: bool) -> str:
    base = name.replace(".", "/")
    return base + ("/__init__.pyc" if is_package else ".pyc")


def add_tree(members: dict, root: str, prefix: str, rewrite: bool = False) -> None:
    """A module file or a package directory, compiled under prefix."""
    if os.path.isfile(root):
        if not root.endswith(".py"):
            raise SystemExit("zpr_archive_builder: not a Python source: %s" % root)
        name = prefix + os.path.basename(root)[:-3]
        with open(root, "rb") as f:
            members[name + ".pyc"] = compile_pyc(f.read(), name + ".py", rewrite)
        return
    if not os.path.isfile(os.path.join(root, "__init__.py")):
        raise SystemExit("zpr_archive_builder: not a package (no __init__.py): %s" % root)
    pkg = prefix + os.path.basename(os.path.normpath(root))
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d != "__pycache__" and os.path.isfile(os.path.join(dirpath, d, "__init__.py")))
        rel = os.path.relpath(dirpath, root)
        sub = pkg if rel == "." else pkg + "/" + rel.replace(os.sep, "/")
        for fn in sorted(filenames):
            if fn.endswith(".py"):
                with open(os.path.join(dirpath, fn), "rb") as f:
                    members[sub + "/" + fn[:-3] + ".pyc"] = compile_pyc(f.read(), sub + "/" + fn, rewrite)


# Run in a clean interpreter: which pure-Python modules do these names pull in?
# (The probe imports nothing of its own beyond what every start has.)
_CLOSURE_PROBE = r"""
import sys, _imp
names = [n for n in sys.argv[1].split(",") if n]
before = set(sys.modules)
for n in names:
    try:
        __import__(n)
    except ImportError as e:
        sys.exit("no module %s: %s" % (n, e))
for n in sorted((set(sys.modules) - before) | set(names)):
    m = sys.modules.get(n)
    f = getattr(m, "__file__", None) or ""
    if _imp.is_frozen(n) or n in sys.builtin_module_names or not f.endswith(".py"):
        continue
    print(n, int(hasattr(m, "__path__")), f, sep="\t")
"""


def stdlib_closure(names: list) -> dict:
    res = subprocess.run([sys.executable, "-I", "-S", "-c", _CLOSURE_PROBE, ",".join(names)],
                         capture_output=True, text=True, env={"PATH": "/usr/bin"})
    if res.returncode != 0:
        raise SystemExit("zpr_archive_builder: " + res.stderr.strip())
    out = {}
    for line in res.stdout.splitlines():
        name, is_package, path = line.split("\t")
        out[name] = (path, is_package == "1")
    return out


def build_stdlib(out: str, modules: list, packages: list) -> int:
    members = {}
    for name, (path, is_package) in stdlib_closure(modules).items():
        with open(path, "rb") as f:
            member = module_member(name, is_package)
            members[member] = compile_pyc(f.read(), member[:-1])
    for pkg in packages:
        add_tree(members, pkg, "")
    write_archive(out, members)
    return len(members)


def build_sequence(out: str, sources: list) -> int:
    members = {}
    for src in sources:
        add_tree(members, src, "", rewrite=True)
    if not members:
        raise SystemExit("zpr_archive_builder: no sources")
    write_archive(out, members)
    return len(members)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="kind", required=True)
    s = sub.add_parser("sequence")
    s.add_argument("out")
    s.add_argument("sources", nargs="+")
    l = sub.add_parser("stdlib")
    l.add_argument("out")
    l.add_argument("--modules", default=None,
                   help="comma-separated module names (default: the engine's list)")
    l.add_argument("--package", action="append", default=[])
    g = sub.add_parser("sign")
    g.add_argument("--signer", required=True, help="the zprbcgsign program")
    g.add_argument("archives", nargs="+")
    a = ap.parse_args(argv)
    if a.kind == "sign":
        return subprocess.run([a.signer] + a.archives).returncode
    if a.kind == "sequence":
        n = build_sequence(a.out, a.sources)
    else:
        mods = DEFAULT_MODULES if a.modules is None else [m for m in a.modules.split(",") if m]
        n = build_stdlib(a.out, mods, a.package)
    print("%s: %d members" % (a.out, n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
