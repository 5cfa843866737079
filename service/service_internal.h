// Routines that the service's source files share with each other: the slot
// routines that driver.cpp puts into the table, and each part's reset.
#pragma once

#include "service/test_support_service.h"

// context.cpp
EFI_STATUS EFIAPI TsOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context);
EFI_STATUS EFIAPI TsCloseContext(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI TsGetContextAttribute(EFI_HANDLE ModuleHandle, const CHAR16 *Name, CHAR16 *Value,
                                        UINTN *BufferChars);
UINTN EFIAPI TsContextCount();
VOID TsCloseUnloadedContexts();
VOID TsResetContexts();

// registry.cpp
EFI_STATUS EFIAPI TsRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                  const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration);
EFI_STATUS EFIAPI TsUnregisterTests(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI TsReportResult(UINTN Value, UINT32 Kind, UINT32 Code);
EFI_STATUS EFIAPI TsRunTests(EFI_HANDLE ModuleHandle);
UINTN EFIAPI TsResultCountSlot();
EFI_STATUS EFIAPI TsGetResult(UINTN Index, TS_RESULT *Result);
UINTN EFIAPI TsRegistrationCount();
EFI_STATUS EFIAPI TsFindErrorMessage(EFI_HANDLE ModuleHandle, UINT32 Code, const CHAR16 **Message);
EFI_STATUS EFIAPI TsClearResults();
EFI_STATUS EFIAPI TsTestCount(EFI_HANDLE ModuleHandle, UINTN *Count);
EFI_STATUS EFIAPI TsGetTest(EFI_HANDLE ModuleHandle, UINTN Position, UINT32 *TestId, const CHAR16 **Name);
EFI_STATUS EFIAPI TsRunTest(EFI_HANDLE ModuleHandle, UINTN Position);
VOID TsDropUnloadedRegistrations();
VOID TsResetRegistry();

// driver.cpp
// Returns FALSE when Module's handle no longer carries a loaded image (the image was unloaded);
// TRUE while it does, and always while the service is not started.
BOOLEAN TsModuleImageLoaded(EFI_HANDLE Module);

// log.cpp
EFI_STATUS EFIAPI TsWriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Text);
EFI_STATUS EFIAPI TsWriteTaggedV(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, VA_LIST Args);
EFI_STATUS EFIAPI TsWriteV(UINTN W, const CHAR16 *Format, VA_LIST Args);
// Formats Format into Buffer of BufferChars characters, never past it, always terminated. Returns the
// length of the whole text, which is BufferChars or more when it was cut.
UINTN TsFormatV(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, VA_LIST Args);
VOID TsResetLog();

// Returns the number of characters before the terminator.
inline UINTN TsLength(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    ++Length;
  }
  return Length;
}

// Returns TRUE when the two strings hold the same characters.
inline BOOLEAN TsEqual(const CHAR16 *First, const CHAR16 *Second) {
  while (*First != 0 && *First == *Second) {
    ++First;
    ++Second;
  }
  return *First == *Second;
}

// Copies at most Chars - 1 characters of Source and a terminator; returns TRUE if all of Source fitted.
inline BOOLEAN TsCopyBounded(CHAR16 *Destination, UINTN Chars, const CHAR16 *Source) {
  UINTN Index = 0;
  while (Source[Index] != 0 && Index + 1 < Chars) {
    Destination[Index] = Source[Index];
    ++Index;
  }
  Destination[Index] = 0;
  return Source[Index] == 0;
}
