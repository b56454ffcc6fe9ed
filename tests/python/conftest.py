"""Shared by every test module."""

import signal

# Started in the background (`bash scripts/test.sh &`, or under nohup), the
# test process inherits SIGINT ignored, and so would every child it starts:
# the tests that interrupt a run or a service with SIGINT would then see it
# go on. The children start with SIGINT at its default, as from a terminal
# (a handled signal is reset to its default when a child executes).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
