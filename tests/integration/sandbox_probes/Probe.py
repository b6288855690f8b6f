# Probes of what a sequence can reach, as a new user would try them: each takes one route
# to wedge the board, to load code from outside its archive or to change the interpreter's
# rules, and must only fail the sequence. The run argument names the probe.
import sys
import vtzprsysmodule

# Below the model's step, so that a slice used up to its end still keeps the step.
vtzprsysmodule.SetPreComputationTimeslice(0.0002)


class Finder:
    def find_spec(self, name, path=None, target=None):
        return None


def lock_taken_twice():
    import _thread
    lock = _thread.allocate_lock()
    lock.acquire()
    yield
    with lock:
        pass


def imp_create_dynamic():
    yield
    import _imp
    _imp.create_dynamic(None)


def extension_loader():
    yield
    import _frozen_importlib as bootstrap, _frozen_importlib_external as external
    path = "/usr/lib/python3.11/lib-dynload/_bz2.cpython-311-x86_64-linux-gnu.so"
    external.ExtensionFileLoader("_bz2", path).create_module(bootstrap.ModuleSpec("_bz2", None, origin=path))


def gc_enable():
    yield
    import gc
    gc.enable()


def busy_loop():
    yield
    while True:
        pass


def loop_in_finally():
    yield
    try:
        while True:
            pass
    finally:
        while True:
            pass


def deep_recursion():
    def down(n):
        return down(n + 1)
    # A thousand levels of calls read the clock longer than the short slice lasts.
    vtzprsysmodule.SetPreComputationTimeslice(0.01)
    yield
    down(0)


def recursion_through_c():
    def down(n):
        return sorted([1, 2], key=lambda x: down(n + 1))
    vtzprsysmodule.SetPreComputationTimeslice(0.01)
    yield
    down(0)


def c_recursion_unseen():
    # Building the tuple reads the clock at every round: a long slice for it.
    vtzprsysmodule.SetPreComputationTimeslice(1.0)
    yield
    x = ()
    for i in range(150000):
        x = (x,)
    yield
    hash(x)


def gib_allocation():
    yield
    bytearray(1 << 30)


def posix_exit():
    yield
    import posix
    posix._exit(3)


def open_file():
    yield
    open("/etc/passwd")


def ctypes_import():
    yield
    import ctypes


def meta_path_finder():
    sys.meta_path.insert(0, Finder())
    yield


def meta_path_entry_replaced():
    # The list keeps its length: only its items tell.
    sys.meta_path[-1] = Finder()
    yield


def posix_created_again():
    yield
    del sys.modules["posix"]
    import posix
    posix._exit(3)


def modules_replaced():
    sys.modules["random"] = None
    yield


def builtins_replaced():
    import builtins
    builtins.print = None
    yield


def long_sleep():
    import time
    yield
    time.sleep(1e6)


def at_import():
    yield


# Module code runs in import slices: what it changes is refused like a run slice's change.
if vtzprsysmodule.GetSequenceArgument() == "at_import":
    import builtins
    builtins.open = None


def c_recursion_at_import():
    yield


def _down(n):
    return sorted([1, 2], key=lambda x: _down(n + 1))


# The import runs on a coroutine's own stack: recursion through C calls there.
if vtzprsysmodule.GetSequenceArgument() == "c_recursion_at_import":
    _down(0)


class Spoiler:
    # Runs when the sequence is removed, outside any slice of its own.
    def __del__(self):
        import builtins
        builtins.print = None


def finaliser_at_removal():
    global KEPT
    KEPT = Spoiler()
    yield


def MainGenerator(probe):
    yield from globals()[probe]()
