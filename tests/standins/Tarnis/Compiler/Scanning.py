"""Test stand-in for the source scanner's descriptors, used until the compiled Scanning is built.

The compiled module, when present in the package folder, is found first and shadows this one.
"""


class SourceDescriptor:
    _escaped_description = None

    def get_escaped_description(self):
        if self._escaped_description is None:
            self._escaped_description = self.get_description().replace("\\", "/")
        return self._escaped_description
