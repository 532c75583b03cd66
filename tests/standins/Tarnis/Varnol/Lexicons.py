"""A lexicon class for tests: token rules per lexer state, compiled to one FastMachine."""

from Tarnis.Varnol import Actions, Detra, Machines
from Tarnis.Varnol.Skellarn import BOL, build_token


class State:
    """A named lexer state and its token rules [(regexp, action), ...]."""

    def __init__(self, name, tokens):
        self.name = name
        self.tokens = tokens


def _action_of(spec):
    if isinstance(spec, Actions.Action):
        return spec
    if callable(spec):
        return Actions.Call(spec)
    return Actions.Return(spec)


class Lexicon:
    """Rules outside a State belong to the state "".  Earlier rules win ties
    (each rule gets its own priority, higher for earlier rules).

    A State whose rules are the very rule objects of the state "" or of an earlier State, in the
    same order, shares that state's machine: its name is one more name of the same initial state."""

    def __init__(self, specifications, debug=None):
        self.nfa = nfa = Machines.Machine()

        def new_initial(name):
            # Every token may follow the start of a line: the BOL leads back to the state itself.
            initial = nfa.new_initial_state(name)
            initial.add_transition(BOL, initial)
            return initial

        default = new_initial("")
        default_rules = tuple(map(id, (spec for spec in specifications if not isinstance(spec, State))))
        built = {default_rules: default}  # the rules of a state -> its initial node
        priority = 0
        for spec in specifications:
            if isinstance(spec, State):
                rules = tuple(map(id, spec.tokens))
                if rules in built:
                    nfa.make_initial_state(spec.name, built[rules])
                    continue
                initial = built[rules] = new_initial(spec.name)
                tokens = spec.tokens
            else:
                initial, tokens = default, [spec]
            for regexp, action in tokens:
                priority -= 1
                self._add_token(nfa, initial, regexp, _action_of(action), priority)
        # The FastMachine's finaliser empties its states: keep it as long as scanners may use them.
        self.machine = Detra.nfa_to_detra(nfa, debug)

    @staticmethod
    def _add_token(nfa, initial, regexp, action, priority):
        start, final = nfa.new_state(), nfa.new_state()
        initial.link_to(start)
        build_token(regexp, nfa, start, final)
        final.set_action(action, priority)

    def get_initial_state(self, name):
        return self.machine.get_initial_state(name)

    def __bool__(self):
        return True
