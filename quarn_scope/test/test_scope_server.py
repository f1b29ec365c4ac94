"""hover_lock_scope's server as the operator meets it, without a browser: the port it owns, the URL line it prints
into a log file, and the URL it prints again with --url. A private master; no hover_lock is needed.

    test_scope_server.py SCOPE_BINARY SOURCE_DIR OUT_DIR
"""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from waits import free_port, wait_for

SCOPE, SOURCE, OUT = (os.path.abspath(a) for a in sys.argv[1:4]) if len(sys.argv) > 3 else (None, None, None)
TIMEOUT = 30.0  # bound of every wait: the machine may be loaded
URL_LINE = re.compile(r"open (http://127\.0\.0\.1:(\d+)/\?token=(\w+))")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        return True
    except OSError:
        return False


def read(path):
    with open(path) as f:
        return f.read()


class ScopeServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        master_port = free_port()
        # No ROSCONSOLE_STDOUT_LINE_BUFFERED: the scope flushes its URL line by itself.
        cls.env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:%d" % master_port, ROS_HOSTNAME="127.0.0.1",
                       ROS_PACKAGE_PATH=SOURCE)
        cls.env.pop("ROSCONSOLE_STDOUT_LINE_BUFFERED", None)
        cls.master = subprocess.Popen(["rosmaster", "--core", "-p", str(master_port)], env=cls.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.port = free_port()
        cls.log_path = os.path.join(OUT, "first_scope.log")
        with open(cls.log_path, "w") as log:
            cls.first = subprocess.Popen([SCOPE, "_port:=%d" % cls.port], env=cls.env, stdout=log,
                                         stderr=subprocess.STDOUT)
        cls.ready = wait_for(lambda: accepts(cls.port))
        cls.ready_at = time.monotonic()

    @classmethod
    def tearDownClass(cls):
        for process in (cls.first, cls.master):
            process.terminate()
            try:
                process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        answer = response.status, response.reason, response.read().decode()
        connection.close()
        return answer

    def url_line(self):
        return URL_LINE.search(read(self.log_path))

    def test_url_line_reaches_a_log_file_within_a_second_of_the_page_being_ready(self):
        self.assertTrue(self.ready, read(self.log_path))
        found = wait_for(self.url_line, timeout=1.0 - (time.monotonic() - self.ready_at), step=0.01)
        self.assertTrue(found, read(self.log_path))
        self.assertEqual(self.port, int(found.group(2)))

    def test_url_prints_the_url_with_the_generated_token_again(self):
        found = wait_for(self.url_line)
        self.assertTrue(found, read(self.log_path))
        again = subprocess.run([SCOPE, "--url"], env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((0, found.group(1)), (again.returncode, again.stdout.strip()), again.stderr)
        absent = subprocess.run([SCOPE, "--url", "no_such_scope"], env=self.env, capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertEqual(1, absent.returncode)
        self.assertIn("no hover_lock_scope serves as /no_such_scope", absent.stderr)

    def test_second_scope_on_the_port_exits_1_with_one_line_and_the_first_keeps_every_request(self):
        found = wait_for(self.url_line)
        self.assertTrue(found, read(self.log_path))
        second = subprocess.run([SCOPE, "__name:=second_scope", "_port:=%d" % self.port], env=self.env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(1, second.returncode, second.stdout + second.stderr)
        lines = (second.stdout + second.stderr).strip().splitlines()
        self.assertEqual(1, len(lines), lines)
        self.assertIn("FATAL", lines[0])
        self.assertIn("port %d: the port is taken" % self.port, lines[0])
        # The first scope's token passes every time: an empty edit is refused for itself, never for the token.
        headers = {"X-Scope-Token": found.group(3), "Content-Type": "application/json"}
        answers = [self.request("POST", "/apply", "{}", headers) for _ in range(16)]
        self.assertEqual([(400, "Bad Request")] * 16, [a[:2] for a in answers])
        self.assertEqual("nothing to apply", json.loads(answers[0][2])["message"])

    def test_refusals_carry_their_own_reason_phrase(self):
        self.assertEqual((403, "Forbidden"), self.request("POST", "/apply", "{}")[:2])
        self.assertEqual((404, "Not Found"), self.request("GET", "/nowhere")[:2])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
