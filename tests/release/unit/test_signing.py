"""When the release's signatures are made."""

import unittest

from vorlix_release.signing import signing_time

# gpg --with-colons --list-keys: a primary key that certifies, a signing
# subkey made after the commit, an expired signing subkey made later still.
COLONS = """tru::1:1797000000:0:3:1:5
pub:u:255:22:AAAA:1765000000:::u:::cC:::::ed25519:::0:
fpr:::::::::AAAA:
sub:u:255:22:BBBB:1766000000::::::s:::::ed25519::
sub:e:255:22:CCCC:1767000000::::::s:::::ed25519::
"""


class SigningTime(unittest.TestCase):
    def test_the_commits_time_or_the_newest_usable_signing_key(self):
        self.assertEqual(signing_time(COLONS, 1765500000), 1766000000)
        self.assertEqual(signing_time(COLONS, 1768000000), 1768000000)
        self.assertEqual(signing_time(COLONS.replace("sub:u:255:22:BBBB", "sub:r:255:22:BBBB"), 1765500000),
                         1765500000)


if __name__ == "__main__":
    unittest.main()
