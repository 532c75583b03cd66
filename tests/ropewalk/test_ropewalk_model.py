# Model-based random test: Ropewalk against a small pure-Python model of the same tree.
import io

from hypothesis import settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, invariant, rule

from Tarnis.Ropewalk import Ropewalk


class Model:
    def __init__(self):
        self.children = []
        self.text = ""
        self.markers = []

    def commit(self):
        if self.text:
            child = Model()
            child.text, child.markers = self.text, self.markers
            self.children.append(child)
            self.markers = []
            self.text = ""

    def insertion_point(self):
        self.commit()
        child = Model()
        self.children.append(child)
        return child

    def insert(self, tree):
        self.commit()
        self.children.append(tree)

    def reset(self):
        self.__init__()

    def value(self):
        return "".join(c.value() for c in self.children) + self.text

    def allmarkers(self):
        return [m for c in self.children for m in c.allmarkers()] + self.markers

    def empty(self):
        return not self.text and all(c.empty() for c in self.children)


texts = st.lists(st.sampled_from(["a", "bc", "\n", "x\n", "line\n", ""]), min_size=1, max_size=4).map("".join)


class RopewalkMachine(RuleBasedStateMachine):
    nodes = Bundle("nodes")
    detached = Bundle("detached")

    def __init__(self):
        super().__init__()
        self.counter = 0
        self.root = (Ropewalk(), Model())

    @rule(target=nodes)
    def root_node(self):
        return self.root

    @rule(target=detached)
    def new_tree(self):
        return (Ropewalk(), Model())

    @rule(node=nodes, text=texts)
    def write(self, node, text):
        # written as the code writer does: one marker per line end, then the text
        real, model = node
        for _ in range(text.count("\n")):
            self.counter += 1
            real.markers.append(self.counter)
            model.markers.append(self.counter)
        real.write(text)
        model.text += text

    @rule(tree=detached, text=texts)
    def write_detached(self, tree, text):
        self.write(tree, text)

    @rule(target=nodes, node=nodes)
    def insertion_point(self, node):
        real, model = node
        return (real.insertion_point(), model.insertion_point())

    @rule(target=nodes, node=nodes, tree=consumes(detached))
    def insert(self, node, tree):
        # a tree is inserted once, so the structure stays free of cycles
        node[0].insert(tree[0])
        node[1].insert(tree[1])
        return tree

    @rule(node=nodes)
    def commit(self, node):
        node[0].commit()
        node[1].commit()

    @rule(node=nodes)
    def reset(self, node):
        node[0].reset()
        node[1].reset()

    @rule(node=nodes)
    def check_node(self, node):
        real, model = node
        assert real.getvalue() == model.value()
        assert real.allmarkers() == model.allmarkers()
        assert real.empty() == model.empty()
        out = io.StringIO()
        real.copyto(out)
        assert out.getvalue() == model.value()

    @invariant()
    def root_matches(self):
        real, model = self.root
        text = real.getvalue()
        assert text == model.value()
        markers = real.allmarkers()
        assert markers == model.allmarkers()
        assert len(markers) == text.count("\n")


TestRopewalkModel = RopewalkMachine.TestCase
TestRopewalkModel.settings = settings(max_examples=200, stateful_step_count=40, deadline=None)
