"""Errors of the Varnol lexer package."""


class VarnolError(Exception):
    message = ""


class UnrecognizedInput(VarnolError):
    """No token of the scanner's current state matches the input."""

    def __init__(self, scanner, state_name):
        super().__init__(scanner, state_name)
        self.scanner = scanner
        self.position = scanner.get_position()
        self.state_name = state_name

    def __str__(self):
        name, line, col = self.position
        return "'%s', line %d, char %d: Token not recognised in state %r" % (name, line, col, self.state_name)
