"""The service under floods and careless clients, end to end: `gepa_serve`
in a child process (under a low descriptor limit where the test says so),
the fake task container, and raw sockets standing for the clients."""

import concurrent.futures
import json
import os
import select
import socket
import threading
import time

import gepa_toy
from service_harness import (Service, WebSocket, http, run_request, running_service,
                             slow_rollouts, submit, wait_for, wait_terminal)


def idle_connections(service, count):
    """Connections that send nothing; those the service has closed or
    refused are left out."""
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", service.port), timeout=5))
        except OSError:
            pass
    return held


class SilentClients:
    """`count` connections that send nothing, each opened again as soon as
    the service closes it, held on a thread of their own while the block
    runs."""

    def __init__(self, service, count):
        self.service = service
        self.count = count
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._hold, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=30)

    def _hold(self):
        held = []
        try:
            while not self.stopping.is_set():
                while len(held) < self.count:
                    try:
                        held.append(socket.create_connection(("127.0.0.1", self.service.port),
                                                             timeout=5))
                    except OSError:
                        break
                readable, _, _ = select.select(held, [], [], 0.05)
                for connection in readable:
                    # Closed (or answered) by the service: opened again above.
                    held.remove(connection)
                    connection.close()
        finally:
            for connection in held:
                connection.close()


def service_sockets(service):
    """The sockets the service's process holds open."""
    folder = f"/proc/{service.process.pid}/fd"
    count = 0
    for name in os.listdir(folder):
        try:
            count += os.readlink(os.path.join(folder, name)).startswith("socket:")
        except OSError:
            pass
    return count


def unread_by_service(service):
    """Bytes that came to the service's connections and that it has not read."""
    port = f"{service.port:04X}"
    unread = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[1].endswith(":" + port) and fields[3] == "01":
                    unread += int(fields[4].split(":")[1], 16)
    return unread


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * 4096


def control(container_url, path):
    with urllib_open(container_url + path) as answer:
        return json.loads(answer.read())


def urllib_open(url):
    import urllib.request
    return urllib.request.urlopen(url, timeout=10)


def stored_errors(service):
    status, listed = http(service, "GET", "/runs?limit=100")
    assert status == 200, listed
    return [json.dumps(run.get("error")) for run in listed["items"]]


def test_a_connection_flood_under_a_low_descriptor_limit_fails_no_run(tmp_path):
    with gepa_toy.task_container(tmp_path, slow_rollouts(400)) as container_url, \
            running_service(tmp_path, workers=2, nofile=128) as service:
        run_ids = [submit(service, run_request(container_url))["run_id"] for _ in range(2)]
        # The flood comes while both runs are in their steps.
        wait_for(lambda: control(container_url, "/__control/concurrency")["in_flight"] > 0,
                 timeout=60, what="a rollout in flight")
        flood = idle_connections(service, 160)
        try:
            for run_id in run_ids:
                assert wait_terminal(service, run_id, timeout=240) == "succeeded", service.log()
        finally:
            for connection in flood:
                connection.close()

        def healthy():
            try:
                return http(service, "GET", "/health", timeout=2)[0] == 200
            except OSError:
                return False
        wait_for(healthy, timeout=10, what="/health after the flood")
        assert not any("cache corrupt" in error for error in stored_errors(service))
        assert "Too many open files" not in service.log()


def test_bodies_announced_and_not_sent_cost_no_memory(tmp_path):
    # Short body deadlines, so that every connection is answered (refused or
    # cut) within the watch below.
    with running_service(tmp_path, settings={"limits.body_read_timeout": "5s",
                                             "limits.body_timeout": "10s"}) as service:
        def health():
            return http(service, "GET", "/health")[0]
        assert health() == 200
        before = resident_bytes(service.process.pid)
        heads = []
        for _ in range(16):
            connection = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            connection.sendall(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: 16777216\r\n\r\n")
            heads.append(connection)
        try:
            # Answered after every head above was taken in.
            assert health() == 200
            # Memory taken for an announced body shows only once the
            # connection's thread gets to it, a while after the head (on a
            # loaded machine, seconds): the service's size is watched until
            # every connection has been answered or closed, so each thread
            # has been to its body, and its largest growth counts.
            limit = 64 * 1024 * 1024
            grown = 0
            waiting = list(heads)
            watched_until = time.monotonic() + 60
            while waiting and grown < limit:
                assert time.monotonic() < watched_until, \
                    f"{len(waiting)} of the 16 announced bodies never answered in 60 s"
                grown = max(grown, resident_bytes(service.process.pid) - before)
                readable, _, _ = select.select(waiting, [], [], 0.05)
                waiting = [connection for connection in waiting if connection not in readable]
            grown = max(grown, resident_bytes(service.process.pid) - before)
            assert grown < limit, grown
        finally:
            for connection in heads:
                connection.close()


def test_sigterm_during_a_manual_step_leaves_the_run_to_the_next_service(tmp_path):
    with gepa_toy.task_container(tmp_path, slow_rollouts(4000)) as container_url:
        first = Service(tmp_path, instance_id="first").start()
        answers = []

        def step_until_stopped():
            # Steps until the service stops answering; every step asked is
            # answered, the one the stop comes in included.
            while True:
                try:
                    answers.append(http(first, "POST", f"/runs/{run_id}/step", timeout=60))
                except OSError:
                    return
                if answers[-1][0] != 200 or answers[-1][1]["terminal"]:
                    return

        try:
            run_id = submit(first, run_request(container_url, manual_step=True))["run_id"]
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                stepping = pool.submit(step_until_stopped)
                # A step is inside a rollout call when the stop comes.
                wait_for(lambda: control(container_url, "/__control/concurrency")["in_flight"] > 0,
                         timeout=60, what="a rollout in flight")
                first.process.terminate()
                stepping.result(timeout=60)
            assert first.process.wait(timeout=60) == 0, first.log()
            assert answers and all(status in (200, 503) for status, _ in answers), answers
            assert answers[-1][0] == 200 or answers[-1][1]["error"]["code"] == "service_busy", \
                answers
        finally:
            first.stop()
        with running_service(tmp_path, instance_id="second") as second:
            answer = {"terminal": False}
            for _ in range(200):
                status, answer = http(second, "POST", f"/runs/{run_id}/step", timeout=120)
                assert status == 200, (answer, second.log())
                if answer["terminal"]:
                    break
            assert answer["terminal"] and answer["cursor_phase"] == "completed", answer
            assert wait_terminal(second, run_id) == "succeeded"


def test_followers_up_to_the_connection_cap_and_past_it_leave_health_answered(tmp_path):
    # RLIMIT_NOFILE 130 with two slots: the service holds 130 - 48 - 2 * 24
    # connections at once.
    cap = 130 - 48 - 2 * 24
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, workers=2, nofile=130) as service:
        # A manual-step run stays queued: its followers hold their threads.
        run_id = submit(service, run_request(container_url, manual_step=True))["run_id"]
        followers = []
        try:
            for count in range(1, cap + 4):
                follower = WebSocket(service, f"/runs/{run_id}/ws")
                followers.append(follower)
                if count <= cap:
                    assert follower.status_line == "HTTP/1.1 101 Switching Protocols", \
                        (count, follower.head)
                    follower.send({"type": "subscribe", "kinds": ["*"]})
                    assert follower.receive()["type"] == "subscribed", count
                else:
                    # Past the cap: told to come back, never reset.
                    assert follower.status_line == "HTTP/1.1 503 Service Unavailable", \
                        (count, follower.head)
                    assert "\r\nRetry-After: 1\r\n" in follower.head, follower.head
                assert http(service, "GET", "/health", timeout=10)[0] == 200, count
        finally:
            for follower in followers:
                follower.close()
        wait_for(lambda: http(service, "GET", "/whoami", timeout=10)[0] == 200, timeout=30,
                 what="a route on a thread once the followers left")


def test_trickled_bodies_leave_room_for_a_submission(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, running_service(tmp_path) as service:
        # Four heads announcing the largest body, 64 MiB together, each
        # sending a byte of it and no more while the submission is made.
        trickling = []
        try:
            for _ in range(4):
                connection = socket.create_connection(("127.0.0.1", service.port), timeout=10)
                connection.sendall(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Content-Length: 16777216\r\n\r\n{")
                trickling.append(connection)
            # Answered after every head above was taken in.
            assert http(service, "GET", "/health")[0] == 200
            status, run = http(service, "POST", "/runs", run_request(container_url))
            assert status == 201, (status, run, service.log())
        finally:
            for connection in trickling:
                connection.close()


def test_silent_connections_past_the_cap_leave_health_answered(tmp_path):
    # The cap (130 - 48 - 2 * 24) taken by followers; then the places past
    # it taken by connections that say nothing and come again as soon as
    # they are closed. The head time-out is long: a connection past the cap
    # is closed at its own bound of 2 s instead.
    cap = 130 - 48 - 2 * 24
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, workers=2, nofile=130,
                            settings={"limits.head_timeout": "120s"}) as service:
        run_id = submit(service, run_request(container_url, manual_step=True))["run_id"]
        followers = []
        try:
            for _ in range(cap):
                follower = WebSocket(service, f"/runs/{run_id}/ws")
                followers.append(follower)
                follower.send({"type": "subscribe", "kinds": ["*"]})
                assert follower.receive()["type"] == "subscribed", follower.head
            at_cap = service_sockets(service)
            # Waited for far past its 2 s, far short of the 120 s head time-out.
            with socket.create_connection(("127.0.0.1", service.port), timeout=30) as lone:
                try:
                    closed = lone.recv(1) == b""
                except ConnectionResetError:
                    closed = True
                except socket.timeout:
                    closed = False
                assert closed, ("a silent connection past the cap was not closed at its "
                                "2 s head bound: still open after 30 s")
            for silent in (8, 16):
                with SilentClients(service, silent):
                    # Every place past the cap is taken before /health asks.
                    wait_for(lambda: service_sockets(service) >= at_cap + 8, timeout=30,
                             what=f"{silent} silent connections taken in")
                    for attempt in range(3):
                        assert http(service, "GET", "/health", timeout=5)[0] == 200, \
                            (silent, attempt)
        finally:
            for follower in followers:
                follower.close()


def test_half_sent_bodies_leave_room_for_a_submission(tmp_path):
    # Four bodies of 16 MiB announced, each sent up to its half and a byte,
    # 32 MiB of the 64 MiB of room that came.
    half = 8 * 1024 * 1024 + 1
    with gepa_toy.task_container(tmp_path) as container_url, running_service(tmp_path) as service:
        senders = []
        try:
            for _ in range(4):
                connection = socket.create_connection(("127.0.0.1", service.port), timeout=30)
                connection.sendall(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Content-Length: 16777216\r\n\r\n{" + b" " * (half - 1))
                senders.append(connection)
            wait_for(lambda: unread_by_service(service) == 0, timeout=30,
                     what="the half-sent bodies read")
            status, run = http(service, "POST", "/runs", run_request(container_url))
            assert status == 201, (status, run, service.log())
        finally:
            for connection in senders:
                connection.close()


def answer_of(connection):
    """The status of the answer the service wrote, or None when none came
    (a reset under a body it no longer read)."""
    answer = b""
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    if not answer.startswith(b"HTTP/1.1 "):
        return None
    return int(answer.split(b" ", 2)[1])


def test_whole_bodies_racing_for_room_for_one_leave_one_answered(tmp_path):
    # Room for one body of 16 MiB; six whole submissions of that size each
    # hold a sixth of it, then send the rest at once.
    room = 16 * 1024 * 1024
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, settings={"max_body_bytes_in_flight": room}) as service:
        body = json.dumps(run_request(container_url)).encode()
        body += b" " * (room - len(body))
        # What each holds once its first part is read: that part and one
        # step of room (64 KiB) for its next receive, a little short of a
        # sixth of the room.
        first = room // 6 - 72 * 1024
        senders = []
        try:
            for _ in range(6):
                connection = socket.create_connection(("127.0.0.1", service.port), timeout=60)
                connection.sendall(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Content-Length: %d\r\n\r\n" % len(body) + body[:first])
                senders.append(connection)
            wait_for(lambda: unread_by_service(service) == 0, timeout=30,
                     what="the first parts read")
            start = threading.Barrier(len(senders))

            def finish(connection):
                start.wait()
                try:
                    connection.sendall(body[first:])
                except OSError:
                    pass
                return answer_of(connection)
            with concurrent.futures.ThreadPoolExecutor(len(senders)) as pool:
                statuses = list(pool.map(finish, senders))
            assert 201 in statuses, (statuses, service.log())
            assert set(statuses) <= {201, 503, None}, statuses
        finally:
            for connection in senders:
                connection.close()


def test_a_quiet_running_run_keeps_its_stream_to_its_terminal_frame(tmp_path):
    # Every rollout answers after 2.5 s, so the running run writes nothing
    # for well past the stream's idle time-out, shortened to a second.
    with gepa_toy.task_container(tmp_path, slow_rollouts(2500)) as container_url, \
            running_service(tmp_path, settings={"websocket.idle_timeout": "1s"}) as service:
        run_id = submit(service, run_request(container_url))["run_id"]
        follower = WebSocket(service, f"/runs/{run_id}/ws", timeout=120)
        try:
            follower.send({"type": "subscribe", "kinds": ["*"]})
            frames = []
            while not frames or frames[-1] is not None and frames[-1]["type"] != "terminal":
                frames.append(follower.receive())
            assert frames[-1] is not None, [frame and frame["type"] for frame in frames]
            assert frames[-1]["run"]["status"] == "succeeded", frames[-1]
        finally:
            follower.close()
