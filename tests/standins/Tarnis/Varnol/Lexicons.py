"""A lexicon class for tests: token rules per lexer state, compiled to one FastMachine."""

from Tarnis.Varnol import Actions, Detra, Machines
from Tarnis.Varnol.Skellarn import BOL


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
    (each rule gets its own priority, higher for earlier rules)."""

    def __init__(self, specifications, debug=None):
        self.nfa = nfa = Machines.Machine()
        default = nfa.new_initial_state("")
        priority = 0
        for spec in specifications:
            if isinstance(spec, State):
                initial = nfa.new_initial_state(spec.name)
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
        start, after_bol, final = nfa.new_state(), nfa.new_state(), nfa.new_state()
        initial.link_to(start)
        start.add_transition(BOL, after_bol)  # every token may follow the start of a line
        start.link_to(after_bol)
        regexp.build(nfa, after_bol, final)
        final.set_action(action, priority)

    def get_initial_state(self, name):
        return self.machine.get_initial_state(name)

    def __bool__(self):
        return True
