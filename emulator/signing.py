#!/usr/bin/env python3
"""Secure Boot signing for the stick and the emulator run: signs EFI images
with a key and certificate the user gives (sbsign), makes a throwaway key
pair (openssl), and the authenticated payloads that enrol a certificate as a
machine's PK, KEK and db (efitools' cert-to-efi-sig-list and
sign-efi-sig-list).

As a command: signing.py --key KEY --cert CERT IMAGE... signs each image in
place; signing.py --make-key-pair DIR writes DIR/db.key and DIR/db.crt."""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "emulator.signing"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 2)[0]))

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from . import source_date

# Owner of the signature list entries the project makes; any fixed GUID would do.
OWNER_GUID = "5a3e1b24-8c0f-4d7e-9b61-2f48c7d0a913"
# The variables a test key is enrolled as, in the order they are set: the platform key last,
# since setting it ends setup mode.
ENROLLED = ("db", "KEK", "PK")
# Where the enrolment application finds the payloads, as NAME.auth, on its own disk.
PAYLOAD_DIR = "EFI/enrol"
TOOLS = {"sbsign": "sbsigntool", "sbverify": "sbsigntool", "sbattach": "sbsigntool", "openssl": "openssl",
         "cert-to-efi-sig-list": "efitools", "sign-efi-sig-list": "efitools", "faketime": "faketime"}


class SigningError(Exception):
    """A key, a certificate or an image could not be used or made."""


def _require(tool):
    """Raises SigningError, naming the package that brings it, when `tool` is not on the search path."""
    if shutil.which(tool) is None:
        raise SigningError(f"{tool} not found (scripts/setup.sh installs {TOOLS[tool]})")


def _run(args, env=None, tool=None):
    """Runs one tool with an argument list (in the environment `env`, or this one), never on the
    terminal; returns its output or raises SigningError with it, naming `tool` (the first argument
    when not given)."""
    _require(args[0])
    tool = tool or args[0]
    result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", env=env)
    if result.returncode != 0:
        raise SigningError(f"{tool} failed: {result.stdout.strip()}")
    return result.stdout


def check_pair_options(parser, key, cert):
    """Refuses, through the argparse `parser`, a --sign-key without its --sign-cert or the other way
    round, and either naming no file; returns nothing."""
    if (key is None) != (cert is None):
        parser.error("--sign-key and --sign-cert go together")
    for path in (key, cert):
        if path is not None and not os.path.isfile(path):
            parser.error("not a file: %s" % path)


def check_key_pair(key, cert):
    """Checks that `key` is a private key and `cert` a certificate that belong together (both PEM);
    raises SigningError saying what is wrong."""
    for what, path in (("key", key), ("certificate", cert)):
        if not os.path.isfile(path):
            raise SigningError(f"signing {what} is not a file: {path}")
        if not os.access(path, os.R_OK):
            raise SigningError(f"signing {what} cannot be read: {path}")
    try:
        from_key = _run(["openssl", "pkey", "-in", key, "-pubout", "-passin", "pass:"])
    except SigningError:
        raise SigningError(f"{key}: not a PEM private key without a passphrase") from None
    try:
        from_cert = _run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"])
    except SigningError:
        raise SigningError(f"{cert}: not a PEM X.509 certificate") from None
    if from_key.strip() != from_cert.strip():
        raise SigningError(f"{key} is not the key of the certificate {cert}")


def signature_count(image):
    """Returns how many signatures `image` carries; 0 for a file that is no PE image (sbsign then says
    what is wrong with it). Raises SigningError when sbverify is missing."""
    try:
        listing = _run(["sbverify", "--list", image])
    except SigningError:
        if shutil.which("sbverify") is None:
            raise
        return 0
    return len(re.findall(r"^signature \d+$", listing, re.M))


def signing_clock():
    """Returns the argument list that runs a tool with its clock stopped at source_date's time, and the
    environment it runs in (UTC): the signature's signing time is then the same at every signing, and
    so are its bytes. Raises SigningError for a bad SOURCE_DATE_EPOCH."""
    try:
        seconds = source_date.source_date()
    except source_date.SourceDateError as error:
        raise SigningError(str(error)) from None
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))
    return ["faketime", "-f", stamp], dict(os.environ, TZ="UTC0")


def sign_image(source, target, key, cert):
    """Writes `source` signed with key and certificate to `target`, which may be the same file:
    the signed copy is written beside it and moved into place. The signatures `source` already
    carries are replaced, not added to. The same image, key and source_date give the same bytes.
    Returns how many were replaced; raises SigningError."""
    directory = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(prefix=".signing-", suffix=".efi", dir=directory)
    os.close(handle)
    unsigned = temporary + ".unsigned"
    try:
        replaced = signature_count(source)
        if replaced:
            # The copy to sign loses its signatures first: sbsign would add one more to them.
            shutil.copyfile(source, unsigned)
            for _ in range(replaced):
                _run(["sbattach", "--remove", unsigned])
            if signature_count(unsigned):
                raise SigningError(f"{source}: its signatures could not be removed")
        clock, env = signing_clock()
        _require("sbsign")
        _run(clock + ["sbsign", "--key", key, "--cert", cert, "--output", temporary, unsigned if replaced else source],
             env, "sbsign")
        shutil.copymode(source, temporary)
        os.replace(temporary, target)
    finally:
        for path in (temporary, unsigned):
            if os.path.exists(path):
                os.remove(path)
    return replaced


def signed_copies(directory, images, key, cert, leave_unsigned=()):
    """Signs each of `images` ({role: path}) into `directory`, except the roles named in
    `leave_unsigned`; returns {role: path of what goes on the disk}. Raises SigningError."""
    unknown = set(leave_unsigned) - set(images)
    if unknown:
        raise SigningError("nothing to leave unsigned: " + ", ".join(sorted(unknown)))
    copies = {}
    for role, path in images.items():
        if role in leave_unsigned:
            copies[role] = path
        else:
            copies[role] = os.path.join(directory, role + ".signed.efi")
            sign_image(path, copies[role], key, cert)
    return copies


def make_key_pair(directory, name="db", subject="/CN=Boot ROM diagnostics test key/"):
    """Writes a new RSA 2048 key and a self-signed certificate for it as NAME.key and NAME.crt
    (PEM) in `directory`, which is made (readable by its owner alone) when it is missing, though
    not the folders above it; returns (key, cert). Raises SigningError."""
    if not directory:
        raise SigningError("no folder named for the key pair (an empty path)")
    if not os.path.isdir(directory):
        try:
            os.mkdir(directory, 0o700)
        except OSError as error:
            raise SigningError(f"cannot make the folder {directory}: {error.strerror}") from None
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".crt")
    for path in (key, cert):
        if os.path.lexists(path):
            raise SigningError(f"{path} exists; it is not replaced")
    _run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
          "-batch", "-subj", subject, "-keyout", key, "-out", cert])
    return key, cert


def make_enrolment_payloads(directory, key, cert):
    """Writes into `directory` the authenticated payloads that enrol `cert` as db, KEK and PK,
    each signed with `key` (the certificate is its own platform key); returns {name: path} in
    the order they must be set. Raises SigningError."""
    signature_list = os.path.join(directory, "cert.esl")
    _run(["cert-to-efi-sig-list", "-g", OWNER_GUID, cert, signature_list])
    payloads = {}
    for name in ENROLLED:
        payloads[name] = os.path.join(directory, name + ".auth")
        _run(["sign-efi-sig-list", "-g", OWNER_GUID, "-k", key, "-c", cert, name, signature_list,
              payloads[name]])
    return payloads


def main(argv):
    """Command-line entry: signs images in place or makes a key pair; returns the exit status."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--key", help="signing key (PEM, no passphrase)")
    parser.add_argument("--cert", help="certificate of the signing key (PEM)")
    parser.add_argument("--make-key-pair", metavar="DIR", help="write a new key pair as DIR/db.key, DIR/db.crt")
    parser.add_argument("images", nargs="*", help="EFI images to sign in place")
    args = parser.parse_args(argv)
    try:
        if args.make_key_pair is not None:
            if args.images or args.key or args.cert:
                parser.error("--make-key-pair takes no other argument")
            key, cert = make_key_pair(args.make_key_pair)
            print(f"signing: wrote {key} and {cert}")
            return 0
        if not (args.key and args.cert and args.images):
            parser.error("give --key, --cert and at least one image")
        check_key_pair(args.key, args.cert)
        # Only regular files are replaced: a link would be replaced by a signed copy of what it names.
        for image in args.images:
            if not os.path.lexists(image) or not stat.S_ISREG(os.lstat(image).st_mode):
                raise SigningError(f"not a regular file: {image}")
        for image in args.images:
            if sign_image(image, image, args.key, args.cert):
                print(f"signing: {image}: its earlier signature was replaced")
    except (SigningError, OSError) as error:
        print(f"signing: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
