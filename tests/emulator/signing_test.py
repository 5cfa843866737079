#!/usr/bin/env python3
"""Tests of the signing tools on the host: key pairs made here with openssl,
images signed with sbsign and checked with sbverify, the enrolment payloads
read field by field, and the disk builder's signing. Silent on success;
prints the failures otherwise.

Usage: signing_test.py BUILD_DIR (its image/BootRom.efi is the PE image signed)."""

import contextlib
import io
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

from emulator import make_disk, make_stick, signing
from tests.emulator import quiet_unittest

IMAGE = None  # set from the command line
EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "emulator")

# GUIDs of the authenticated variable format, as the UEFI specification gives them.
EFI_CERT_TYPE_PKCS7_GUID = uuid.UUID("4aafd29d-68df-49ee-8aa9-347d375665a7")
EFI_CERT_X509_GUID = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
WIN_CERT_TYPE_EFI_GUID = 0x0EF1


def is_signed_by(image, cert):
    """Returns whether `image` carries a valid signature made with the key of `cert`, as sbverify says."""
    return subprocess.run(["sbverify", "--cert", cert, image], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0

def _der(cert):
    """Returns a PEM certificate's DER bytes."""
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, check=True).stdout


class Signing(unittest.TestCase):
    """Key pairs, their checks and signed images."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp()
        cls.key, cls.cert = signing.make_key_pair(cls.keys)
        other = os.path.join(cls.keys, "other")
        os.makedirs(other)
        cls.other_key, cls.other_cert = signing.make_key_pair(other)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def _copy_image(self, name="image.efi", mode=0o640):
        """Returns a fresh copy of the unsigned PE image with the given mode."""
        path = os.path.join(self.work, name)
        shutil.copyfile(IMAGE, path)
        os.chmod(path, mode)
        return path

    def test_key_pair_made_here_is_private_and_checks(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode) & 0o077, 0, "the key is readable by others")
        signing.check_key_pair(self.key, self.cert)
        with self.assertRaises(signing.SigningError) as refused:
            signing.make_key_pair(self.keys)
        self.assertIn("exists", str(refused.exception))

    def test_bad_key_pairs_are_refused_with_the_reason(self):
        missing = os.path.join(self.work, "missing.key")
        rows = [((self.key, self.other_cert), "is not the key of the certificate"),
                ((self.cert, self.cert), "not a PEM private key"),
                ((self.key, self.key), "not a PEM X.509 certificate"),
                ((missing, self.cert), "is not a file"),
                ((self.keys, self.cert), "is not a file")]
        for pair, reason in rows:
            with self.subTest(pair=pair):
                with self.assertRaises(signing.SigningError) as refused:
                    signing.check_key_pair(*pair)
                self.assertIn(reason, str(refused.exception))

    def test_signed_in_place_keeps_its_mode_and_verifies_with_its_certificate_only(self):
        image = self._copy_image()
        self.assertFalse(is_signed_by(image, self.cert))
        signing.sign_image(image, image, self.key, self.cert)
        self.assertTrue(is_signed_by(image, self.cert))
        self.assertFalse(is_signed_by(image, self.other_cert))
        self.assertEqual(stat.S_IMODE(os.stat(image).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.work)), ["image.efi"])

    def test_signing_again_replaces_the_signature(self):
        image = self._copy_image()
        self.assertEqual(signing.sign_image(image, image, self.key, self.cert), 0)
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(signing.main(["--key", self.other_key, "--cert", self.other_cert, image]), 0)
        self.assertIn("its earlier signature was replaced", out.getvalue())
        self.assertEqual(signing.signature_count(image), 1)
        self.assertTrue(is_signed_by(image, self.other_cert))
        self.assertFalse(is_signed_by(image, self.cert))
        # A signed source gives a copy with one signature, and stays as it was.
        with open(image, "rb") as handle:
            before = handle.read()
        copy = os.path.join(self.work, "copy.efi")
        self.assertEqual(signing.sign_image(image, copy, self.key, self.cert), 1)
        self.assertEqual((signing.signature_count(copy), is_signed_by(copy, self.cert)), (1, True))
        with open(image, "rb") as handle:
            self.assertEqual(handle.read(), before)
        self.assertEqual(sorted(os.listdir(self.work)), ["copy.efi", "image.efi"])

    def test_a_key_pair_folder_is_made_for_it_but_not_the_folders_above(self):
        folder = os.path.join(self.work, "keys")
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(signing.main(["--make-key-pair", folder]), 0)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        signing.check_key_pair(os.path.join(folder, "db.key"), os.path.join(folder, "db.crt"))
        deeper = os.path.join(self.work, "missing", "keys")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(signing.main(["--make-key-pair", deeper]), 1)
        self.assertIn("cannot make the folder %s" % deeper, err.getvalue())
        self.assertFalse(os.path.exists(os.path.join(self.work, "missing")))
        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(signing.main(["--make-key-pair", ""]), 1)
        self.assertIn("no folder named for the key pair (an empty path)", err.getvalue())

    def test_a_file_that_cannot_be_signed_leaves_nothing(self):
        source = os.path.join(self.work, "text.efi")
        with open(source, "w") as handle:
            handle.write("not a PE image\n")
        target = os.path.join(self.work, "signed.efi")
        with self.assertRaises(signing.SigningError) as refused:
            signing.sign_image(source, target, self.key, self.cert)
        self.assertIn("sbsign failed", str(refused.exception))
        self.assertEqual(sorted(os.listdir(self.work)), ["text.efi"])

    def test_signed_copies_leave_the_sources_and_the_named_roles_alone(self):
        images = {role: self._copy_image(role + ".efi") for role in ("launcher", "module", "service")}
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        copies = signing.signed_copies(out, images, self.key, self.cert, leave_unsigned=("service",))
        self.assertEqual(copies["service"], images["service"])
        for role in ("launcher", "module"):
            self.assertEqual(os.path.dirname(copies[role]), out)
            self.assertTrue(is_signed_by(copies[role], self.cert))
        for path in images.values():
            self.assertFalse(is_signed_by(path, self.cert))
        with self.assertRaises(signing.SigningError):
            signing.signed_copies(out, images, self.key, self.cert, leave_unsigned=("stick",))

    def test_command_line_signs_in_place_and_refuses_a_bad_pair(self):
        image = self._copy_image()
        self.assertEqual(signing.main(["--key", self.key, "--cert", self.cert, image]), 0)
        self.assertTrue(is_signed_by(image, self.cert))
        fresh = self._copy_image("fresh.efi")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(signing.main(["--key", self.other_key, "--cert", self.cert, fresh]), 1)
        self.assertIn("is not the key of the certificate", err.getvalue())
        self.assertFalse(is_signed_by(fresh, self.other_cert))
        # A link or a directory among the files: nothing is signed, the link stays a link.
        link = os.path.join(self.work, "link.efi")
        os.symlink(fresh, link)
        for odd in (link, self.work):
            with self.subTest(path=odd), contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(signing.main(["--key", self.key, "--cert", self.cert, fresh, odd]), 1)
                self.assertIn("not a regular file", err.getvalue())
        self.assertTrue(os.path.islink(link))
        self.assertFalse(is_signed_by(fresh, self.cert))

    def test_enrolment_payloads_hold_the_certificate_under_an_authentication_header(self):
        payloads = signing.make_enrolment_payloads(self.work, self.key, self.cert)
        self.assertEqual(list(payloads), ["db", "KEK", "PK"])
        der = _der(self.cert)
        for name, path in payloads.items():
            with self.subTest(variable=name), open(path, "rb") as handle:
                data = handle.read()
            # EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID with a PKCS#7 signature.
            length, revision, kind = struct.unpack_from("<IHH", data, 16)
            self.assertEqual((revision, kind), (0x0200, WIN_CERT_TYPE_EFI_GUID))
            self.assertEqual(uuid.UUID(bytes_le=data[24:40]), EFI_CERT_TYPE_PKCS7_GUID)
            # Then the signature list: one X.509 certificate owned by the project's GUID.
            esl = data[16 + length:]
            list_size, header_size, signature_size = struct.unpack_from("<III", esl, 16)
            self.assertEqual(uuid.UUID(bytes_le=esl[:16]), EFI_CERT_X509_GUID)
            self.assertEqual((list_size, header_size, signature_size), (len(esl), 0, 16 + len(der)))
            self.assertEqual(uuid.UUID(bytes_le=esl[28:44]), uuid.UUID(signing.OWNER_GUID))
            self.assertEqual(esl[44:], der)

    def test_disk_builder_signs_on_the_way_and_changes_no_source(self):
        images = {role: self._copy_image(role + ".efi") for role in ("launcher", "module", "service")}
        disk = os.path.join(self.work, "disk.img")
        make_disk.build_disk(disk, images["launcher"], images["module"], images["service"], "cycles=1\n",
                             signing=(self.key, self.cert), leave_unsigned=("module",))
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        wanted = {make_disk.LAUNCHER_PATH: True, make_disk.MODULE_PATH: False,
                  make_disk.DEFAULT_SERVICE_DIR + "/" + make_disk.SERVICE_RELATIVE: True}
        for path, signed in wanted.items():
            with self.subTest(path=path):
                copy = os.path.join(self.work, "from-disk.efi")
                subprocess.run(["mcopy", "-o", "-i", disk, "::/" + path, copy], env=env, stdin=subprocess.DEVNULL,
                               check=True)
                self.assertEqual(is_signed_by(copy, self.cert), signed)
                os.remove(copy)
        for path in images.values():
            self.assertFalse(is_signed_by(path, self.cert))

    def test_stick_carries_signed_images_and_a_bad_pair_writes_nothing(self):
        build = os.path.join(self.work, "build")
        for folder, image in (("image", IMAGE), ("image-x64", IMAGE_X64)):
            os.makedirs(os.path.join(build, folder))
            for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi"):
                shutil.copyfile(image, os.path.join(build, folder, name))
        out = os.path.join(self.work, "stick.img")
        with self.assertRaises(make_stick.StickError) as refused:
            make_stick.make_stick(out, build, sign=(self.other_key, self.cert))
        self.assertIn("is not the key of the certificate", str(refused.exception))
        self.assertFalse(os.path.exists(out))
        make_stick.make_stick(out, build, sign=(self.key, self.cert))
        first, _ = make_stick.esp_partition(out)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        # Every image of both sets: a machine that enforces Secure Boot refuses any left unsigned.
        for path in ("EFI/BOOT/BOOTIA32.EFI", "EFI/diags/BootRom.efi",
                     "EFI/diags/Runtime_Files/EFI/Drivers/TestSupport.efi", "EFI/BOOT/BOOTX64.EFI",
                     "EFI/diags/X64/BootRom.efi", "EFI/diags/X64/Runtime_Files/EFI/Drivers/TestSupport.efi"):
            with self.subTest(path=path):
                copy = os.path.join(self.work, "from-stick.efi")
                with make_disk.fat_drive(out, first * 512) as (drive, descriptor):
                    subprocess.run(["mcopy", "-o", "-i", drive, "::/" + path, copy], env=env, stdin=subprocess.DEVNULL,
                                   check=True, pass_fds=(descriptor,))
                self.assertTrue(is_signed_by(copy, self.cert))
                os.remove(copy)

    def test_signed_sticks_differ_only_by_their_signatures(self):
        build = os.path.dirname(os.path.dirname(IMAGE))
        # Two keys whose certificates, and so whose signatures, are of one size (one subject, one serial).
        pairs = []
        for name in ("first", "second"):
            pairs.append((os.path.join(self.work, name + ".key"), os.path.join(self.work, name + ".crt")))
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days",
                            "3650", "-batch", "-subj", "/CN=Boot ROM diagnostics test key/", "-set_serial", "1",
                            "-keyout", pairs[-1][0], "-out", pairs[-1][1]], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        sticks = {}
        # The same key at another time of day and in another time zone gives the same bytes.
        for name, (key, cert), clock, zone in (("first", pairs[0], [], "UTC"),
                                               ("again", pairs[0], ["faketime", "-f", "2031-07-08 23:59:30"],
                                                "Asia/Tokyo"),
                                               ("second", pairs[1], [], "UTC")):
            out = os.path.join(self.work, name + ".img")
            subprocess.run(clock + [sys.executable, os.path.join(EMULATOR, "make_stick.py"), "--build-dir", build,
                                    "--sign-key", key, "--sign-cert", cert, out], env=dict(os.environ, TZ=zone),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            with open(out, "rb") as handle:
                sticks[name] = handle.read()
        self.assertEqual(sticks["again"], sticks["first"])
        self.assertEqual(len(sticks["second"]), len(sticks["first"]))
        # Where the other key may change bytes: each image's header checksum and certificate table (as its
        # PE header places them), and the list of the images' SHA-256 on the stick.
        first, _ = make_stick.esp_partition(os.path.join(self.work, "first.img"))
        with make_disk.fat_drive(os.path.join(self.work, "first.img"), first * 512) as (drive, fd):
            listed = subprocess.run(["mtype", "-i", drive, "::/" + make_disk.IMAGE_SUMS_PATH], pass_fds=(fd,),
                                    env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, text=True, check=True).stdout
        paths = [line.split("  ", 1)[1] for line in listed.splitlines()]
        self.assertEqual(len(paths), 6, "both sets' launcher, module and service")
        allowed = []
        for path in paths + [make_disk.IMAGE_SUMS_PATH]:
            placed = {}
            for name in ("first", "second"):
                copy = os.path.join(self.work, name + ".from-stick")
                with make_disk.fat_drive(os.path.join(self.work, name + ".img"), first * 512) as (drive, fd):
                    subprocess.run(["mcopy", "-o", "-i", drive, "::/" + path, copy], pass_fds=(fd,), check=True,
                                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), stdin=subprocess.DEVNULL)
                with open(copy, "rb") as handle:
                    data = handle.read()
                placed[name] = (sticks[name].find(data), data)
                self.assertEqual(sticks[name].count(data), 1, path)
            (at, data), (other_at, other) = placed["first"], placed["second"]
            self.assertEqual((other_at, len(other)), (at, len(data)), path)
            if path == make_disk.IMAGE_SUMS_PATH:
                allowed.append(range(at, at + len(data)))
                continue
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            optional = pe + 24
            directories = optional + (96 if struct.unpack_from("<H", data, optional)[0] == 0x10B else 112)
            table_at, table_size = struct.unpack_from("<II", data, directories + 8 * 4)
            self.assertGreater(table_size, 0, path)
            allowed += [range(at + optional + 64, at + optional + 68), range(at + table_at, at + table_at + table_size)]
        changed = [place for place, (a, b) in enumerate(zip(sticks["first"], sticks["second"])) if a != b]
        self.assertTrue(changed)
        self.assertEqual([place for place in changed if not any(place in area for area in allowed)], [])


if __name__ == "__main__":
    IMAGE = os.path.join(sys.argv[1], "image", "BootRom.efi")
    IMAGE_X64 = os.path.join(sys.argv[1], "image-x64", "BootRom.efi")
    quiet_unittest.run(__name__)
