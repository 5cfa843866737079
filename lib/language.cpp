// Language-keyed string tables: the lookup behind GetDriverName and the pool
// tables that can be built and freed at run time.
#include "lib/language.h"

#include "lib/globals.h"
#include "lib/pool.h"
#include "text/strings.h"

constexpr UINTN LANGUAGE_CODE_BYTES = 3;

// Returns TRUE when the first three bytes of A and B are equal; stops at a shared NUL, never reading past it.
BOOLEAN LanguageCodesMatch(const CHAR8 *A, const CHAR8 *B) {
  for (UINTN Index = 0; Index < LANGUAGE_CODE_BYTES; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
    if (A[Index] == '\0') {
      return TRUE;
    }
  }
  return TRUE;
}

namespace {

// Returns TRUE when Language is one of the whole three-byte codes of Supported. A code cut short by the
// terminator ends the string: each of its bytes is checked before the code is compared.
BOOLEAN IsSupportedLanguage(const CHAR8 *Language, const CHAR8 *Supported) {
  for (const CHAR8 *Code = Supported;; Code += LANGUAGE_CODE_BYTES) {
    for (UINTN Index = 0; Index < LANGUAGE_CODE_BYTES; Index++) {
      if (Code[Index] == '\0') {
        return FALSE;
      }
    }
    if (LanguageCodesMatch(Language, Code)) {
      return TRUE;
    }
  }
}

// Returns the first row of Table whose code matches Language, or NULL.
const LANGUAGE_STRING_ENTRY *FindRow(const LANGUAGE_STRING_ENTRY *Table, const CHAR8 *Language) {
  for (const LANGUAGE_STRING_ENTRY *Row = Table; Row->Language != nullptr; Row++) {
    if (LanguageCodesMatch(Language, Row->Language)) {
      return Row;
    }
  }
  return nullptr;
}

}  // namespace

// Stores the string of Language's row through String; returns EFI_SUCCESS, EFI_INVALID_PARAMETER or EFI_UNSUPPORTED.
EFI_STATUS LookupLanguageString(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                const LANGUAGE_STRING_ENTRY *Table, const CHAR16 **String) {
  if (Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || Table == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!IsSupportedLanguage(Language, SupportedLanguages)) {
    return EFI_UNSUPPORTED;
  }
  const LANGUAGE_STRING_ENTRY *Row = FindRow(Table, Language);
  if (Row == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *String = Row->String;
  return EFI_SUCCESS;
}

// Adds a pool copy of (Language, String) to the pool table at *Table; returns EFI_SUCCESS,
// EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ALREADY_STARTED or EFI_OUT_OF_RESOURCES (table unchanged).
EFI_STATUS AddLanguageString(const CHAR8 *Language, const CHAR8 *SupportedLanguages, LANGUAGE_STRING_ENTRY **Table,
                             const CHAR16 *String) {
  if (Language == nullptr || String == nullptr || Table == nullptr || String[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || !IsSupportedLanguage(Language, SupportedLanguages)) {
    return EFI_UNSUPPORTED;
  }
  LANGUAGE_STRING_ENTRY *OldTable = *Table;
  UINTN Rows = 0;
  if (OldTable != nullptr) {
    if (FindRow(OldTable, Language) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
    while (OldTable[Rows].Language != nullptr) {
      Rows++;
    }
  }
  PoolPtr<LANGUAGE_STRING_ENTRY> NewTable(
      static_cast<LANGUAGE_STRING_ENTRY *>(PoolAlloc((Rows + 2) * sizeof(LANGUAGE_STRING_ENTRY))));
  if (NewTable.Get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<CHAR8> LanguageCopy(static_cast<CHAR8 *>(PoolDuplicate(LANGUAGE_CODE_BYTES, Language)));
  if (LanguageCopy.Get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<CHAR16> StringCopy(static_cast<CHAR16 *>(PoolDuplicate(Ucs2Size(String), String)));
  if (StringCopy.Get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  LANGUAGE_STRING_ENTRY *Entries = NewTable.Get();
  for (UINTN Index = 0; Index < Rows; Index++) {
    Entries[Index] = OldTable[Index];
  }
  Entries[Rows].Language = LanguageCopy.Release();
  Entries[Rows].String = StringCopy.Release();
  Entries[Rows + 1].Language = nullptr;
  Entries[Rows + 1].String = nullptr;
  if (OldTable != nullptr) {
    gBootServices->FreePool(OldTable);
  }
  *Table = NewTable.Release();
  return EFI_SUCCESS;
}

// Frees every row's copies and the array of a pool table; NULL is accepted. Returns EFI_SUCCESS.
EFI_STATUS FreeLanguageStringTable(LANGUAGE_STRING_ENTRY *Table) {
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  for (LANGUAGE_STRING_ENTRY *Row = Table; Row->Language != nullptr; Row++) {
    gBootServices->FreePool(const_cast<CHAR8 *>(Row->Language));
    if (Row->String != nullptr) {
      gBootServices->FreePool(const_cast<CHAR16 *>(Row->String));
    }
  }
  gBootServices->FreePool(Table);
  return EFI_SUCCESS;
}
