"""The enrolment of the test keys that makes the firmware enforce Secure Boot."""

import os

from .. import make_disk, signing

from .console import Enrolment
from .disks import build_lock
from .outcome import RunError
from .qemu import check_ended, run_qemu


def enrol_keys(options, work, vars_copy, key, cert, log_dir, progress):
    """Boots the enrolment application of the Options' build once in their firmware with the variable
    store `vars_copy`, which must be in setup mode, to enrol `cert` as db, KEK and PK; the
    application resets the machine, so that the store's next boot has Secure Boot enforcing.
    Returns the Enrolment read from its console; raises RunError when a key was not enrolled."""
    build_dir, timeout = options.build_dir, options.time_limit()
    firmware = options.firmware.for_run(True)
    application = os.path.join(firmware.images(build_dir), "Enrol.efi")
    directory = os.path.join(work, "enrol")
    os.makedirs(directory)
    try:
        payloads = signing.make_enrolment_payloads(directory, key, cert)
        disk = os.path.join(work, "enrol.img")
        files = [(application, firmware.boot_file)]
        files += [(path, "%s/%s.auth" % (signing.PAYLOAD_DIR, name)) for name, path in payloads.items()]
        if not os.path.isfile(application):
            raise RunError(f"missing file: {application}")
        with build_lock(build_dir):
            make_disk.write_fat(disk, files, label="ENROL")
    except (signing.SigningError, make_disk.DiskError) as error:
        raise RunError(str(error)) from None
    log = os.path.join(log_dir, "enrol.log")
    progress.say("enrolling the test keys as PK, KEK and db (setup mode)")
    run = run_qemu(vars_copy, disk, work, log, timeout, progress, firmware=firmware)
    check_ended(run, log, timeout)
    enrolment = Enrolment(run.console)
    failure = enrolment.failure()
    if failure:
        raise RunError(f"enrolling the test keys failed: {failure}; console log: {log}")
    return enrolment
