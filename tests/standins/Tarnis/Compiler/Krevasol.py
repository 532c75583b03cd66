"""Test stand-in for the outer compiler's language future features."""


class _Feature:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<future {self.name}>"


division = _Feature("division")
print_function = _Feature("print_function")
