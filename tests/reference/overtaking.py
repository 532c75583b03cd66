"""Making a fast path's decision run interpreter code at a chosen read: a key that hashes like the name read,
put in the dict read, whose __eq__ runs an action once (in the same thread: the decision is made again from
inside it; in another: this one waits while the main thread decides)."""

import contextlib
import threading
import warnings


class Collider:
    """A key that hashes like `name` (a str, or any key: a class, an int) and is never equal to it; its first
    comparison with `name` (made in `thread`, when given) runs `action`."""

    def __init__(self, name, action, thread=None):
        self.name, self.action, self.thread = name, action, thread
        self.armed = self.fired = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if (self.armed and not self.fired and type(other) is type(self.name) and other == self.name
                and (self.thread is None or threading.current_thread() is self.thread)):
            self.fired = True
            self.action()
        return False


@contextlib.contextmanager
def colliding(namespace, name, action, thread=None):
    """A Collider in the dict `namespace` for the time of the block, placed where a look-up of `name` meets it
    before the entry itself, if there is one (put in while the entry is out, and the entry put back); yields it."""
    key = Collider(name, action, thread)
    missing = object()
    value = namespace.pop(name, missing)
    namespace[key] = None
    if value is not missing:
        namespace[name] = value
    key.armed = True
    try:
        yield key
    finally:
        key.armed = False
        del namespace[key]


def colliding_class(bases, name, action, thread=None):
    """A class over `bases` whose own namespace holds a Collider of `name` (and nothing under the name itself), so
    that a look-up of the name on it or a subclass compares the key on its way to the bases; made without the
    interpreter's warning about a key that is not a str.  Returns (class, key), the key not yet armed."""
    key = Collider(name, action, thread)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        cls = type("Colliding", bases, {key: None})
    return cls, key


def overtaken_from_another_thread(namespace, name, decide, meanwhile, then):
    """Runs decide() in a thread whose read of `name` in `namespace` waits until the main thread has run
    meanwhile() (which makes the same decision afresh), then lets the thread finish and runs then() while the
    colliding key is still in place (taking it out would break the guard anew)."""
    waiting, go = threading.Event(), threading.Event()
    errors = []

    def wait_for_main():
        waiting.set()
        assert go.wait(30), "the main thread never let the decision go on"

    def run():
        try:
            decide()
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    worker = threading.Thread(target=run)
    with colliding(namespace, name, wait_for_main, worker) as key:
        worker.start()
        try:
            assert waiting.wait(30), "the decision never read the colliding name"
            meanwhile()
        finally:
            go.set()
            worker.join(30)
        assert key.fired and not worker.is_alive()
        if errors:
            raise errors[0]
        then()
