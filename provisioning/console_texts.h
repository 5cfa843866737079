// The console messages of loading, starting, counting and unloading drivers, in one place. They are
// the module's output, not prose: technicians and the tools that read the console match them, and
// tests pin them, so each stays as it stands, character for character, its directives included. Each
// is aligned as its characters are: the x86-64 compiler would otherwise pad every one to 16 bytes. A
// status is shown in its full width: 8 hex digits on IA32, 16 on x86-64 (UINTN_FORMAT_LENGTH).
#pragma once

#include "efi.h"

// The path that PrefixRuntimeFilePath composes does not fit: the bytes needed, the bytes given.
alignas(CHAR16) inline constexpr CHAR16 TEXT_PATH_BUFFER_TOO_SMALL[] =
    u"PrefixRuntimeFilePath: Buffer Too Small needed: %d, have: %d\n";
// Creating a reference count failed: SetVariable's status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_REF_CREATE_FAILED[] = u"ERROR Status: 0x%" UINTN_FORMAT_LENGTH u"x\n";
// Reading a reference count failed: GetVariable's status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_REF_READ_FAILED[] =
    u"_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x%" UINTN_FORMAT_LENGTH u"x\n";
// A loaded image's protocol could not be read: HandleProtocol's status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_HANDLE_PROTOCOL_ERROR[] = u"HandleProtocol Error: 0x%" UINTN_FORMAT_LENGTH u"x\n";
// A loaded driver is of a code type that is not started: the type.
alignas(CHAR16) inline constexpr CHAR16 TEXT_BAD_IMAGE_CODE_TYPE[] = u"Bad ImageCodeType: 0x%x\n";
// StartImage failed: its status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_START_FAILED[] = u"LoadDriver Image Start Failed: 0x%" UINTN_FORMAT_LENGTH u"x\n";
// Releasing a holder's count failed: the count's status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_REF_RELEASE_FAILED[] = u"Error from _UpdateDriverRef: 0x%" UINTN_FORMAT_LENGTH u"x\n";
// UnloadImage failed: its status.
alignas(CHAR16) inline constexpr CHAR16 TEXT_UNLOAD_FAILED[] = u"UnloadImage Error: 0x%" UINTN_FORMAT_LENGTH u"x\n";
