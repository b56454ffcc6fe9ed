"""Holds an exclusive flock on a file until killed; prints "locked" once held."""

import fcntl
import os
import sys
import time

fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
while True:
    time.sleep(60)
