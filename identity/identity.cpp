// The build identity of this program: the texts of the header that the build writes, and the
// architecture of the types it is built with.
#include "identity/identity.h"

#include "build_identity.h"

const BUILD_IDENTITY gBuildIdentity = {BUILD_RELEASE, BUILD_COMMIT, BUILD_TREE, BUILD_VERSION_TEXT, EFI_ARCH_NAME};
