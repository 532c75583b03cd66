"""The model's message list for the flow-analysis benchmarks."""

from Tarnis.Compiler import Vostrane


class Reported(list):
    """The model's messages, each reported through the errors module as it is recorded, as the pass reports its own
    (error(pos, text), warning(pos, text, level))."""

    def append(self, message):
        super().append(message)
        if message[0] == "error":
            Vostrane.error(message[1], message[2])
        else:
            Vostrane.warning(*message[1:])
