// Which build of the diagnostics a program is: the release, the commit and whether its tree was
// clean (as tools/build_identity.py found them when it was built), and the architecture it was built
// for. The launcher and the host tools carry it; the module does not.
#pragma once

#include "efi.h"

// One build's identity; every text is printable ASCII.
struct BUILD_IDENTITY {
  const CHAR8 *Version;       // the release the README states, "1.0.0"
  const CHAR8 *Commit;        // the commit's first 12 hex digits, or "" when unknown
  const CHAR8 *Tree;          // "clean" or "modified", or "" when unknown
  const CHAR8 *Text;          // "1.0.0 (commit 0123456789ab, clean)", or "1.0.0 (commit unknown)"
  const CHAR8 *Architecture;  // "IA32" or "X64", the name the firmware's boot file gives it
};

// This program's build.
extern const BUILD_IDENTITY gBuildIdentity;
