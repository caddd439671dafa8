"""A secret reaches the one command that uses it, on its descriptor 3."""

import os
import unittest

from vorlix_release.tools import with_secret

SHOW = 'cat <&3; printf "|"; cat /proc/self/cmdline /proc/self/environ | tr "\\0" " "'


class Secrets(unittest.TestCase):
    def test_on_descriptor_3_and_nowhere_else_whichever_descriptors_are_open(self):
        for occupied in (False, True):
            with self.subTest(descriptor_3_open_before=occupied):
                held = os.open(os.devnull, os.O_RDONLY) if occupied else None
                try:
                    result = with_secret(["sh", "-c", SHOW], "secret-passphrase", capture_output=True, text=True)
                finally:
                    if held is not None:
                        os.close(held)
                read, rest = result.stdout.split("|", 1)
                self.assertEqual(read, "secret-passphrase")
                self.assertNotIn("secret-passphrase", rest)


if __name__ == "__main__":
    unittest.main()
