// Resolution of driver file names against the boot directory and the runtime-files directory.
#include "provisioning/runtime_path.h"

#include "lib/globals.h"
#include "provisioning/console_texts.h"
#include "test_support.h"
#include "text/format.h"
#include "text/strings.h"

namespace {

constexpr UINTN PREFIX_BYTES = 128;     // the most of "runtime-files" that is read
constexpr UINTN BOOT_PATH_BYTES = 512;  // the most of "boot-path" that is read
// Aligned as its characters are, which the x86-64 compiler would otherwise pad to 16 bytes.
alignas(CHAR8) const CHAR8 DEFAULT_PREFIX[] = "Runtime_Files/";

// Reads the text variable Name into Area (Capacity bytes plus one spare) and ends the text
// at its NUL or at the last returned byte; returns GetVariable's status.
EFI_STATUS ReadTextVariable(const CHAR16 *Name, CHAR8 *Area, UINTN Capacity) {
  UINTN DataSize = Capacity;
  EFI_STATUS Status =
      gRuntimeServices->GetVariable(const_cast<CHAR16 *>(Name), &gDiagsVariableGuid, nullptr, &DataSize, Area);
  if (EFI_ERROR(Status)) {
    Area[0] = 0;
    return Status;
  }
  Area[DataSize < Capacity ? DataSize : Capacity] = 0;
  return Status;
}

// Widens Length bytes of Text into Destination by sign extension; returns the position behind them.
CHAR16 *PutAscii(CHAR16 *Destination, const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    *Destination++ = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(Text[Index])));
  }
  return Destination;
}

}  // namespace

// Writes the full backslash path of FileName into Buffer (BufferSize bytes); returns EFI_SUCCESS,
// EFI_INVALID_PARAMETER, the error of reading "boot-path", or EFI_OUT_OF_RESOURCES when it does not fit.
EFI_STATUS PrefixRuntimeFilePath(const CHAR16 *FileName, CHAR16 *Buffer, UINTN BufferSize) {
  if (Buffer == nullptr || BufferSize == 0) {
    return EFI_INVALID_PARAMETER;
  }

  CHAR8 Prefix[PREFIX_BYTES + 1];
  CHAR8 BootPath[BOOT_PATH_BYTES + 1];
  UINTN PrefixLength = 0;
  UINTN BootPathLength = 0;
  BOOLEAN AddSlash = FALSE;

  if (FileName[0] != u'/') {
    if (ReadTextVariable(u"runtime-files", Prefix, PREFIX_BYTES) == EFI_SUCCESS) {
      PrefixLength = AsciiLength(Prefix);
      AddSlash = PrefixLength > 0 && Prefix[PrefixLength - 1] != '/';
    } else {
      AsciiCopy(Prefix, DEFAULT_PREFIX);
      PrefixLength = AsciiLength(Prefix);
    }

    if (Prefix[0] != '/') {
      EFI_STATUS Status = ReadTextVariable(u"boot-path", BootPath, BOOT_PATH_BYTES);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      BootPathLength = AsciiLength(BootPath);
    }
  }

  // The full length is known before anything is composed, so no work area can overflow.
  UINTN Length = BootPathLength + PrefixLength + (AddSlash ? 1 : 0) + Ucs2Length(FileName);
  UINTN Needed = sizeof(CHAR16) * (Length + 1);
  if (Needed > BufferSize) {
    ConOutPrint(TEXT_PATH_BUFFER_TOO_SMALL, Needed, BufferSize);
    return EFI_OUT_OF_RESOURCES;
  }

  CHAR16 *End = PutAscii(Buffer, BootPath, BootPathLength);
  End = PutAscii(End, Prefix, PrefixLength);
  if (AddSlash) {
    *End++ = u'/';
  }
  Ucs2Copy(End, FileName);
  for (CHAR16 *Char = Buffer; *Char != 0; Char++) {
    if (*Char == u'/') {
      *Char = u'\\';
    }
  }
  return EFI_SUCCESS;
}
