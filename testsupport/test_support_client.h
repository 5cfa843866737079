// The module's side of the test-support service: the binding and the forwarders.
// Every call to the service goes through a forwarder that reads gTestSupport at
// call time and passes its arguments on unchanged.
#pragma once

#include "test_support.h"

extern TEST_SUPPORT_PROTOCOL *gTestSupport;

EFI_STATUS TestSupportOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context);
EFI_STATUS TestSupportCloseContext(EFI_HANDLE ImageHandle);
EFI_STATUS TestSupportRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                    const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration);
EFI_STATUS TestSupportUnregisterTests(EFI_HANDLE ImageHandle);
EFI_STATUS TestSupportReportResult(UINT32 Value, UINT32 Kind, UINT32 Code);
// Formats Format into a 256-byte buffer and passes W, X, Y, Z and the text to slot 37.
EFI_STATUS TestSupportWriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Format, ...);
// Passes the tags, Format and the argument list behind it to slot 38.
EFI_STATUS TestSupportWriteTagged(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, ...);
