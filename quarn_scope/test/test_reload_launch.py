"""hover_lock_reload.launch against a running hover_lock, as an operator runs it: a private master, the node started by
hover_lock.launch, and the reload launch with a configuration the node refuses and one it takes.

    test_reload_launch.py SOURCE_DIR DEVEL_PREFIX OUT_DIR
"""
import os
import subprocess
import sys
import unittest

from waits import free_port, wait_for

SOURCE, DEVEL, OUT = (os.path.abspath(a) for a in sys.argv[1:4]) if len(sys.argv) > 3 else (None, None, None)
TIMEOUT = 60.0  # bound of every wait: the machine may be loaded
EXAMPLE = os.path.join(SOURCE or "", "quarn_dev", "config", "hover_lock_mode1.xml")
X_GAINS = '<pid_config_x type="vector" value="2.24 0.302 0.6"/>'


class ReloadLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        port = free_port()
        cls.env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:%d" % port, ROS_HOSTNAME="127.0.0.1",
                       ROS_PACKAGE_PATH=SOURCE, PATH=os.path.join(DEVEL, "bin") + ":" + os.environ["PATH"],
                       CMAKE_PREFIX_PATH=DEVEL + ":" + os.environ.get("CMAKE_PREFIX_PATH", ""))
        os.environ.update({k: cls.env[k] for k in ("ROS_MASTER_URI", "ROS_HOSTNAME")})
        with open(EXAMPLE) as f:
            cls.example = f.read()
        cls.log = open(os.path.join(OUT, "node.log"), "w")
        cls.node = subprocess.Popen(["roslaunch", "-p", str(port), "quarn_dev", "hover_lock.launch",
                                     "config:=" + EXAMPLE], env=cls.env,
                                    stdout=cls.log, stderr=subprocess.STDOUT, start_new_session=True)
        import rosgraph
        cls.master = rosgraph.Master("/reload_launch_test")
        # The node's ~reload once it is up; hover_lock_reload itself waits for it too.
        found = wait_for(lambda: cls.master.is_online() and cls.service_up())
        if not found:
            cls.tearDownClass()
            raise AssertionError("hover_lock did not start")

    @classmethod
    def service_up(cls):
        return any(name == "/hover_lock/reload" for name, _ in cls.master.getSystemState()[2])

    @classmethod
    def tearDownClass(cls):
        cls.node.terminate()
        try:
            cls.node.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(cls.node.pid, 9)
            cls.node.wait()
        cls.log.close()

    def reload(self, x_gains):
        """Runs the reload launch with the example whose x gains are x_gains; its status and output."""
        path = os.path.join(OUT, "x_gains.xml")
        with open(path, "w") as f:
            f.write(self.example.replace(X_GAINS, x_gains))
        done = subprocess.run(["roslaunch", "quarn_scope", "hover_lock_reload.launch", "config:=" + path], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
        return done.returncode, done.stdout

    def test_refused_configuration_exits_1_and_leaves_the_running_text_in_the_parameter(self):
        status, output = self.reload('<pid_config_x type="vector" value="1 2"/>')
        self.assertEqual(1, status, output)
        self.assertIn("hover_lock refused", output)
        self.assertEqual(self.example, self.master.getParam("/hover_lock_config"))

    def test_accepted_configuration_exits_0_without_a_banner(self):
        status, output = self.reload('<pid_config_x type="vector" value="2.24 0.302 0.5"/>')
        self.assertEqual(0, status, output)
        self.assertIn("hover_lock runs", output)
        self.assertNotIn("REQUIRED", output)
        self.assertIn('value="2.24 0.302 0.5"', self.master.getParam("/hover_lock_config"))
        self.assertEqual(0, self.reload(X_GAINS)[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
