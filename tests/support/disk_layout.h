// Where the launcher of the architecture under test finds its own files on its
// disk, as a stick for both kinds of machine lays them out: IA32's module, service
// and the image that does nothing in \EFI\diags\, where every stick has held them,
// x86-64's in \EFI\diags\X64\.
#pragma once

#include <string>

// The architecture's own folder, with its closing backslash.
inline const std::u16string ARCH_FOLDER = sizeof(void *) == 4 ? u"\\EFI\\diags\\" : u"\\EFI\\diags\\X64\\";
