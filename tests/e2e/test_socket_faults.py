"""Sockets that never become clients: connections that send no request, or only part of one, are
dropped after the handshake time-out without an answer; and more sockets than the connector's
descriptor limit allows neither stop the server nor make it spin, and it serves new clients once
they have gone."""

import asyncio
import resource
import socket
import threading
import time
import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client, console_barrier

e2e.enter_own_network()
PROGRAMS = e2e.programs()

HANDSHAKE_TIMEOUT = 10
# The numbers that hand tests met: 1,500 half-open sockets at a 1,024-descriptor limit.
DESCRIPTOR_LIMIT = 1024
IDLE_SOCKETS = 1500

boards = None
connector = None


def setUpModule():
    global boards, connector
    boards, connector = e2e.serve_for_module(PROGRAMS, 1)


def connected(data=b""):
    sock = socket.create_connection((e2e.HOST, e2e.PORT), timeout=e2e.TIMEOUT)
    if data:
        sock.sendall(data)
    return sock


def until_closed(sock, start, timeout):
    """(seconds from `start` until the connector closed the connection, the bytes it sent before)."""
    sock.settimeout(timeout)
    received = b""
    try:
        while chunk := sock.recv(4096):
            received += chunk
    except ConnectionResetError:
        pass
    return time.monotonic() - start, received


class HandshakeTimeOut(unittest.IsolatedAsyncioTestCase):
    async def test_a_socket_without_a_whole_request_is_dropped_without_an_answer(self):
        beginnings = {
            "nothing": b"",
            "the request line": b"GET /kvbrp HTTP/1.1\r\n",
            "headers without their end": b"GET /kvbrp HTTP/1.1\r\nHost: 127.0.0.1:1982\r\nUpgrade: websocket\r\n",
        }
        mark = connector.log.mark()
        results = {}
        threads = []
        # Times count from before each connect: the connector's time-out starts later, however
        # late the threads that wait here begin.
        for name, data in beginnings.items():
            def wait(start=time.monotonic(), sock=connected(data), name=name):
                results[name] = until_closed(sock, start, 3 * HANDSHAKE_TIMEOUT)
                sock.close()
            threads.append(threading.Thread(target=wait))
        # One that keeps sending a byte now and then is dropped all the same: the time-out is on
        # the whole handshake, not on each read.
        start = time.monotonic()
        trickling = connected(b"GET /kvbrp HTTP/1.1\r\n")

        def trickle():
            try:
                while time.monotonic() - start < 3 * HANDSHAKE_TIMEOUT:
                    trickling.sendall(b"X")
                    time.sleep(0.5)
            except OSError:
                pass
            results["a byte every half second"] = (time.monotonic() - start, b"")
            trickling.close()
        threads.append(threading.Thread(target=trickle))
        for thread in threads:
            thread.start()

        # Meanwhile a client is served as ever.
        client = await Client.open(connector.log)
        self.assertEqual(await client.ask({"type": "identify"}), e2e.IDENTIFICATION)
        await client.close()
        await asyncio.to_thread(lambda: [t.join() for t in threads])

        for name, (seconds, received) in results.items():
            with self.subTest(socket=name):
                self.assertEqual(received, b"")
                # Loose bounds: they tell "the handshake time-out" from "at once" or "never".
                self.assertGreater(seconds, HANDSHAKE_TIMEOUT * 0.75)
                self.assertLess(seconds, HANDSHAKE_TIMEOUT * 2)
        await console_barrier(connector.log)
        self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END, SUBSCRIPTION_END])


class DescriptorLimit(unittest.IsolatedAsyncioTestCase):
    async def test_the_server_outlasts_more_sockets_than_it_may_open(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = IDLE_SOCKETS + 100
        if soft < needed:
            if hard != resource.RLIM_INFINITY and hard < needed:
                self.skipTest(f"this process may open only {hard} descriptors")
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        pid = connector.pid
        if e2e.runs_sanitized(pid):
            # UBSan checks an object's dynamic type through a pipe of its own; with no descriptor
            # left it reports every type it has not seen yet as an invalid vptr and ends the program.
            self.skipTest("the sanitizers need descriptors of their own")
        before = e2e.proc_open_descriptors(pid)
        mark = connector.log.mark()
        # Only the soft limit: raising a hard limit again may take a capability the test lacks.
        old_limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, old_limit[1]))
        idle = []
        try:
            # The connects complete in the kernel's listen queue, whether or not the connector
            # can take them.
            idle = [connected() for _ in range(IDLE_SOCKETS)]
            e2e.wait_until(lambda: e2e.proc_open_descriptors(pid) >= DESCRIPTOR_LIMIT, "at the descriptor limit")

            # At the limit the waiting connections cannot be taken; a server that retried at once
            # would spin on the processor. A loaded machine only lowers this figure, so the loose
            # bound cannot fail for slowness; spinning takes a whole core.
            wall_start, cpu_start = time.monotonic(), e2e.proc_cpu_seconds(pid)
            await asyncio.sleep(2)
            wall, cpu = time.monotonic() - wall_start, e2e.proc_cpu_seconds(pid) - cpu_start
            print(f"\nat the descriptor limit: {cpu:.3f} s of processor time in {wall:.3f} s", flush=True)
            self.assertGreaterEqual(e2e.proc_open_descriptors(pid), DESCRIPTOR_LIMIT - 1)
            self.assertLess(cpu, 0.5 * wall)

            # A client that comes now waits in the queue and is served once the others have gone.
            waiting = asyncio.create_task(Client.open(connector.log))
            for sock in idle:
                sock.close()
            idle = []
            client = await waiting
            self.assertEqual(await client.ask({"type": "identify"}), e2e.IDENTIFICATION)
            await client.close()
            client = await Client.open(connector.log)
            self.assertEqual(await client.ask({"type": "identify"}), e2e.IDENTIFICATION)
            await client.close()
        finally:
            for sock in idle:
                sock.close()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old_limit)
        e2e.wait_until(lambda: e2e.proc_open_descriptors(pid) == before, f"back to {before} descriptors")
        connector.assert_running()
        await console_barrier(connector.log)
        self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END] * 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
