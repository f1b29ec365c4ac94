"""The scope's page in headless chromium against the simulated hold: a private master, hover_lock publishing its
state, vehicle_sim and hover_lock_scope, all started by roslaunch as an operator starts them. Any error in the
browser's console fails the test.

    test_scope_browser.py SOURCE_DIR DEVEL_PREFIX OUT_DIR

OUT_DIR receives the page's screenshot and the processes' log.
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree

from waits import free_port, wait_for

SOURCE, DEVEL, OUT = (os.path.abspath(a) for a in sys.argv[1:4]) if len(sys.argv) > 3 else (None, None, None)
TIMEOUT = 60.0  # bound of every wait: the machine may be loaded
NEW_KP = 1.5    # the x gain the test applies


def example_x_gains():
    """kp, ki, kd of x in the example configuration the simulated hold runs on."""
    root = xml.etree.ElementTree.parse(os.path.join(SOURCE, "quarn_dev", "config", "hover_lock_mode1.xml")).getroot()
    return x_gains_of(root)


def x_gains_of(root):
    return [float(v) for v in root.find("pid_config_x").get("value").split()]


class StateLog:
    """Every ~state message with the time it arrived here."""

    def __init__(self, topic, message_type):
        import rospy
        self.lock = threading.Lock()
        self.messages = []
        self.subscriber = rospy.Subscriber(topic, message_type, self.add, queue_size=100)

    def add(self, message):
        with self.lock:
            self.messages.append((time.monotonic(), message))

    def since(self, moment):
        with self.lock:
            return [m for t, m in self.messages if t >= moment]


def proportional_gain_fits(message, kp):
    """Whether the x controller's proportional term is kp times its error (error = -measure)."""
    return abs(message.proportional[0] + kp * message.measure[0]) <= 1e-9 * max(1.0, abs(message.measure[0]))


class ScopeInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        port = free_port()
        env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:%d" % port, ROS_HOSTNAME="127.0.0.1",
                   ROS_PACKAGE_PATH=SOURCE, CMAKE_PREFIX_PATH=DEVEL + ":" + os.environ.get("CMAKE_PREFIX_PATH", ""),
                   ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        os.environ.update({k: env[k] for k in ("ROS_MASTER_URI", "ROS_HOSTNAME")})
        cls.log_path = os.path.join(OUT, "launch.log")
        cls.log = open(cls.log_path, "w")
        # A process group of its own: stopped whole, by its id, at the end.
        cls.launch = subprocess.Popen(["roslaunch", "-p", str(port), "quarn_scope", "hover_lock_sim_with_scope.launch",
                                       "port:=0"],
                                      env=env, stdout=cls.log, stderr=subprocess.STDOUT, start_new_session=True)
        found = wait_for(lambda: re.search(r"open (http://127\.0\.0\.1:(\d+)/)\?token=(\w+)", cls.output()))
        if not found:
            cls.tearDownClass()
            raise AssertionError("the scope printed no URL:\n" + cls.output())
        cls.base, cls.port, cls.token = found.group(1), int(found.group(2)), found.group(3)
        cls.url = found.group(0)[len("open "):]

        sys.path.insert(0, os.path.join(DEVEL, "lib", "python3", "dist-packages"))
        import rospy
        from quarn_common.msg import ControllerState
        rospy.init_node("scope_browser_test", anonymous=True, disable_signals=True)
        cls.states = StateLog("/hover_lock/state", ControllerState)

        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.profile = tempfile.TemporaryDirectory()
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--window-size=1400,1100", "--user-data-dir=" + cls.profile.name):
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_script_timeout(TIMEOUT)
        cls.driver.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        if getattr(cls, "profile", None):
            cls.profile.cleanup()
        try:
            import rospy
            rospy.signal_shutdown("test over")
        except ImportError:
            pass
        cls.launch.send_signal(signal.SIGINT)
        try:
            cls.launch.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(cls.launch.pid, signal.SIGKILL)
            cls.launch.wait()
        cls.log.close()

    @classmethod
    def output(cls):
        with open(cls.log_path) as f:
            return f.read()

    def tearDown(self):
        self.assertEqual([], self.console_errors())

    def console_errors(self):
        """The errors the page logged in the browser's console since the last call."""
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def page(self, expression):
        return self.driver.execute_script("return " + expression)

    def post(self, path, body, headers):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        answer = response.status, response.read().decode()
        connection.close()
        return answer

    def x_gain_now(self):
        """The proportional gain the x controller runs on, from the next state with a measure off zero."""
        start = time.monotonic()
        message = wait_for(lambda: next((m for m in self.states.since(start) if abs(m.measure[0]) > 1e-6), None))
        self.assertIsNotNone(message, "no ~state message:\n" + self.output())
        return -message.proportional[0] / message.measure[0]

    def test_1_page_plots_the_moving_vehicle_and_shows_diagnostics_ok(self):
        points = "scope.charts[0].data.datasets[0].data.length"
        self.assertTrue(wait_for(lambda: self.page(points) > 10), self.output())
        before = self.page(points)
        self.assertTrue(wait_for(lambda: self.page(points) > before + 10), "the charts gained no points")
        badge = wait_for(lambda: self.page("document.getElementById('diagnostics').textContent").startswith("OK")
                         and self.page("document.getElementById('diagnostics').textContent"))
        self.assertTrue(badge, self.page("document.getElementById('diagnostics').textContent"))
        shown = wait_for(lambda: self.page("document.getElementById('now-pid_config_x').textContent"))
        self.assertEqual(example_x_gains(), [float(v) for v in shown.split()])
        self.driver.save_screenshot(os.path.join(OUT, "hover_lock_scope.png"))

    def test_1_every_chart_axis_has_a_title_with_a_unit_and_the_terms_show_on_request(self):
        titles = self.page("scope.charts.map((c) => Object.values(c.options.scales).map((s) => s.title.text))")
        for axis, chart in zip(("m", "m", "m", "rad"), titles):
            self.assertEqual(["measure (%s)" % axis, "terms, output, command (%s/s)" % axis,
                              "time before the latest step (s)"], chart)
        shown = "scope.charts[3].data.datasets.filter((d) => !d.hidden).map((d) => d.label)"
        self.assertEqual(["measure", "output", "command", "saturated"], self.page(shown))
        self.driver.find_element("id", "terms").click()
        self.assertEqual(7, len(self.page(shown)))
        self.driver.find_element("id", "terms").click()
        self.assertEqual(4, len(self.page(shown)))

    def test_2_apply_without_token_or_from_another_site_is_refused_and_changes_nothing(self):
        body = json.dumps({"pid_config_x": [NEW_KP, 0.3, 0.5]})
        status = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('apply', {method: 'POST', body: arguments[0], headers: {'Content-Type': 'application/json'}})"
            ".then((r) => done(r.status), (e) => done(String(e)));", body)
        self.assertEqual(403, status)
        # The refusal the page asked for is the one error its console may show.
        errors = self.console_errors()
        self.assertEqual(1, len(errors), errors)
        self.assertIn("/apply - Failed to load resource: the server responded with a status of 403", errors[0])
        own = "127.0.0.1:%d" % self.port
        for headers in ({"Origin": "http://evil.example", "Host": own},
                        {"Host": "evil.example:%d" % self.port},
                        {"X-Scope-Token": self.token[:-1] + ("0" if self.token[-1] != "0" else "1"), "Host": own}):
            status, answer = self.post("/apply", body, dict(headers, **{"Content-Type": "application/json"}))
            self.assertEqual(403, status, (headers, answer))
            self.assertFalse(json.loads(answer)["success"])
        status, answer = self.post("/apply", json.dumps({"pid_config_x": [1, 2, "nan"]}),
                                   {"X-Scope-Token": self.token, "Host": own})
        self.assertEqual(400, status, answer)
        self.assertIn("pid_config_x needs 3 finite numbers", answer)
        self.assertAlmostEqual(example_x_gains()[0], self.x_gain_now(), places=9)

    def test_3_apply_with_token_changes_the_running_gain_within_a_second(self):
        import rosservice
        self.assertIn("/hover_lock/reload", rosservice.get_service_list())
        field = self.driver.find_element("id", "pid_config_x-0")
        field.clear()
        field.send_keys(str(NEW_KP))
        clicked = time.monotonic()
        self.driver.find_element("id", "apply").click()
        changed = wait_for(lambda: any(abs(m.measure[0]) > 1e-6 and proportional_gain_fits(m, NEW_KP)
                                       for m in self.states.since(clicked)), timeout=5.0)
        delay = time.monotonic() - clicked
        answer = wait_for(lambda: self.page("document.getElementById('answer').textContent"))
        self.assertTrue(changed, "the x gain did not change; the page says: %s\n%s" % (answer, self.output()))
        self.assertLess(delay, 1.0)
        self.assertTrue(answer.startswith("applied: "), answer)
        self.assertIn("pid_config_x", answer)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request("GET", "/config.xml")
        config = connection.getresponse().read().decode()
        connection.close()
        self.assertEqual([NEW_KP] + example_x_gains()[1:], x_gains_of(xml.etree.ElementTree.fromstring(config)))
        self.assertIn("<!-- Gains per axis", config)  # the operator's comments stay
        self.assertTrue(wait_for(lambda: self.page("document.getElementById('now-pid_config_x').textContent")
                                 == "1.5 0.302 0.6"), "the running column does not show the applied gains")
        self.driver.save_screenshot(os.path.join(OUT, "hover_lock_scope_applied.png"))
        print("apply to new gain in ~state: %.3f s" % delay)

    def test_4_the_scope_runs_ten_steps_of_niceness_below_the_node(self):
        import rosgraph
        import xmlrpc.client

        def niceness(node):
            uri = rosgraph.Master("/scope_browser_test").lookupNode(node)
            _, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/scope_browser_test")
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[16])

        self.assertEqual(min(19, niceness("/hover_lock") + 10), niceness("/hover_lock_scope"))

    def test_5_sign_changes_and_large_factors_are_held_back_until_confirmed(self):
        kp = self.page("scope.running.pid_config_x[0]")
        headers = {"X-Scope-Token": self.token, "Host": "127.0.0.1:%d" % self.port}
        for gains, reason in (([-kp, 0.302, 0.6], "pid_config_x kp changes sign"),
                              ([4 * kp, 0.302, 0.6], "pid_config_x kp changes by more than a factor of 3"),
                              ([1e300, 0.302, 0.6], "pid_config_x kp 1e+300 is outside")):
            status, answer = self.post("/apply", json.dumps({"pid_config_x": gains}), headers)
            self.assertEqual(200, status, answer)
            self.assertTrue(json.loads(answer)["confirm"])
            self.assertIn(reason, json.loads(answer)["reasons"][0])
        self.assertAlmostEqual(kp, self.x_gain_now(), places=9)
        status, answer = self.post("/apply", json.dumps({"pid_config_x": [kp / 4, 0.302, 0.6], "confirm": True}),
                                   headers)
        self.assertEqual(200, status, answer)
        self.assertAlmostEqual(kp / 4, self.x_gain_now(), places=9)

    def test_6_the_page_asks_in_a_dialog_and_applies_only_when_confirmed(self):
        self.assertIsNone(self.page("document.getElementById('desired_pose-3')"))  # entries the node does not read
        kp = self.page("scope.running.pid_config_x[0]")
        field = self.driver.find_element("id", "pid_config_x-0")
        field.clear()
        field.send_keys(str(kp * 4))
        dialog_open = "document.getElementById('confirm').open"
        for button, expected_kp in (("confirm-cancel", kp), ("confirm-apply", kp * 4)):
            self.driver.find_element("id", "apply").click()
            self.assertTrue(wait_for(lambda: self.page(dialog_open)), "no dialog")
            self.assertIn("kp changes by more than a factor of 3",
                          self.page("document.getElementById('confirm-why').textContent"))
            self.driver.find_element("id", button).click()
            self.assertTrue(wait_for(lambda: self.page("scope.running.pid_config_x[0]") == expected_kp
                                     and not self.page(dialog_open)), button)
            self.assertAlmostEqual(expected_kp, self.x_gain_now(), places=9)
        self.assertTrue(self.page("document.getElementById('answer').textContent").startswith("applied: "))

    def test_7_filters_are_edited_where_the_configuration_has_them_and_limits_shown_at_their_defaults(self):
        self.assertEqual("1 10 (default)", self.page("document.getElementById('now-pid_limits_x').textContent"))
        self.assertTrue(self.page("document.getElementById('pid_limits_x-0').disabled"))
        field = self.driver.find_element("id", "pid_filter_x-0")
        self.assertTrue(field.is_enabled())
        field.clear()
        field.send_keys("0.375")
        self.driver.find_element("id", "apply").click()
        self.assertTrue(wait_for(lambda: self.page("document.getElementById('now-pid_filter_x').textContent")
                                 == "0.375"), self.page("document.getElementById('answer').textContent"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
