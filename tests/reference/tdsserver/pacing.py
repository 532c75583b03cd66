"""Paced replies: a pause after a given row, or rows sent slowly one at a time.

A paced reply sends every row written before a wait in a packet of its own and
flushes it, so that a client can read those rows while the server is silent.
The waits are OutputStream.wait(): an ATTENTION from the client ends the reply
at once with DONE(ATTN), as SQL Server answers it for a running query; a client
that goes away or a server shutdown ends it too.

Rows are counted over the whole reply (every result of the batch; compute rows
count as rows).
"""

from . import rpc

ROW, NBCROW = 0xD1, 0xD2


class RowPacer:
    """When to wait between the rows of one reply.

    after_row: pause for `seconds` once that many rows are out (0: before the first row).
    interval:  wait that long after every row (a slow server; the end of the result
               follows the last row after one interval too).
    """

    def __init__(self, after_row=None, seconds=0.0, interval=0.0):
        if after_row is None and interval <= 0:
            raise ValueError("a pacer needs after_row or a positive interval")
        self.after_row = after_row
        self.seconds = seconds
        self.interval = interval
        self.rows = 0
        self.paused = False

    def rows_to_next_wait(self):
        """Rows that may go out before the next wait; None when no wait is left."""
        if self.interval > 0:
            return 1
        if self.paused:
            return None
        return self.after_row - self.rows

    def start(self, out):
        """Called before the first row of a result: a pause after row 0 happens here."""
        if self.interval <= 0 and not self.paused and self.after_row == self.rows:
            self._wait(out, self.seconds)

    def rows_written(self, n, out):
        """Count n rows just queued on out; flush and wait when a wait is due."""
        self.rows += n
        if self.interval > 0:
            self._wait(out, self.interval)
        elif not self.paused and self.rows >= self.after_row:
            self._wait(out, self.seconds)

    def _wait(self, out, seconds):
        self.paused = True
        out.flush()
        out.wait(seconds)


class RowSplitter:
    """Finds row boundaries in a stream of encoded ROW/NBCROW tokens of known columns."""

    def __init__(self, columns, ver):
        self.ncols = len(columns)
        self.types = []
        for c in columns:
            code, spec, size = rpc._read_type(rpc.Reader(c.typeinfo(ver)), ver)
            self.types.append((code, spec, size))

    def skip(self, data, pos, limit):
        """Skip up to `limit` rows from pos; return (end, rows skipped)."""
        r = rpc.Reader(data, pos)
        n = 0
        while n < limit and not r.at_end:
            token = r.u8()
            if token == ROW:
                nulls = None
            elif token == NBCROW:
                nulls = r.take((self.ncols + 7) // 8)
            else:
                raise ValueError(f"token {token:#04x} among the rows of a paced result")
            for i, (code, spec, size) in enumerate(self.types):
                if nulls is None or not nulls[i >> 3] & (1 << (i & 7)):
                    rpc._read_value(r, code, spec, size, text_pointer=True)
            n += 1
        return r.pos, n


def write_row_chunks(out, pacer, chunks, columns):
    """Queue chunks of encoded rows (each ending on a row boundary), waiting where the pacer says."""
    splitter = None
    for chunk in chunks:
        pos = 0
        while pos < len(chunk):
            k = pacer.rows_to_next_wait()
            if k is None:
                out.write(chunk[pos:] if pos else chunk)
                break
            if splitter is None:
                splitter = RowSplitter(columns, out.ver)
            end, n = splitter.skip(chunk, pos, k)
            out.write(chunk[pos:end])
            pos = end
            pacer.rows_written(n, out)
